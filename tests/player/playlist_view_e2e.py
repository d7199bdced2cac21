#!/usr/bin/env python3
"""End to end: two monitors poll the playlist view of the real Merrowdeck. Once both are told
NOT_MODIFIED, the content server's zone offset changes; the service learns it at its next
gettime and rebuilds the coming items. Whichever monitor asks first, both must be sent the new
view once, and then NOT_MODIFIED again.

Usage: playlist_view_e2e.py MERROWDECK_BINARY
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import Peer, frame, free_port  # noqa: E402
from player_harness import TOKEN, DAY, NOON, Player  # noqa: E402
from waiting import DEADLINE  # noqa: E402

BINARY = None


def playlist(peer):
    """The "playlist" member of the next SET_PLAYLIST reply: a list, or "NOT_MODIFIED"."""
    peer.send(frame({"cmd": "GET_PLAYLIST"}))
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        raw = peer.message(timeout=max(0.05, deadline - time.monotonic()))
        if raw is None:
            return None
        msg = json.loads(raw)
        if msg.get("cmd") == "SET_PLAYLIST":
            return msg["playlist"]
    return None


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
            player = Player(BINARY, server, root, env={"SDL_AUDIODRIVER": "disk", "TZ": "UTC",
                                                       "SDL_DISKAUDIOFILE": os.path.join(root, "out.raw")})
            port = free_port()
            player.install(control_port=port)
            player.seed(identity="loc-1", token=TOKEN)
            player.start()
            peers = []
            try:
                deadline = time.monotonic() + DEADLINE
                while time.monotonic() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.2)
                for _ in range(2):
                    peer = Peer(port)
                    peer.init("monitor")
                    peers.append(peer)
                first, second = peers

                # Both settle on a view that shows the coming block.
                views = {0: None, 1: None}
                settled = False
                deadline = time.monotonic() + DEADLINE
                while time.monotonic() < deadline and not settled:
                    answers = [playlist(p) for p in peers]
                    for i, answer in enumerate(answers):
                        self.assertIsNotNone(answer, "no SET_PLAYLIST")
                        if isinstance(answer, list):
                            views[i] = answer
                    settled = (answers == ["NOT_MODIFIED", "NOT_MODIFIED"] and
                               all(v and any(e.get("file") == "music/long.wav" for e in v) for v in views.values()))
                    time.sleep(0.3)
                self.assertTrue(settled, views)

                server.set_clock(offset_ms=clock_offset, offset=3600, timezone="")
                changed = None
                deadline = time.monotonic() + DEADLINE
                while time.monotonic() < deadline and changed is None:
                    answer = playlist(first)
                    if isinstance(answer, list):
                        changed = answer
                    else:
                        time.sleep(0.3)
                self.assertIsNotNone(changed, "the first monitor never saw the view change")
                # The second monitor is told of it too, although the first one's request
                # rebuilt the list.
                self.assertEqual(playlist(second), changed)
                self.assertEqual([playlist(p) for p in peers], ["NOT_MODIFIED", "NOT_MODIFIED"])
            finally:
                for peer in peers:
                    peer.close()
                code = player.stop()
            self.assertEqual(code, 0, player.main_log()[-3000:])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
