#!/usr/bin/env python3
"""End to end under a virtual X display: the service plays a schedule whose playlist holds a video
file, fed by the fake content server. It only tells its monitor that video is there; the test,
acting as the operator console, announces and starts the video process (Merrowdeck --mode video)
the way the console does, and then looks at the screen and the sound card:

- the service itself never opens the picture (no window, no video decoder in its logs);
- the video process's window shows the file's frames in order, at the pace of the sound,
  letter-boxed (the file is 4:3, the window square), read back from the X server;
- the video process's sound (SDL's disk driver) is the file's 440 Hz tone;
- F11 and Escape typed through XTEST switch full screen and store "display_index" and
  "fullscreen" in the instance's settings;
- when the video process ends the service resumes and listens again.

The file's red channel is its frame number times 8, so a pixel tells which frame is shown.

Usage (under xvfb-run -s "-screen 0 1024x1024x24"): video_mode_e2e.py MERROWDECK_BINARY
"""
import array
import glob
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import Peer, connect_monitor, frame, free_port, wait_message  # noqa: E402
from player_harness import DAY, NOON, TOKEN, Player  # noqa: E402
from waiting import DEADLINE, WaitTimeout, turns, wait_for  # noqa: E402
from x11_peer import KEY_ESCAPE, KEY_F11, XDisplay  # noqa: E402

BINARY = None
SCREEN = (1024, 1024)
RATE, CHANNELS = 44100, 2


def make_clip(path):
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "nullsrc=s=64x48,geq=r='N*8':g=0:b=0",
                    "-f", "lavfi", "-i", "sine=440", "-t", "4", "-c:v", "mpeg4", "-c:a", "aac", path], check=True)


def read_logs(data_dir, pattern):
    text = ""
    for path in sorted(glob.glob(os.path.join(data_dir, "logs", pattern))):
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def fit(width, height, frame_w=64, frame_h=48):
    """Where a letter-boxed frame lands in a window: (x, y, w, h)."""
    x = (frame_w / frame_h) / (width / height)
    if x > 1:
        h = round(height / x)
        return 0, (height - h) // 2, width, h
    if x < 1:
        w = round(width * x)
        return (width - w) // 2, 0, w, height
    return 0, 0, width, height


def video_settings(data_dir):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data_dir, "configs.db"), uri=True, timeout=5)
    try:
        return dict(db.execute("SELECT name, value FROM configs WHERE `group` = 'video'").fetchall())
    except sqlite3.Error:
        return {}
    finally:
        db.close()


