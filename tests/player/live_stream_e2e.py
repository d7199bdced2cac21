#!/usr/bin/env python3
"""End to end: the content server pushes a live stream to the real Merrowdeck. The player has no
stored live URL, so it asks "get_live_url" at its first tick; the fake content server names the
websocket of a python3-websockets peer (live_stream_peer.py), which checks the greeting and the
login digest, then, once the background is heard, sends live_start (no format: mp3) and a
1000 Hz MP3 tone in real time, then live_stop. The disk capture must show the background (440 Hz),
then the whole live tone alone over it, then the background again; the URL ends up in configs.db.
A second run sends beeps in messages longer than the decoder's rings hold, ahead of real time:
every beep must sound, spaced to the sample as the ffmpeg CLI decodes the stream.

Usage: live_stream_e2e.py MERROWDECK_BINARY
"""
import array
import math
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from player_harness import TOKEN, DAY, NOON, start_player  # noqa: E402
from waiting import wait_for  # noqa: E402

BINARY = None
RATE = 44100
WINDOW = RATE // 10          # 100 ms of frames
LIVE_SECONDS = 5.0
BEEPS = 10
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "live_stream_peer.py")
# Debian's python3-websockets belongs to the system interpreter.
PEER_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def read_left(path, start_frame=0):
    """The left channel of the S16 stereo capture from `start_frame` on."""
    with open(path, "rb") as f:
        f.seek(start_frame * 4)
        data = f.read()
    samples = array.array("h")
    samples.frombytes(data[:len(data) // 4 * 4])
    return samples[0::2]


def power(window, frequency):
    """Normalised amplitude of `frequency` in the window (about the tone's peak level)."""
    w = 2 * math.pi * frequency / RATE
    re = im = 0.0
    for i, v in enumerate(window):
        re += v * math.cos(w * i)
        im += v * math.sin(w * i)
    return 2 * math.hypot(re, im) / len(window)


def classify(window):
    bkg, live = power(window, 440), power(window, 1000)
    if live > 300 and live > 4 * bkg:
        return "live"
    if bkg > 300 and bkg > 4 * live:
        return "bkg"
    return "other"


def phases(left):
    """[(kind, first window, window count)] of consecutive 100 ms windows."""
    out = []
    for at in range(0, len(left) - WINDOW + 1, WINDOW):
        kind = classify(left[at:at + WINDOW])
        if out and out[-1][0] == kind:
            out[-1][2] += 1
        else:
            out.append([kind, at // WINDOW, 1])
    return out


def find_beeps(left, level=13000):
    """[(first frame, frames)] of the runs of samples beyond `level` that lie more than 300 ms
    apart: the live beeps, which the background (at 0.3 of full scale) stays below."""
    beeps = []
    last = None
    for f, v in enumerate(left):
        if abs(v) <= level:
            continue
        if last is None or f - last > RATE * 3 // 10:
            beeps.append([f, 1])
        else:
            beeps[-1][1] = f - beeps[-1][0] + 1
        last = f
    return beeps


class LiveStreamE2E(unittest.TestCase):
    def play_live(self, root, stream, wait_done, peer_args=()):
        """The background plays; then the peer streams `stream` (extra peer arguments: message
        size and lead) until `wait_done(capture)` holds. Returns the capture, the requests the
        content server saw, the peer's result and the live URL; the player has ended with 0."""
        background = os.path.join(root, "long.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", background, "synth", "300",
                        "sine", "440", "vol", "0.3"], check=True)
        port_file, result_file = os.path.join(root, "ws.port"), os.path.join(root, "peer.result")
        go_file = os.path.join(root, "go")
        peer = subprocess.Popen([PEER_PYTHON, PEER, port_file, stream, TOKEN, result_file, go_file] +
                                [str(a) for a in peer_args], stdin=subprocess.DEVNULL)
        player = None
        try:
            def port_written():
                self.assertIsNone(peer.poll(), "the websocket peer died")
                return os.path.exists(port_file)
            wait_for(port_written, "the websocket peer's port")
            with open(port_file) as f:
                live_url = "ws://127.0.0.1:%d/live" % int(f.read())

            playlist = {"hash": "pl-hash-1", "files": [
                {"name": "music/long.wav", "title": "Long", "hash": "hl", "duration": 300000}]}
            schedule = {"date": DAY, "random": "", "blocks": [],
                        "schedule": [{"playlist_id": "pl-1", "start_time": "11:00", "stop_time": "13:00"}]}
            scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}],
                        "media": {"music/long.wav": {"path": background}},
                        "schedules": {"day-1": schedule}, "playlists": {"pl-1": playlist},
                        "json": {"get_live_url": {"result": "OK", "live_url": live_url}}}
            capture = os.path.join(root, "out.raw")
            with ContentServer(scenario=scenario) as server:
                server.set_clock(running_from=NOON, offset=0, timezone="UTC")
                player = start_player(BINARY, server, root, capture=capture)

                # The background first: the last half second of the capture is the 440 Hz tone.
                def background_heard():
                    if not os.path.exists(capture):
                        return False
                    frames = os.path.getsize(capture) // 4
                    if frames < RATE:
                        return False
                    tail = read_left(capture, frames - WINDOW * 5)
                    return all(classify(tail[i:i + WINDOW]) == "bkg" for i in range(0, WINDOW * 5, WINDOW))

                self.assertTrue(player.wait_for(background_heard),
                                "no background: %s" % player.main_log()[-3000:])
                with open(go_file, "w"):
                    pass
                # The stream is sent in real time; after live_stop the buffered sound plays out.
                self.assertTrue(player.wait_for(lambda: os.path.exists(go_file + ".sent")),
                                "the stream was not sent: %s" % player.main_log()[-3000:])
                self.assertTrue(player.wait_for(lambda: wait_done(capture)),
                                "the background did not return: %s" % player.main_log()[-3000:])
                records = server.requests()
                code = player.stop()
                player = None
            self.assertEqual(code, 0)
            with open(result_file) as f:
                result = f.read()
            return capture, records, result, live_url
        finally:
            if player is not None:
                player.stop()
            peer.kill()
            peer.wait()

    def test_live_stream_replaces_the_background_and_plays_out(self):
        root = tempfile.mkdtemp(prefix="live-stream-e2e-")
        wav, mp3 = os.path.join(root, "live.wav"), os.path.join(root, "live.mp3")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", str(LIVE_SECONDS),
                        "sine", "1000", "vol", "0.5"], check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame",
                        "-b:a", "128k", mp3], check=True)

        def background_back(capture):
            runs = phases(read_left(capture))
            kinds = [k for k, _, n in runs if n >= 3]
            return kinds[-3:] == ["bkg", "live", "bkg"] and runs[-1][0] == "bkg" and runs[-1][2] >= 10

        capture, records, result, live_url = self.play_live(root, mp3, background_back)
        live_url_requests = [r for r in records if r.get("endpoint") == "get_live_url"]
        self.assertEqual(result, "hello /live init_connection player\nlogin loc-1 ok\nstopped\n")
        self.assertGreaterEqual(len(live_url_requests), 1)
        self.assertEqual(live_url_requests[0]["method"], "GET")
        # Asked at the first tick, not after the 30 s retry delay (the bound only tells the two
        # apart; it leaves a busy machine plenty of room).
        self.assertLess(live_url_requests[0]["mono"] - min(r["mono"] for r in records), 15.0)

        runs = [r for r in phases(read_left(capture)) if r[2] >= 3 or r[0] == "live"]
        print("capture runs (kind, first 100 ms window, windows):", runs)
        live = [r for r in runs if r[0] == "live"]
        self.assertEqual(len(live), 1, runs)
        # The whole stream sounds (nothing lost at the cuts or at the end), and nothing of the
        # background under it: the windows in the live run are the live tone alone.
        self.assertAlmostEqual(live[0][2] / 10.0, LIVE_SECONDS, delta=0.4)
        index = runs.index(live[0])
        self.assertEqual(runs[index - 1][0], "bkg", runs)
        self.assertEqual(runs[index + 1][0], "bkg", runs)
        left = read_left(capture, live[0][1] * WINDOW)[WINDOW:(live[0][2] - 1) * WINDOW]
        self.assertLess(power(left, 440), 50, "the background was heard under the live stream")

        db = sqlite3.connect(os.path.join(os.path.join(root, "programdata", "Tarnholt", "Merrowdeck"),
                                          "configs.db"))
        try:
            stored = db.execute("SELECT value FROM configs WHERE `group`='account' AND name='live_url'"
                                ).fetchall()
        finally:
            db.close()
        self.assertEqual([row[0] for row in stored], [live_url])

    def test_beeps_in_messages_longer_than_the_rings_all_sound_on_time(self):
        """Beeps sent in 40000-byte messages (2.5 s of sound each), two seconds ahead of real
        time: more than the decoder holds, so the service holds bytes back and reads the
        connection again as the sound device takes the sound out. Every beep sounds, each where
        the stream puts it, to the sample."""
        root = tempfile.mkdtemp(prefix="live-stream-e2e-")
        beep, beeps = os.path.join(root, "beep.wav"), os.path.join(root, "beeps.wav")
        mp3, ref = os.path.join(root, "beeps.mp3"), os.path.join(root, "ref.raw")
        subprocess.run(["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", beep, "synth", "0.2",
                        "sine", "1000", "vol", "0.5", "pad", "0", "0.8"], check=True)
        subprocess.run(["sox", "-R", beep, beeps, "repeat", str(BEEPS - 1)], check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", beeps, "-c:a", "libmp3lame",
                        "-b:a", "128k", mp3], check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp3, "-f", "s16le", "-ac", "2",
                        "-ar", str(RATE), ref], check=True)
        want = find_beeps(read_left(ref))
        self.assertEqual(len(want), BEEPS, "the reference decoding")

        def beeps_done(capture):
            # Once the whole stream has been sent, the background back means the stream is over.
            frames = os.path.getsize(capture) // 4
            tail = read_left(capture, frames - WINDOW * 5)
            return all(classify(tail[i:i + WINDOW]) == "bkg" for i in range(0, WINDOW * 5, WINDOW))

        capture, _, result, _ = self.play_live(root, mp3, beeps_done, peer_args=(40000, 2.0))
        self.assertEqual(result, "hello /live init_connection player\nlogin loc-1 ok\nstopped\n")
        got = find_beeps(read_left(capture))
        print("beeps (first frame, frames):", got)
        self.assertEqual(len(got), len(want))
        self.assertEqual([f - got[0][0] for f, _ in got], [f - want[0][0] for f, _ in want],
                         "the beeps are spaced as in the stream, to the sample")
        self.assertEqual([n for _, n in got], [n for _, n in want], "each beep whole")


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
