#!/usr/bin/env python3
"""The service sleeps until there is work: Merrowdeck in console mode, its main thread's voluntary
context switches (each one a sleep that ended) counted over 10 s from /proc.

- idle: the content server cannot be reached (nothing listens on its port); at most 10 a second.
- playing: a playlist block plays from the fake content server on SDL's disk driver; counted per
  second of sound the device took (the capture's growth, not the wall clock, so a loaded machine
  that plays slower does not count more), the figure is printed, and must stay far below a
  polling loop's thousand a second.

Usage: event_loop_wakeups.py MERROWDECK_BINARY
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import free_port  # noqa: E402
from player_harness import TOKEN, DAY, NOON, start_player  # noqa: E402
from waiting import wait_for  # noqa: E402

BINARY = None
WINDOW = 10.0
IDLE_LIMIT_PER_SECOND = 10
PLAYING_LIMIT_PER_SECOND = 20


def main_thread_switches(pid):
    with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches for %d" % pid)


BYTES_PER_SECOND = 44100 * 4  # the disk driver's capture: 16-bit stereo at 44100 Hz


def captured_seconds(path):
    return os.path.getsize(path) / BYTES_PER_SECOND if os.path.exists(path) else 0.0


def wakeups_per_played_second(pid, capture):
    """Wake-ups of the main thread while the device takes WINDOW seconds of sound."""
    before, start = main_thread_switches(pid), captured_seconds(capture)
    wait_for(lambda: captured_seconds(capture) >= start + WINDOW, "%.0f s of sound played" % WINDOW)
    return (main_thread_switches(pid) - before) / (captured_seconds(capture) - start)


def wakeups_per_second(pid):
    before = main_thread_switches(pid)
    time.sleep(WINDOW)
    return (main_thread_switches(pid) - before) / WINDOW


class UnreachableServer:
    """Where the configuration points when no content server is there: a port nothing listens on."""

    def __init__(self):
        self.host = "127.0.0.1:%d" % free_port()

    def env(self):
        return dict(os.environ)


class EventLoopWakeups(unittest.TestCase):
    def test_idle_service_wakes_at_most_ten_times_a_second(self):
        root = tempfile.mkdtemp(prefix="wakeups-idle-")
        player = start_player(BINARY, UnreachableServer(), root, control_port=free_port(), tz=None)
        try:
            # Start-up and the first failed connections settle first.
            self.assertTrue(player.wait_for(lambda: "service started" in player.main_log()), player.main_log())
            time.sleep(3)
            rate = wakeups_per_second(player.process.pid)
            print("idle main thread: %.1f wake-ups/s" % rate)
            self.assertTrue(player.running())
        finally:
            code = player.stop()
        self.assertEqual(code, 0)
        self.assertLessEqual(rate, IDLE_LIMIT_PER_SECOND)
        self.assertIn("gettime", player.main_log())  # it did try the server meanwhile

    def test_playing_service_wakes_only_for_its_buffers(self):
        root = tempfile.mkdtemp(prefix="wakeups-playing-")
        music = os.path.join(root, "long.mp3")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=120",
                        "-b:a", "128k", music], check=True)
        playlist = {"hash": "pl-hash-1", "files": [
            {"name": "music/long.mp3", "title": "Long", "hash": "hl", "duration": 120000}]}
        schedule = {"date": DAY, "random": "",
                    "schedule": [{"playlist_id": "pl-1", "start_time": "11:00", "stop_time": "13:00"}],
                    "blocks": []}
        scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}],
                    "media": {"music/long.mp3": {"path": music}},
                    "schedules": {"day-1": schedule}, "playlists": {"pl-1": playlist}}
        with ContentServer(scenario=scenario) as server:
            server.set_clock(running_from=NOON, offset=0, timezone="UTC")
            player = start_player(BINARY, server, root, control_port=free_port())
            try:
                started = player.wait_for(lambda: "Start decoding of file" in player.main_log())
                self.assertTrue(started, player.main_log()[-3000:])
                # Start-up settles while the first two seconds play.
                capture = os.path.join(root, "out.raw")
                wait_for(lambda: captured_seconds(capture) >= 2, "the first 2 s of sound")
                rate = wakeups_per_played_second(player.process.pid, capture)
                print("playing main thread: %.1f wake-ups per second of sound" % rate)
                self.assertTrue(player.running())
            finally:
                code = player.stop()
        self.assertEqual(code, 0)
        self.assertLessEqual(rate, PLAYING_LIMIT_PER_SECOND)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
