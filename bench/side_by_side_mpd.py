#!/usr/bin/env python3
"""Side by side with a mainstream music daemon, in one run on the same machine.

Merrowdeck in console mode plays three generated 128 kb/s MP3 files from the fake content server
(SDL's disk driver, paced in real time), while mpd plays the same files through its null output
in sync mode (so it is paced in real time too). A second Merrowdeck idles meanwhile with no
content server to reach (measured once it has closed its idle sound device). All three run at the same time, so the machine's load is the same for
each. mpd is only a yardstick here; the product never uses it.

Prints:
    cpu_playing_vs_mpd: ratio (ours X % of a core, reference Y % of a core)
    rss_playing_vs_mpd: ratio (ours X MB, reference Y MB)
    cpu_idle_vs_target: ratio (ours X % of a core, reference 0.05 % of a core)

Usage: side_by_side_mpd.py MERROWDECK_BINARY   (BENCH_MPD_SECONDS: measuring window, default 60)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import free_port  # noqa: E402
from player_harness import TOKEN, DAY, NOON, Player  # noqa: E402
import loop_syscalls  # noqa: E402

IDLE_TARGET = 0.0005   # of a core
IDLE_SETTLE_SECONDS = 35
TRACE_SECONDS = 10
TRACKS = (("one.mp3", 440), ("two.mp3", 554), ("three.mp3", 659))
TRACK_SECONDS = 45


def ensure_mpd():
    if shutil.which("mpd"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "mpd"], check=True,
                   env=env, stdout=subprocess.DEVNULL)


def cpu_seconds(pid):
    """CPU time of every thread of the process, ended ones included, to the nanosecond: the
    process's CPU-time clock (what clock_getcpuclockid gives). Clock ticks, the fallback, are
    too coarse for a process that uses a fraction of a percent of a core."""
    try:
        return time.clock_gettime(((~pid) << 3) | 2)
    except OSError:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def make_tracks(folder):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name, frequency in TRACKS:
        path = os.path.join(folder, name)
        # A tone with a slow tremolo, so the encoder has something to do.
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=%d:duration=%d" % (frequency, TRACK_SECONDS), "-af", "tremolo=f=3:d=0.4",
                        "-ac", "2", "-ar", "44100", "-b:a", "128k", path], check=True)
        paths.append(path)
    return paths


class Mpd:
    def __init__(self, root, music):
        self.root = root
        self.port = free_port()
        self.config = os.path.join(root, "mpd.conf")
        os.makedirs(root, exist_ok=True)
        with open(self.config, "w") as f:
            f.write('music_directory "%s"\n' % music)
            f.write('playlist_directory "%s"\n' % os.path.join(root, "playlists"))
            f.write('db_file "%s"\n' % os.path.join(root, "database"))
            f.write('log_file "%s"\n' % os.path.join(root, "log"))
            f.write('pid_file "%s"\n' % os.path.join(root, "pid"))
            f.write('bind_to_address "127.0.0.1"\nport "%d"\n' % self.port)
            f.write('audio_output {\n  type "null"\n  name "null"\n  sync "yes"\n  mixer_type "none"\n}\n')
        os.makedirs(os.path.join(root, "playlists"), exist_ok=True)
        self.process = subprocess.Popen(["mpd", "--no-daemon", self.config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sock = None
        deadline = time.monotonic() + 20
        while self.sock is None:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("mpd did not start")
                time.sleep(0.1)
        self.file = self.sock.makefile("rwb")
        self.file.readline()  # "OK MPD <version>"

    def command(self, text):
        self.file.write((text + "\n").encode())
        self.file.flush()
        reply = []
        while True:
            line = self.file.readline().decode().rstrip("\n")
            if line == "OK":
                return reply
            if line.startswith("ACK") or not line:
                raise RuntimeError("mpd: %s -> %s" % (text, line))
            reply.append(line)

    def play_all(self):
        self.command("update")
        deadline = time.monotonic() + 30
        while any(line.startswith("updating_db") for line in self.command("status")):
            if time.monotonic() > deadline:
                raise RuntimeError("mpd database update did not finish")
            time.sleep(0.2)
        self.command("add \"\"")
        self.command("repeat 1")
        self.command("play")

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class UnreachableServer:
    def __init__(self):
        self.host = "127.0.0.1:%d" % free_port()

    def env(self):
        return dict(os.environ)


def main():
    binary = os.path.abspath(sys.argv[1])
    window = float(os.environ.get("BENCH_MPD_SECONDS", "60"))
    ensure_mpd()
    root = tempfile.mkdtemp(prefix="bench-mpd-")
    music = os.path.join(root, "music")
    paths = make_tracks(music)
    media = {}
    files = []
    for (name, _), path in zip(TRACKS, paths):
        media["music/" + name] = {"path": path}
        files.append({"name": "music/" + name, "title": name, "hash": "h-" + name,
                      "duration": TRACK_SECONDS * 1000})
    scenario = {"accounts": [{"identity": "loc-1", "token": TOKEN}], "media": media,
                "schedules": {"day-1": {"date": DAY, "random": "", "blocks": [], "schedule": [
                    {"playlist_id": "pl-1", "start_time": "00:00", "stop_time": "23:59"}]}},
                "playlists": {"pl-1": {"hash": "pl-hash", "files": files}}}
    mpd = None
    players = []
    try:
        with ContentServer(scenario=scenario) as server:
            server.set_clock(running_from=NOON, offset=0, timezone="UTC")
            playing = Player(binary, server, os.path.join(root, "playing"), log_level="WARNING",
                             env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": "/dev/null", "TZ": "UTC"})
            playing.install(control_port=free_port())
            playing.seed(identity="loc-1", token=TOKEN)
            idle = Player(binary, UnreachableServer(), os.path.join(root, "idle"), log_level="WARNING",
                          env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": "/dev/null"})
            idle.install(control_port=free_port())
            idle.seed(identity="loc-1", token=TOKEN)
            output = open(os.path.join(root, "playing.out"), "wb")
            players = [playing.start(stdout=output), idle.start()]
            idle_started = time.monotonic()
            mpd = Mpd(os.path.join(root, "mpd"), music)
            mpd.play_all()
            # Ours is playing once the playlist log names its first file.
            started = playing.wait_for(lambda: " music " in playing.main_log(), 60)
            if not started:
                raise RuntimeError("Merrowdeck did not start playing")
            time.sleep(5)  # start-up and the first downloads settle
            # The idle one closes its sound device after 30 s with nothing queued; idle is how it
            # spends the night, so it is measured from then on.
            time.sleep(max(0.0, idle_started + IDLE_SETTLE_SECONDS - time.monotonic()))
            pids = {"ours": playing.process.pid, "idle": idle.process.pid, "mpd": mpd.process.pid}
            before = {k: cpu_seconds(p) for k, p in pids.items()}
            t0 = time.monotonic()
            time.sleep(window)
            wall = time.monotonic() - t0
            cpu = {k: (cpu_seconds(p) - before[k]) / wall for k, p in pids.items()}
            rss = {k: rss_mb(p) for k, p in pids.items()}
            # How the main threads wait, measured after the CPU window so strace costs it nothing.
            syscalls = {k: loop_syscalls.trace(pids[k], TRACE_SECONDS) for k in ("ours", "idle")}
            for name, player in (("playing", playing), ("idle", idle)):
                if not player.running():
                    with open(os.path.join(root, "playing.out"), "rb") as f:
                        sys.stderr.write(f.read()[-3000:].decode(errors="replace"))
                    raise RuntimeError("the %s Merrowdeck ended early (%s)" % (name, player.process.poll()))
    finally:
        for player in players:
            player.stop()
        if mpd is not None:
            mpd.stop()
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)

    print("cpu_playing_vs_mpd: %.2f (ours %.3f %% of a core, reference %.3f %% of a core)"
          % (cpu["ours"] / max(cpu["mpd"], 1e-6), cpu["ours"] * 100, cpu["mpd"] * 100))
    print("rss_playing_vs_mpd: %.2f (ours %.1f MB, reference %.1f MB)"
          % (rss["ours"] / max(rss["mpd"], 1e-6), rss["ours"], rss["mpd"]))
    print("cpu_idle_vs_target: %.2f (ours %.4f %% of a core, reference %.4f %% of a core)"
          % (cpu["idle"] / IDLE_TARGET, cpu["idle"] * 100, IDLE_TARGET * 100))
    print("loop_syscalls_playing: %s" % loop_syscalls.describe(syscalls["ours"], TRACE_SECONDS))
    print("loop_syscalls_idle: %s" % loop_syscalls.describe(syscalls["idle"], TRACE_SECONDS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
