#!/usr/bin/env python3
"""End to end: Merrowdeck in console mode against the fake content server, for what the server
may send in other forms than text, and for a file that is missing on the server for a while.

- A day whose "random" is the number 12345, whose "date" has a fraction and whose "volume" hours
  are partly texts, with a playlist whose "hash" is a number, named by a check_schedule reply
  whose id and hash are numbers, at a location whose gettitle "name" is a number: the day is
  stored complete under that id and hash, each field in its converted form, and it plays.
- A day whose file block's only file answers 404: the day is not stored complete; the player tries
  again later, when the file answers 200, fetches it and stores the day complete, and the day plays.

Usage: schedule_fields_e2e.py MERROWDECK_BINARY OUT_FILE|- [TEST_NAME...]
OUT_FILE receives the schedule log lines and the stored rows of the first test's day.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from player_harness import TOKEN, DAY, NOON, start_player, tone  # noqa: E402
from waiting import wait_for  # noqa: E402

BINARY = None
OUT_FILE = None


def make_media(root):
    media = {}
    for name, frequency, seconds in (("music/long.wav", 440, 300), ("ads/jingle.wav", 880, 2)):
        path = os.path.join(root, name.replace("/", "_"))
        tone(path, frequency, seconds)
        media[name] = {"path": path}
    return media


def day_schedule(**fields):
    schedule = {"date": DAY, "random": "0a1b",
                "schedule": [{"playlist_id": "pl-1", "start_time": "11:00", "stop_time": "13:00",
                              "shuffle": True}],
                "blocks": [{"start_time": "18:00", "files": [
                    {"name": "ads/jingle.wav", "type": "jingle", "title": "J", "hash": "hj", "duration": 2000}]}]}
    schedule.update(fields)
    return schedule


def playlist(hash_value="pl-hash-1"):
    return {"hash": hash_value, "files": [
        {"name": "music/long.wav", "title": "Long", "hash": "hl", "duration": 300000}]}


class ScheduleFieldsE2E(unittest.TestCase):
    def run_player(self, root, scenario, rules, until):
        """Starts the player at noon of the fixed day, waits for `until(player, server)` and
        stops it; returns (player, server requests, the value `until` gave)."""
        with ContentServer(scenario=scenario) as server:
            for rule in rules:
                server.add_rule(**rule)
            server.set_clock(running_from=NOON, offset=0, timezone="UTC")
            player = start_player(BINARY, server, root)
            try:
                value = wait_for(lambda: until(player, server) if player.running() else "stopped",
                                 lambda: "%s\n%s" % ([r["endpoint"] for r in server.requests()],
                                                     player.main_log()[-4000:]))
            finally:
                code = player.stop()
            self.assertNotEqual(value, "stopped", player.main_log()[-4000:])
            self.assertEqual(code, 0)
            return player, server.requests(), value

    @staticmethod
    def played(server):
        accepted = server.control("/control/state").get("history", {})
        return {key.split("|", 1)[0] for key in accepted}

    def test_numbers_where_texts_are_usual_are_read_as_text(self):
        root = tempfile.mkdtemp(prefix="schedule-fields-e2e-")
        day = day_schedule(random=12345, date=DAY + 0.75,
                           volume=["40", 50.9, -1, True, None, 150] + [70] * 18)
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": make_media(root),
                    "json": {"gettitle": {"name": 42, "group": "North"}},
                    "schedules": {"7001": day}, "playlists": {"pl-1": playlist(777)}}
        # The playlist's hash goes out as the number it is in the scenario; the check names the
        # day by numbers.
        reply = dict(scenario["playlists"]["pl-1"])
        check = {"result": "OK", "id_list": [7001], "hash_list": [123456]}
        rules = [{"endpoint": "get_playlist", "json": reply}, {"endpoint": "check_schedule", "json": check}]
        player, requests, _ = self.run_player(root, scenario, rules, lambda p, s: "long.wav" in self.played(s))

        self.assertEqual(player.query("SELECT id, hash, date, bg_volume, downloaded, random_str FROM schedules"),
                         [("7001", "123456", DAY, "40,50,255,1,0,100" + ",70" * 18, 1, "12345")])
        self.assertEqual(player.query("SELECT playlist_id, shuffle FROM blocks ORDER BY `index`"),
                         [("pl-1", 1), (None, 0)])
        self.assertEqual(player.query("SELECT id, hash, downloaded FROM playlists"), [("pl-1", "777", 1)])
        self.assertEqual([r["form"]["id"] for r in requests if r["endpoint"] == "get_schedule"], ["7001"])
        self.assertEqual([r["endpoint"] for r in requests if r["endpoint"] == "get_playlist"], ["get_playlist"])
        log = player.main_log()
        self.assertNotIn("Wrong schedule JSON", log)
        self.assertNotIn("Wrong playlist JSON", log)
        self.assertNotIn("Wrong check_schedule response", log)
        self.assertNotIn("Wrong gettitle response", log)
        configs = sqlite3.connect(os.path.join(player.data_dir, "configs.db"))
        try:
            title = configs.execute("SELECT name, value FROM configs WHERE `group` = 'description' "
                                    "AND name IN ('name', 'group') ORDER BY name").fetchall()
        finally:
            configs.close()
        self.assertEqual(title, [("group", "North"), ("name", "42")])
        if OUT_FILE:
            lines = [line for line in log.splitlines()
                     if "schedule" in line.lower() or "playlist" in line.lower() or "ERROR" in line]
            dump = subprocess.run(["sqlite3", player.storage_db, ".dump schedules blocks playlists"],
                                  capture_output=True, text=True).stdout
            with open(OUT_FILE, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n\n" + dump)
        shutil.rmtree(root, ignore_errors=True)

    def test_a_block_whose_file_answered_404_is_fetched_on_a_later_pass(self):
        root = tempfile.mkdtemp(prefix="schedule-fields-e2e-404-")
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": make_media(root),
                    "json": {"gettitle": {"name": "Hall"}},
                    "schedules": {"day-1": day_schedule()}, "playlists": {"pl-1": playlist()}}

        def stored_and_playing(player, server):
            return (player.query("SELECT downloaded FROM schedules WHERE id='day-1'") == [(1,)]
                    and "long.wav" in self.played(server))
        player, requests, _ = self.run_player(
            root, scenario, [{"endpoint": "/ads/jingle.wav", "status": 404, "times": 1}], stored_and_playing)

        files = [(r["path"], r["reply"]["status"]) for r in requests
                 if r["method"] == "GET" and r["endpoint"].startswith("/")]
        self.assertEqual(files, [("/music/long.wav", 200), ("/ads/jingle.wav", 404), ("/ads/jingle.wav", 200)])
        # The failed pass asked for the day again, but not for the playlist it already had.
        self.assertEqual([r["endpoint"] for r in requests if r["endpoint"] in ("get_schedule", "get_playlist")],
                         ["get_schedule", "get_playlist", "get_schedule"])
        self.assertEqual(player.query("SELECT id, downloaded FROM schedules"), [("day-1", 1)])
        self.assertEqual(player.query("SELECT schedule_id, block_index, file_name FROM media2block"),
                         [("day-1", 1, "ads/jingle.wav")])
        self.assertEqual(sorted(player.query("SELECT file_name FROM media")),
                         [("ads/jingle.wav",), ("music/long.wav",)])
        self.assertTrue(os.path.isfile(os.path.join(player.data_dir, "media", "ads", "jingle.wav")))
        log = player.main_log()
        self.assertIn("/ads/jingle.wav failed, HTTP code 404.", log)
        self.assertNotIn("No file of block", log)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    OUT_FILE = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != "-" else None
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
