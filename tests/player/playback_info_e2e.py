#!/usr/bin/env python3
"""End to end: a monitor asks the real Merrowdeck what plays. A long background item sounds
from the start; a jingle block sounds over it at 12:00:12 (server clock of the fake content
server). GET_PLAYBACK_INFO names every item that began to sound until a jingle or an
advertisement has sounded, then only those (finished ones included), and never carries the
start times or the zone offset.

Usage: playback_info_e2e.py MERROWDECK_BINARY
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import free_port, request  # noqa: E402
from player_harness import TOKEN, DAY, NOON, start_player, tone  # noqa: E402
from waiting import WaitTimeout, wait_for  # noqa: E402

BINARY = None


def playback_info(peer):
    """The items of the next SET_PLAYBACK_INFO reply (None when none came)."""
    reply = request(peer, {"cmd": "GET_PLAYBACK_INFO"}, "SET_PLAYBACK_INFO")
    return reply and reply["items"]


class PlaybackInfoE2E(unittest.TestCase):
    def test_reply_names_what_sounds(self):
        root = tempfile.mkdtemp(prefix="playback-info-e2e-")
        media = {}
        for name, frequency, seconds in (("music/long.wav", 440, 300), ("ads/jingle.wav", 880, 4)):
            path = os.path.join(root, name.replace("/", "_"))
            tone(path, frequency, seconds)
            media[name] = {"path": path}
        playlist = {"hash": "pl-hash-1", "files": [
            {"name": "music/long.wav", "title": "Long", "hash": "hl", "duration": 300000}]}
        schedule = {"date": DAY, "random": "",
                    "schedule": [{"playlist_id": "pl-1", "start_time": "11:00", "stop_time": "13:00"}],
                    "blocks": [{"start_time": "12:00:12", "files": [
                        {"name": "ads/jingle.wav", "type": "jingle", "title": "Morning", "hash": "hj",
                         "duration": 4000}]}]}
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": media,
                    "schedules": {"day-1": schedule}, "playlists": {"pl-1": playlist}}
        with ContentServer(scenario=scenario) as server:
            server.set_clock(running_from=NOON, offset=0, timezone="UTC")
            player = start_player(BINARY, server, root, control_port=free_port())
            with player.checked_run(self), player.monitors() as (peer,):

                seen = []  # the items of every reply, in order

                def files(items):
                    return [i["file"] for i in items if i.get("play")]

                def listed(items):
                    return [i["file"] for i in items]

                # The background alone; the jingle alone while it sounds over it; after it the
                # jingle that sounded is still named, alone, no longer playing.
                phases = []

                def three_phases():
                    items = playback_info(peer)
                    self.assertIsNotNone(items, "no SET_PLAYBACK_INFO: %s" % player.main_log()[-3000:])
                    seen.append(items)
                    phase = ("bkg" if files(items) == ["music/long.wav"] else
                             "jingle" if files(items) == ["ads/jingle.wav"] else
                             "after" if listed(items) == ["ads/jingle.wav"] and not files(items) else None)
                    if phase and (not phases or phases[-1] != phase):
                        phases.append(phase)
                    return len(phases) >= 3

                try:
                    wait_for(three_phases, "three phases")
                except WaitTimeout:
                    pass
                self.assertEqual(phases, ["bkg", "jingle", "after"], seen[-5:])

                for items in seen:
                    for item in items:
                        for hidden in ("st", "sst", "O"):
                            self.assertNotIn(hidden, item)
                    # Once the jingle has sounded, the background under it is not reported.
                    if "ads/jingle.wav" in listed(items):
                        self.assertEqual(listed(items), ["ads/jingle.wav"], items)
                bkg = next(items for items in seen if files(items) == ["music/long.wav"])
                self.assertEqual(listed(bkg), ["music/long.wav"], bkg)
                self.assertEqual((bkg[0]["title"], bkg[0]["T"], bkg[0]["D"], bkg[0]["ID"]),
                                 ("Long", 0, 300000, 1))
                jingle = next(items for items in seen if files(items) == ["ads/jingle.wav"])
                self.assertEqual((jingle[0]["title"], jingle[0]["T"], jingle[0]["D"]), ("Morning", 1, 4000))
                after = seen[-1]
                self.assertEqual(after[0]["title"], "Morning", after)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
