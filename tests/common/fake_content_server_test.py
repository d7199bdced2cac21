#!/usr/bin/env python3
"""Checks the fake content server and its harness that the other tests build on."""
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
from content_server_harness import ContentServer, pid_alive  # noqa: E402
from waiting import DEADLINE, wait_for  # noqa: E402

SCENARIO = {
    "accounts": [{"login": "u", "password": "p", "identity": "ID", "token": "tok"}],
    "media": {"a/b.mp3": {"text": "bytes"}},
    "json": {"gettitle": {"name": "N"}},
    "schedules": {"7": {"date": "2024-03-05", "schedule": []}},
    "playlists": {"p1": {"files": [{"name": "a/b.mp3"}]}, "p2": {"hash": "fixed", "files": []}},
}


class FakeServerTest(unittest.TestCase):
    def setUp(self):
        self.server = ContentServer(scenario=SCENARIO).start()
        self.context = ssl.create_default_context(cafile=self.server.ca_file)

    def tearDown(self):
        self.server.stop()

    def fetch(self, path, body=None, headers=None, host="127.0.0.1", port=None):
        url = "https://%s:%d%s" % (host, port or self.server.port, path)
        request = urllib.request.Request(url, data=body, headers=headers or {})
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=60) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def test_certificate_verifies_for_ip_and_localhost_only(self):
        self.assertEqual(self.fetch("/api/gettime")[0], 200)
        self.assertEqual(self.fetch("/api/gettime", host="localhost")[0], 200)
        with self.assertRaises(urllib.error.URLError):
            self.fetch("/api/gettime", port=self.server.ports["https_wrong_host"])

    def test_signature_is_checked_and_enforced_on_request(self):
        body = b"b=2&a=1&c=x%20y"
        good = "ID " + hashlib.md5(b"1:2:x y:tok").hexdigest()
        self.fetch("/api/gettitle", body, {"Player-auth": good})
        self.fetch("/api/gettitle", body, {"Player-auth": "ID 0000"})
        self.assertEqual([r["signature"] for r in self.server.requests()], ["ok", "bad"])
        self.server.set_content(enforce={"signature": True})
        self.assertEqual(self.fetch("/api/gettitle")[0], 403)
        self.assertEqual(self.fetch("/api/gettitle", headers={"Player-auth": "ID " + hashlib.md5(b"tok").hexdigest()})[0], 200)

    def test_rules_apply_times_and_after(self):
        self.server.add_rule(endpoint="gettime", status=500, times=2, after=1)
        codes = [self.fetch("/api/gettime")[0] for _ in range(4)]
        self.assertEqual(codes, [200, 500, 500, 200])
        self.server.add_rule(endpoint="/a/b.mp3", field="x", value="1", status=404)
        self.assertEqual(self.fetch("/a/b.mp3"), (200, b"bytes"))
        # A large reply from a short rule: the text repeated and cut to the size.
        self.server.add_rule(endpoint="get_live_url", body="<p>", body_size=3000001, times=1)
        status, data = self.fetch("/api/get_live_url")
        self.assertEqual((status, len(data), data[:6], data[-1:]), (200, 3000001, b"<p><p>", b"<"))

    def test_schedule_and_playlist_hashes_follow_content(self):
        def post(path, body):
            status, data = self.fetch(path, body.encode())
            return status, json.loads(data)
        _, check = post("/api/check_schedule", "id_list=&hash_list=")
        self.assertEqual(check["id_list"], ["7"])
        _, check = post("/api/check_playlist", "id_list=p1%2Cp2%2Cnone&hash_list=")
        self.assertEqual(check["id_list"], ["p1", "p2"])
        self.assertEqual(check["hash_list"][1], "fixed")
        _, playlist = post("/api/get_playlist", "id=p1")
        self.assertEqual(playlist["hash"], check["hash_list"][0])
        self.server.set_content(playlists={"p1": {"files": []}})
        _, changed = post("/api/check_playlist", "id_list=p1&hash_list=" + check["hash_list"][0])
        self.assertNotEqual(changed["hash_list"][0], check["hash_list"][0])
        # A playlist whose hash the player already has is not listed.
        _, same = post("/api/check_playlist", "id_list=p1%2Cp2&hash_list=" + changed["hash_list"][0] + "%2Cother")
        self.assertEqual(same["id_list"], ["p2"])
        self.assertEqual(post("/api/get_schedule", "id=7")[1]["date"], "2024-03-05")
        self.assertEqual(post("/api/get_schedule", "id=8")[0], 404)

    def test_clock_and_reset(self):
        self.server.set_clock(fixed_unix=1700000000, offset=3600, timezone="Europe/Berlin")
        self.assertEqual(json.loads(self.fetch("/api/gettime")[1]),
                         {"unix_time": 1700000000, "offset": 3600, "timezone": "Europe/Berlin"})
        self.server.reset()
        self.assertEqual(self.server.requests(), [])
        self.assertLess(abs(json.loads(self.fetch("/api/gettime")[1])["unix_time"] - time.time()), 5)

    def test_silent_client_and_hanging_reply_do_not_block_others(self):
        idle = socket.create_connection(("127.0.0.1", self.server.port))   # never handshakes
        self.server.add_rule(endpoint="gettitle", hang=True)
        hanging = threading.Thread(target=lambda: self.assertRaises(Exception, self.fetch, "/api/gettitle"),
                                   daemon=True)
        hanging.start()
        # Answered at all: a server that served one connection at a time would never get here.
        self.assertEqual(self.fetch("/api/gettime")[0], 200)
        idle.close()

    def test_held_reply_goes_once_released(self):
        self.server.add_rule(endpoint="gettitle", json={"name": "late"}, hold="title", times=1)
        got = []
        held = threading.Thread(target=lambda: got.append(self.fetch("/api/gettitle")), daemon=True)
        held.start()
        # Recorded on arrival, answered only after the release; others are served meanwhile.
        wait_for(lambda: [r["endpoint"] for r in self.server.requests()] == ["gettitle"], "the held request")
        self.assertEqual(self.fetch("/api/gettime")[0], 200)
        self.assertEqual(got, [])
        self.server.control("/control/release", {"hold": "title"})
        held.join(DEADLINE)
        self.assertEqual([(status, json.loads(body)) for status, body in got], [(200, {"name": "late"})])

    def test_record_file_has_every_request(self):
        self.fetch("/login", b"identity=u&remember=true&password=p")
        self.fetch("/missing.mp3")
        with open(os.path.join(self.server.workdir, "requests.jsonl"), encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([(r["method"], r["path"], r["reply"]["status"]) for r in lines],
                         [("POST", "/login", 200), ("GET", "/missing.mp3", 404)])
        self.assertEqual(lines[0]["form"]["identity"], "u")


class HarnessCommandLineTest(unittest.TestCase):
    def test_start_and_stop_for_ctest_fixtures(self):
        harness = os.path.join(SUPPORT, "content_server_harness.py")
        with tempfile.TemporaryDirectory() as workdir:
            out = subprocess.run([sys.executable, harness, "start", "--workdir", workdir],
                                 check=True, capture_output=True, text=True, timeout=30).stdout
            ports = json.loads(out)
            self.assertTrue(pid_alive(ports["pid"]))
            subprocess.run([sys.executable, harness, "stop", "--workdir", workdir], check=True, timeout=30)
            self.assertFalse(pid_alive(ports["pid"]))   # stop waits for the end


if __name__ == "__main__":
    unittest.main()