def tone_frequency(path):
    """The first channel's frequency by zero crossings over the loud part of a raw S16 capture."""
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    left = samples[::CHANNELS]
    loud = [i for i in range(0, len(left), RATE // 10) if max(map(abs, left[i:i + RATE // 10]), default=0) > 1000]
    if not loud:
        return 0.0, 0
    part = left[loud[0]:loud[-1]]
    crossings = sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b)
    return crossings * RATE / max(len(part), 1), len(loud) / 10.0


class VideoModeE2E(unittest.TestCase):
    def test_video_process_shows_the_frames_plays_the_sound_and_stores_full_screen(self):
        root = tempfile.mkdtemp(prefix="video-mode-e2e-")
        self.addCleanup(shutil.rmtree, root, True)
        clip = os.path.join(root, "clip.mp4")
        make_clip(clip)
        playlist = {"hash": "pl-hash-1", "files": [
            {"name": "video/clip.mp4", "title": "Clip", "hash": "hc", "duration": 4000}]}
        schedule = {"date": DAY, "random": "", "blocks": [],
                    "schedule": [{"playlist_id": "pl-1", "start_time": "11:00", "stop_time": "13:00"}]}
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": {"video/clip.mp4": {"path": clip}},
                    "json": {"gettitle": {"name": "Hall", "group": "North", "project": "Cafe"}},
                    "schedules": {"day-1": schedule}, "playlists": {"pl-1": playlist}}
        display = XDisplay()
        self.addCleanup(display.close)
        with ContentServer(scenario=scenario) as server:
            server.set_clock(running_from=NOON, offset=0, timezone="UTC")
            # The X client libraries keep process-long allocations: no leak report for them.
            common = {"TZ": "UTC", "SDL_AUDIODRIVER": "disk", "SDL_VIDEODRIVER": "x11",
                      "SDL_RENDER_DRIVER": "software", "ASAN_OPTIONS": "detect_leaks=0"}
            service = Player(BINARY, server, root, env=dict(common, SDL_DISKAUDIOFILE=os.path.join(root, "service.raw")))
            port = free_port()
            service.install(control_port=port)
            service.seed(identity="loc-1", token=TOKEN)
            service.start()
            self.addCleanup(service.stop)
            child = None
            try:
                monitor = self.connect_monitor(service, port)
                # The service finds video in what it plays and asks its monitors for the video process.
                pushed = self.wait_message(monitor, "START_VIDEO")
                self.assertEqual(pushed, {"cmd": "START_VIDEO", "video": True}, service.main_log()[-3000:])
                service_log = read_logs(service.data_dir, "main_2*.log") + read_logs(service.data_dir, "player_*.log")
                self.assertIn("Start decoding of file", service_log)
                self.assertNotIn("HW device", service_log)   # the video decoder was never opened
                self.assertIsNone(display.find_window("Video Player", timeout=0))

                # What the operator console does: announce, start the process, name it.
                monitor.send(frame({"cmd": "START_VIDEO", "id": 0}))
                self.assertEqual(self.wait_message(monitor, "START_VIDEO"), {"cmd": "START_VIDEO", "get_id": True})
                child_env = service.environment()
                child_env["SDL_DISKAUDIOFILE"] = os.path.join(root, "video.raw")
                child = subprocess.Popen([service.executable, "--mode", "video"], cwd=service.install_dir,
                                         env=child_env, stdin=subprocess.DEVNULL)
                monitor.send(frame({"cmd": "START_VIDEO", "id": child.pid}))

                window = display.find_window("Video Player")
                self.assertIsNotNone(window, self.child_log(service))
                window = self.check_frames(display, window, service)

                # F11: full screen over the whole display, stored; Escape: back, stored.
                display.press_key(window, KEY_F11)
                self.assertTrue(self.wait_until(lambda: display.geometry(window) == (0, 0) + SCREEN),
                                "%s\n%s" % (display.geometry(window), self.child_log(service)))
                self.assertTrue(self.wait_until(
                    lambda: video_settings(service.data_dir).get("fullscreen") in ("true", "1")),
                    video_settings(service.data_dir))
                self.assertEqual(video_settings(service.data_dir).get("display_index"), "0")
                window = self.check_letter_box(display, window)
                display.press_key(window, KEY_ESCAPE)
                half = (SCREEN[0] // 4, SCREEN[1] // 4, SCREEN[0] // 2, SCREEN[1] // 2)
                self.assertTrue(self.wait_until(lambda: display.geometry(window) == half),
                                display.geometry(window))
                self.assertTrue(self.wait_until(
                    lambda: video_settings(service.data_dir).get("fullscreen") in ("false", "0")),
                    video_settings(service.data_dir))

                # The sound has played for a while (the clip, over again) before the child is stopped.
                capture = os.path.join(root, "video.raw")
                self.assertTrue(self.wait_until(lambda: os.path.exists(capture) and tone_frequency(capture)[1] > 5),
                                self.child_log(service))
                child_pid = child.pid
                child.send_signal(signal.SIGTERM)
                self.assertEqual(child.wait(DEADLINE), 0, self.child_log(service))
                child = None
                # The service takes over again: it noticed the end and listens for monitors.
                self.assertTrue(self.wait_until(
                    lambda: "Video process is finished" in read_logs(service.data_dir, "main_2*.log")),
                    read_logs(service.data_dir, "main_2*.log")[-3000:])
                self.assertTrue(self.wait_until(lambda: self.can_connect(port)))
                self.assertIn("Video process started, ID: %d" % child_pid, read_logs(service.data_dir, "main_2*.log"))
            finally:
                if child is not None:
                    child.kill()
                    child.wait()
            self.assertEqual(service.stop(), 0)

        # The video process played the file's sound.
        frequency, loud_seconds = tone_frequency(os.path.join(root, "video.raw"))
        self.assertGreater(loud_seconds, 5)
        self.assertAlmostEqual(frequency, 440, delta=15)

    # -- helpers ---------------------------------------------------------------------
    def connect_monitor(self, service, port):
        peer = connect_monitor(port, service.running)
        self.addCleanup(peer.close)
        return peer

    def can_connect(self, port):
        try:
            Peer(port).close()
            return True
        except OSError:
            return False

    def wait_message(self, peer, cmd):
        return wait_message(peer, cmd)[0]

    def wait_until(self, predicate):
        try:
            return bool(wait_for(predicate, "the condition"))
        except WaitTimeout:
            return False

    def child_log(self, service):
        return (read_logs(service.data_dir, "main_video_*.log") +
                read_logs(service.data_dir, "video_player_*.log"))[-4000:]

    def capture(self, display, window):
        """The window's pixels and the window read. SDL may make its window anew while it sets up
        the renderer, so a window that cannot be read is looked up again by its title."""
        shot = display.capture(window)
        if shot is None:
            again = display.find_window("Video Player", timeout=0)
            if again is not None and again != window:
                window = again
                shot = display.capture(window)
        return shot, window

    def check_letter_box(self, display, window):
        """A frame with some red in it fills the fitted rectangle; the bars around it are black."""
        def red_picture():
            nonlocal window
            shot, window = self.capture(display, window)
            if shot:
                w, h, pixel = shot
                x, y, fw, fh = fit(w, h)
                inside = [pixel(px, py) for px in (x + 2, w // 2, x + fw - 3) for py in (y + 2, h // 2, y + fh - 3)]
                if all(r >= 64 for r, _, _ in inside):
                    self.assertTrue(all(g < 40 and b < 40 for _, g, b in inside), inside)
                    self.assertGreater(y, 0)
                    bars = [pixel(px, py) for px in (0, w // 2, w - 1) for py in (0, y - 2, y + fh + 1, h - 1)]
                    self.assertEqual(set(bars), {(0, 0, 0)}, (w, h, y, fh, bars))
                    return True
            return False
        wait_for(red_picture, "a picture with red in it")
        return window

    @staticmethod
    def ramps(samples):
        """The samples cut into plays of the file (a frame number that falls starts the next),
        and of those the stretches that climb through the ramp of the first frames: red 0..248 in
        steps of 8 over the first 32 frames, then 255."""
        runs, current = [], []
        for t, r, _, _ in samples:
            n = round(r / 8)
            if current and n < current[-1][1] - 1:
                runs.append(current)
                current = []
            current.append((t, n))
        runs.append(current)
        ramps = []
        for run in runs:
            climbing = [(t, n) for t, n in run if 1 <= n <= 30]
            if len(climbing) >= 5:
                ramps.append(climbing)
        return runs, ramps

    def check_frames(self, display, window, service):
        """Samples the window's centre until it has shown a play of the file from its start: the
        frame numbers it shows only go up within one play of the file, advance, and sit letter-boxed."""
        samples = []
        # On a loaded machine the first picture may take a while; the sampling starts then.
        def picture():
            nonlocal window
            shot, window = self.capture(display, window)
            return shot
        self.wait_until(picture)   # when none comes, the sampling below finds too few and says so
        # Sampled until enough samples and a play seen from its start: a loaded machine takes
        # longer over each capture, so how many fit in a given time says nothing.
        for _ in turns():
            shot, window = self.capture(display, window)
            if shot:
                w, h, pixel = shot
                r, g, b = pixel(w // 2, h // 2)
                samples.append((time.monotonic(), r, g, b))
                if len(samples) > 50 and any(r[-1][1] > r[0][1] for r in self.ramps(samples)[1]):
                    break
            time.sleep(0.02)
        self.assertGreater(len(samples), 50)
        if os.environ.get("MD_VERBOSE"):
            print([round(r / 8) for _, r, _, _ in samples], file=sys.stderr)
        for _, r, g, b in samples:
            self.assertLess(max(g, b), 40, (r, g, b))
        runs, ramps = self.ramps(samples)
        for climbing in ramps:
            # In order: never back by more than the rounding of one step.
            for (_, a), (_, b) in zip(climbing, climbing[1:]):
                self.assertGreaterEqual(b, a - 1, climbing)
        self.assertTrue(ramps, "no play of the file was seen from its start: %s\n%s"
                        % ([n for run in runs for _, n in run], self.child_log(service)))
        # The picture moves on through the file. How fast, against the sound, is the video
        # decoder's test under a fake clock (VideoDecoderTiming): here the screen is sampled in
        # wall time, which a loaded machine stretches, so only the order counts.
        for ramp in ramps:
            self.assertGreater(ramp[-1][1], ramp[0][1], ramp)
        return self.check_letter_box(display, window)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
