#!/usr/bin/env python3
"""End to end: a monitor asks the real Merrowdeck what plays. A playlist of three 8 s background
items loops from the start; a block of a jingle and an advertisement sounds over it at 12:00:12
(server clock of the fake content server). GET_PLAYBACK_INFO names only what sounds now: the
background item alone, the jingle and then the advertisement alone while they sound over it, the
background again after them, and, once six items have sounded, the seventh, which a monitor that
reads the first five elements must still see. No reply carries the start times or the zone offset.

Usage: playback_info_e2e.py MERROWDECK_BINARY
"""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import free_port, request  # noqa: E402
from player_harness import TOKEN, DAY, NOON, start_player, tone  # noqa: E402
from waiting import DEADLINE, wait_for  # noqa: E402

BINARY = None
MUSIC = ("music/a.wav", "music/b.wav", "music/c.wav")
TIMED = ("ads/jingle.wav", "ads/sale.wav")


def playback_info(peer):
    """The items of the next SET_PLAYBACK_INFO reply (None when none came)."""
    reply = request(peer, {"cmd": "GET_PLAYBACK_INFO"}, "SET_PLAYBACK_INFO")
    return reply and reply["items"]


def scenario(root):
    """The content server's day: the looping background playlist and the block over it."""
    media = {}
    for name, frequency, seconds in ((MUSIC[0], 440, 8), (MUSIC[1], 550, 8), (MUSIC[2], 660, 8),
                                     (TIMED[0], 880, 3), (TIMED[1], 990, 3)):
        path = os.path.join(root, name.replace("/", "_"))
        tone(path, frequency, seconds)
        media[name] = {"path": path}
    playlist = {"hash": "pl-hash-1", "files": [
        {"name": name, "title": title, "hash": "h" + title, "duration": 8000}
        for name, title in zip(MUSIC, ("A", "B", "C"))]}
    schedule = {"date": DAY, "random": "",
                "schedule": [{"playlist_id": "pl-1", "start_time": "12:00", "stop_time": "13:00"}],
                "blocks": [{"start_time": "12:00:12", "files": [
                    {"name": TIMED[0], "type": "jingle", "title": "Morning", "hash": "hj", "duration": 3000},
                    {"name": TIMED[1], "type": "ad", "title": "Sale", "hash": "hs", "duration": 3000}]}]}
    return {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": media,
            "schedules": {"day-1": schedule}, "playlists": {"pl-1": playlist}}


class PlaybackInfoE2E(unittest.TestCase):
    def test_reply_names_what_sounds_now(self):
        root = tempfile.mkdtemp(prefix="playback-info-e2e-")
        with ContentServer(scenario=scenario(root)) as server:
            server.set_clock(running_from=NOON, offset=0, timezone="UTC")
            player = start_player(BINARY, server, root, control_port=free_port())
            with player.checked_run(self), player.monitors() as (peer,):
                seen = []  # the items of every reply, in order
                phases = {}  # phase -> the first reply in it

                def phase_of(items):
                    if len(items) != 1:
                        return None
                    item = items[0]
                    if item["file"] in TIMED:
                        return item["file"]
                    timed_ids = [i["ID"] for p, r in phases.items() if p in TIMED for i in r]
                    if "ads/sale.wav" in phases and item["ID"] < max(timed_ids):
                        return "background after them"
                    if item["ID"] >= 7:
                        return "seventh item"
                    return "background" if not timed_ids else None

                def all_phases():
                    items = playback_info(peer)
                    self.assertIsNotNone(items, "no SET_PLAYBACK_INFO: %s" % player.main_log()[-3000:])
                    seen.append(items)
                    phase = phase_of(items)
                    if phase and phase not in phases:
                        phases[phase] = items
                        print("%s: %s" % (phase, json.dumps({"cmd": "SET_PLAYBACK_INFO", "items": items},
                                                            separators=(",", ":"))))
                    return "seventh item" in phases

                # Seven items and the block take some 40 s of sound, whatever the machine's load.
                wait_for(all_phases, lambda: "the seventh item; phases %s, last replies %s" % (
                    list(phases), seen[-5:]), timeout=DEADLINE + 60)
                self.assertEqual(list(phases), ["background", TIMED[0], TIMED[1], "background after them",
                                                "seventh item"], seen)

                for items in seen:
                    # Only what sounds now, each marked as playing; a timed item alone.
                    self.assertLessEqual(len(items), 1, items)
                    for item in items:
                        self.assertIs(item.get("play"), True, items)
                        self.assertEqual(sorted(item), ["D", "ID", "P", "T", "file", "play", "sp", "title"])
                jingle = phases[TIMED[0]][0]
                self.assertEqual((jingle["title"], jingle["T"], jingle["D"]), ("Morning", 1, 3000))
                sale = phases[TIMED[1]][0]
                self.assertEqual((sale["title"], sale["T"]), ("Sale", 2))
                self.assertGreater(sale["ID"], jingle["ID"])
                # The background item the block paused goes on after it, under its own ID.
                paused = phases["background after them"][0]
                self.assertIn(paused["file"], MUSIC)
                self.assertEqual((paused["T"], paused["D"]), (0, 8000))
                self.assertLess(paused["ID"], jingle["ID"])
                seventh = phases["seventh item"][0]
                self.assertIn(seventh["file"], MUSIC)
                self.assertGreater(seventh["P"], 0)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
