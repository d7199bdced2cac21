#!/usr/bin/env python3
"""End to end: Merrowdeck in console mode plays a day of three blocks (background playlist, a
jingle, an advertisement) on SDL's disk driver, at a fixed instant given by the fake content
server. Every item that sounds must leave one playlist-log line, one history row in storage.db
and one accepted "add_history" POST, and every row must end up marked sent.

Usage: playback_history_e2e.py MERROWDECK_BINARY
"""
import glob
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from player_harness import TOKEN, DAY, NOON, start_player, tone  # noqa: E402

BINARY = None


class PlaybackHistoryE2E(unittest.TestCase):
    def test_three_blocks_leave_one_sent_history_row_per_item(self):
        root = tempfile.mkdtemp(prefix="playback-history-e2e-")
        media = {}
        for name, frequency, seconds in (("music/long.wav", 440, 300), ("ads/jingle.wav", 880, 2),
                                         ("ads/sale.wav", 660, 2)):
            path = os.path.join(root, name.replace("/", "_"))
            tone(path, frequency, seconds)
            media[name] = {"path": path}
        playlist = {"hash": "pl-hash-1", "files": [
            {"name": "music/long.wav", "title": "Long\nforged line", "hash": "hl", "duration": 300000}]}
        schedule = {"date": DAY, "random": "",
                    "schedule": [{"playlist_id": "pl-1", "start_time": "11:00", "stop_time": "13:00"}],
                    "blocks": [
                        {"start_time": "12:00:08", "files": [
                            {"name": "ads/jingle.wav", "type": "jingle", "title": "Morning", "hash": "hj",
                             "duration": 2000}]},
                        {"start_time": "12:00:16", "files": [
                            {"name": "ads/sale.wav", "type": "ad", "title": "Sale", "hash": "hs",
                             "duration": 2000, "campaign": 42}]}]}
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": media,
                    "json": {"gettitle": {"name": "Hall", "group": "North", "project": "Cafe"}},
                    "schedules": {"day-1": schedule}, "playlists": {"pl-1": playlist}}
        with ContentServer(scenario=scenario) as server:
            server.set_clock(running_from=NOON, offset=0, timezone="UTC")
            player = start_player(BINARY, server, root)

            def all_posted():
                # Watched at the server: storage.db is read only once the player has stopped, so
                # the test never holds a lock the player could meet.
                accepted = server.control("/control/state").get("history", {})
                return {key.rsplit("|", 1)[1] for key in accepted} == {"bkg", "jingle", "ad"}
            try:
                done = player.wait_for(all_posted)
                # The last reply is taken in by one of the next passes, which marks its row sent.
                player.wait_for(lambda: player.query("SELECT count(*) FROM history WHERE sent = 0") == [(0,)])
            finally:
                code = player.stop()
            log = player.main_log()
            self.assertTrue(done, "%s\n%s" % (player.query("SELECT * FROM history"), log[-3000:]))
            self.assertEqual(player.query("SELECT count(*) FROM history WHERE sent = 0"), [(0,)])
            self.assertEqual(code, 0)

            rows = player.query("SELECT file_name, title, type, timestamp, sent FROM history ORDER BY id")
            self.assertEqual([(r[0], r[2]) for r in rows],
                             [("music/long.wav", 0), ("ads/jingle.wav", 1), ("ads/sale.wav", 2)])
            # Each file block sounds within a second or two of its time (the server clock).
            self.assertAlmostEqual(rows[1][3], NOON + 8, delta=2)
            self.assertAlmostEqual(rows[2][3], NOON + 16, delta=2)

            posts = [r for r in server.requests() if r.get("endpoint") == "add_history"]
            forms = [(p["form"]["filename"], p["form"]["type"], p["form"]["time"], p["form"].get("campaign"))
                     for p in posts]
            self.assertEqual(forms, [("long.wav", "bkg", str(rows[0][3]), "0"),
                                     ("jingle.wav", "jingle", str(rows[1][3]), "0"),
                                     ("sale.wav", "ad", str(rows[2][3]), "42")])

            playlist_log = ""
            for path in sorted(glob.glob(os.path.join(player.data_dir, "logs", "playlist_*.log"))):
                with open(path, encoding="utf-8", errors="replace") as f:
                    playlist_log += f.read()
            self.assertIn(" music  Long\\nforged line\n", playlist_log)
            self.assertIn(" jingle Morning\n", playlist_log)
            self.assertIn("   ad   Sale\n", playlist_log)
            self.assertEqual(playlist_log.count("\n"), 3, playlist_log)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
