#!/usr/bin/env python3
"""End to end: Merrowdeck in console mode with empty storage against the fake content server,
which lists two day schedules sharing one playlist. The player must correct its clock, check,
fetch each schedule, the playlist once and every file once, and store both schedules complete.

Usage: schedule_sync_e2e.py MERROWDECK_BINARY OUT_FILE [TEST_NAME...]
OUT_FILE ("-" for none) receives the path of the instance's storage folder, which is kept.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from player_harness import TOKEN, DAY, Player, start_player, tone  # noqa: E402

BINARY = None
OUT_FILE = None
SYNC_ENDPOINTS = ("gettime", "check_schedule", "check_playlist", "get_schedule", "get_playlist")


class ScheduleSyncE2E(unittest.TestCase):
    def test_empty_storage_fetches_both_schedules_the_playlist_and_each_file_once(self):
        root = tempfile.mkdtemp(prefix="schedule-sync-e2e-")
        media = {}
        for name, frequency in (("music/a440.wav", 440), ("music/b660.wav", 660), ("ads/jingle.wav", 880)):
            path = os.path.join(root, name.replace("/", "_"))
            tone(path, frequency, 1, rate=44100, channels=2)
            media[name] = {"path": path}
        playlist = {"hash": "pl-hash-1", "files": [
            {"name": "music/a440.wav", "title": "A", "hash": "ha", "duration": 1000},
            {"name": "music/b660.wav", "title": "B", "hash": "hb", "duration": 1000}]}

        def day(date):
            return {"date": date, "random": "0a1b",
                    "schedule": [{"playlist_id": "pl-1", "start_time": "08:00", "stop_time": "20:00"}],
                    "blocks": [{"start_time": "12:00", "files": [
                        {"name": "ads/jingle.wav", "type": "jingle", "title": "J", "hash": "hj",
                         "duration": 1000}]}]}

        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": media,
                    "json": {"gettitle": {"name": "Hall", "group": "North", "project": "Cafe"}},
                    "schedules": {"day-1": day(DAY), "day-2": day(DAY + 86400)},
                    "playlists": {"pl-1": playlist}}
        with ContentServer(scenario=scenario) as server:
            # The player's wall clock follows the server: ten in the morning of the fixed day.
            server.set_clock(running_from=DAY + 10 * 3600, offset=3600, timezone="Europe/Paris")
            player = start_player(BINARY, server, root, tz=None)
            try:
                stored = player.wait_for(
                    lambda: player.query("SELECT count(*) FROM schedules WHERE downloaded=1") == [(2,)])
            finally:
                code = player.stop()
            log = player.main_log()
            self.assertTrue(stored, "%s\n%s" % ([r["endpoint"] for r in server.requests()], log[-4000:]))
            self.assertEqual(code, 0)

            records = [r for r in server.requests() if r["listener"] == "https"]
            sync = [r for r in records if r["endpoint"] in SYNC_ENDPOINTS]
            names = [r["endpoint"] for r in sync]
            # The clock comes first (asked again at the first tick when the first answer was too slow).
            first_check = names.index("check_schedule")
            self.assertEqual(set(names[:first_check]), {"gettime"}, names)
            self.assertEqual(sync[first_check]["form"], {"id_list": "", "hash_list": ""})
            self.assertEqual([r["form"]["id"] for r in sync if r["endpoint"] == "get_schedule"],
                             ["day-1", "day-2"])
            # The second schedule finds the playlist stored.
            self.assertEqual(names.count("get_playlist"), 1, names)
            files = sorted(r["path"] for r in records if r["method"] == "GET" and r["endpoint"].startswith("/"))
            self.assertEqual(files, ["/ads/jingle.wav", "/music/a440.wav", "/music/b660.wav"])
            self.assertTrue(all(r["signature"] == "ok" for r in sync), [r["signature"] for r in sync])

            self.assertEqual(player.query("SELECT id, hash, date, downloaded FROM schedules ORDER BY date"),
                             [("day-1", content_hash(scenario["schedules"]["day-1"]), DAY, 1),
                              ("day-2", content_hash(scenario["schedules"]["day-2"]), DAY + 86400, 1)])
            self.assertEqual(player.query("SELECT id, hash, downloaded FROM playlists"), [("pl-1", "pl-hash-1", 1)])
            self.assertEqual(len(player.query("SELECT file_name FROM media")), 3)
            for name in media:
                self.assertTrue(os.path.isfile(os.path.join(player.data_dir, "media", name)), name)
            # The clock was taken from the server, and so were its time zone and offset.
            self.assertIn("Update time correction, old: 0", log)
            self.assertIn("Start of download of next schedule for day-1", log)
            self.assertNotIn("[ERROR]", "\n".join(l for l in log.splitlines() if "schedule" in l.lower()))
            configs = os.path.join(player.data_dir, "configs.db")
            zone = subprocess.run(["sqlite3", configs, "SELECT value FROM configs WHERE `group`='time' "
                                   "AND name='timezone'"], capture_output=True, text=True).stdout.strip()
            self.assertEqual(zone, "Europe/Paris")
        if OUT_FILE:
            with open(OUT_FILE, "w", encoding="utf-8") as f:
                f.write(player.data_dir + "\n")
            print("OUT=%s" % player.data_dir)


    def test_a_gettime_answer_slower_than_one_second_is_not_taken(self):
        root = tempfile.mkdtemp(prefix="schedule-sync-e2e-rtt-")
        with ContentServer(scenario={"accounts": [{"identity": "loc-1", "token": TOKEN}],
                                     "json": {"gettitle": {"name": "Hall"}}}) as server:
            server.set_clock(running_from=DAY + 10 * 3600)
            server.add_rule(endpoint="gettime", delay_ms=1300, times=1)
            player = Player(BINARY, server, root, env={"SDL_AUDIODRIVER": "dummy"})
            player.install()
            player.seed(identity="loc-1", token=TOKEN)
            player.start()
            try:
                checked = player.wait_for(lambda: any(r["endpoint"] == "check_schedule" for r in server.requests()))
                log_after_first = player.main_log()
                # Without a stored time zone the next answer is asked for 10 s later.
                corrected = player.wait_for(lambda: "Update time correction" in player.main_log())
            finally:
                player.stop()
            self.assertTrue(checked)
            self.assertNotIn("Update time correction", log_after_first)
            self.assertTrue(corrected, player.main_log()[-3000:])
            times = [r["mono"] for r in server.requests() if r["endpoint"] == "gettime"]
            self.assertGreaterEqual(len(times), 2)
            self.assertGreater(times[1] - times[0], 9.5)
        shutil.rmtree(root, ignore_errors=True)


def content_hash(document):
    """The hash the fake server lists for a document without a "hash" of its own."""
    return hashlib.md5(json.dumps(document, sort_keys=True).encode("utf-8")).hexdigest()


if __name__ == "__main__":
    BINARY = sys.argv[1]
    OUT_FILE = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != "-" else None
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
