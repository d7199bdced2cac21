#!/usr/bin/env python3
"""End to end: two monitors poll the playlist view of the real Merrowdeck. Once both are told
NOT_MODIFIED, the content server's zone offset changes; the service learns it at its next
gettime and rebuilds the coming items. Whichever monitor asks first, both must be sent the new
view once, and then NOT_MODIFIED again.

Usage: playlist_view_e2e.py MERROWDECK_BINARY
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import free_port, request  # noqa: E402
from player_harness import TOKEN, DAY, NOON, start_player  # noqa: E402
from waiting import wait_for  # noqa: E402

BINARY = None


def playlist(peer):
    """The "playlist" member of the next SET_PLAYLIST reply: a list, or "NOT_MODIFIED"."""
    reply = request(peer, {"cmd": "GET_PLAYLIST"}, "SET_PLAYLIST")
    return reply and reply["playlist"]


class PlaylistViewE2E(unittest.TestCase):
    def test_both_monitors_get_the_rebuilt_view(self):
        root = tempfile.mkdtemp(prefix="playlist-view-e2e-")
        path = os.path.join(root, "long.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "synth", "5", "sine", "440"],
                       check=True)
        # The block begins half an hour from now: nothing plays, so only a rebuild changes the view.
        playlist_doc = {"hash": "pl-hash-1", "files": [
            {"name": "music/long.wav", "title": "Long", "hash": "hl", "duration": 300000}]}
        schedule = {"date": DAY, "random": "", "blocks": [],
                    "schedule": [{"playlist_id": "pl-1", "start_time": "12:30", "stop_time": "13:00"}]}
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}],
                    "media": {"music/long.wav": {"path": path}},
                    "schedules": {"day-1": schedule}, "playlists": {"pl-1": playlist_doc}}
        with ContentServer(scenario=scenario) as server:
            # Without a zone name the service asks for the time every 10 s, so a new offset is
            # learnt soon.
            clock_offset = NOON * 1000 - int(time.time() * 1000)
            server.set_clock(offset_ms=clock_offset, offset=0, timezone="")
            player = start_player(BINARY, server, root, control_port=free_port())
            with player.checked_run(self), player.monitors(2) as peers:
                first, second = peers

                # Both settle on a view that shows the coming block.
                views = {0: None, 1: None}

                def settled():
                    answers = [playlist(p) for p in peers]
                    for i, answer in enumerate(answers):
                        self.assertIsNotNone(answer, "no SET_PLAYLIST")
                        if isinstance(answer, list):
                            views[i] = answer
                    return (answers == ["NOT_MODIFIED", "NOT_MODIFIED"] and
                            all(v and any(e.get("file") == "music/long.wav" for e in v) for v in views.values()))
                wait_for(settled, lambda: "both monitors to settle on the coming block: %s" % views)

                server.set_clock(offset_ms=clock_offset, offset=3600, timezone="")

                def changed_view():
                    answer = playlist(first)
                    return answer if isinstance(answer, list) else None
                changed = wait_for(changed_view, "the first monitor to see the view change")
                # The second monitor is told of it too, although the first one's request
                # rebuilt the list.
                self.assertEqual(playlist(second), changed)
                self.assertEqual([playlist(p) for p in peers], ["NOT_MODIFIED", "NOT_MODIFIED"])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
