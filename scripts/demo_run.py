#!/usr/bin/env python3
"""Runs the demo: a local fake content server with today's schedule and Merrowdeck against it,
each in a private folder under DEMO_DIR. Ctrl-C stops everything.

Without a display Merrowdeck runs in console mode. With one (DISPLAY or WAYLAND_DISPLAY) the demo
also shows the operator's view: Quillane only talks to a service that the service manager reports
as running, so Merrowdeck is installed and started as a service of the demo's own manager (its
records under the demo's PROGRAMDATA), and Quillane runs from the same program folder (same
cfg.ini, so the same control port) with the demo's PROGRAMDATA and its own autostart and runtime
folders, so nothing of a real installation is touched.

Usage: demo_run.py MERROWDECK_BINARY DEMO_DIR [QUILLANE_BINARY]
"""
import datetime
import errno
import fcntl
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from content_server_harness import ContentServer  # noqa: E402
from player_harness import Player  # noqa: E402

IDENTITY = "demo-location"
TOKEN = "demo-token-0123456789abcdefghijklmnopqrstuvwxyz"


def say(text):
    print("[demo] " + text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sox(path, *effects):
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path] + list(effects), check=True)


def make_media(folder):
    """Three background tones, a jingle (two short beeps) and an advertisement."""
    os.makedirs(folder, exist_ok=True)
    media = {}
    for i, frequency in enumerate((440, 554, 659)):
        path = os.path.join(folder, "tone-%d.wav" % frequency)
        sox(path, "synth", "20", "sine", str(frequency), "vol", "0.25", "fade", "0.5", "20", "0.5")
        media["music/tone-%d.wav" % frequency] = {"path": path}
    jingle = os.path.join(folder, "jingle.wav")
    sox(jingle, "synth", "0.3", "sine", "1320", "vol", "0.5", "pad", "0", "0.2", "repeat", "2")
    media["jingles/jingle.wav"] = {"path": jingle}
    ad = os.path.join(folder, "ad.wav")
    spoken = os.path.join(folder, "ad-voice.wav")
    if shutil.which("espeak-ng") and subprocess.run(
            ["espeak-ng", "-w", spoken, "This is an advertisement from the Merrowdeck demo."],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        subprocess.run(["sox", spoken, "-r", "44100", "-c", "2", "-b", "16", ad], check=True)
    else:
        sox(ad, "synth", "4", "sine", "300-900", "vol", "0.4")
    media["ads/advert.wav"] = {"path": ad}
    return media


def start_live_service(folder, after_s):
    """The live-stream service with a spoken announcement for after_s seconds from now.
    Returns (process, websocket URL)."""
    spoken, announcement = os.path.join(folder, "live-voice.wav"), os.path.join(folder, "live.mp3")
    if not (shutil.which("espeak-ng") and subprocess.run(
            ["espeak-ng", "-w", spoken, "Good day. This is a live announcement from the Merrowdeck demo. "
             "The music continues in a moment."], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0):
        sox(spoken, "synth", "3", "sine", "660-880", "vol", "0.4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", spoken, "-ar", "44100", "-ac", "2",
                    "-c:a", "libmp3lame", "-b:a", "128k", announcement], check=True)
    port_file = os.path.join(folder, "live-port")
    if os.path.exists(port_file):
        os.remove(port_file)
    # Debian's websockets module belongs to the system interpreter.
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    process = subprocess.Popen([python, os.path.join(REPO, "scripts", "demo_live.py"), port_file, announcement,
                                str(time.time() + after_s)])
    deadline = time.time() + 30
    while not os.path.exists(port_file):
        if process.poll() is not None or time.time() > deadline:
            raise RuntimeError("the demo's live-stream service did not start (python3-websockets missing?)")
        time.sleep(0.05)
    with open(port_file) as f:
        return process, "ws://127.0.0.1:%s/live" % f.read().strip()


def duration_ms(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True).stdout.strip()
    return int(float(out or 0) * 1000)


def clock_text(ms):
    seconds = ms // 1000
    return "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def scenario_for_today(media):
    now = time.time()
    midnight = int(time.mktime(datetime.date.today().timetuple()))
    into_day = int((now - midnight) * 1000)
    jingle_at = into_day + 60000
    ad_at = jingle_at + 60000

    def item(name, kind, title):
        return {"name": name, "type": kind, "title": title, "hash": "h-" + name,
                "duration": duration_ms(media[name]["path"])}

    tones = [item(name, "music", os.path.basename(name)) for name in sorted(media) if name.startswith("music/")]
    schedule = {
        "date": midnight, "random": "",
        "schedule": [{"playlist_id": "demo-music", "start_time": "00:00", "stop_time": "24:00"}],
        "blocks": [
            {"start_time": clock_text(jingle_at), "files": [item("jingles/jingle.wav", "jingle", "Jingle")]},
            {"start_time": clock_text(ad_at), "files": [item("ads/advert.wav", "ad", "Advertisement")]},
        ],
        "volume": [100] * 24,
    }
    return {
        "accounts": [{"login": "demo", "identity": IDENTITY, "token": TOKEN}],
        "media": media,
        "json": {"gettitle": {"name": "Demo hall", "group": "Demo", "project": "Merrowdeck"}},
        "schedules": {"demo-today": schedule},
        "playlists": {"demo-music": {"hash": "demo-music-1", "files": tones}},
    }, clock_text(jingle_at), clock_text(ad_at)


def has_sound_device():
    if os.environ.get("SDL_AUDIODRIVER"):
        return True  # the user chose a driver
    if glob.glob("/dev/snd/pcmC*D*p"):
        return True
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    return bool(os.environ.get("PULSE_SERVER")) or (runtime and os.path.exists(os.path.join(runtime, "pulse", "native")))


def has_display():
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class ServicePlayer(Player):
    """Merrowdeck as a service of the demo's own service manager: install and start, the
    manager's liveness lock as the running test, stop and uninstall at the end."""

    def manage(self, mode):
        return subprocess.run([self.executable, "--mode", mode], cwd=self.install_dir, env=self.environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.STDOUT).returncode

    def start(self, stdout=None):
        # Installing starts the service as well.
        self.started = True
        if self.manage("install") != 0 or not self.running():
            raise RuntimeError("the demo's service did not start; see %s" % os.path.join(self.data_dir, "logs"))
        return self

    def running(self):
        # The manager's own test: the service holds an exclusive lock on this file while it lives.
        alive = glob.glob(os.path.join(self.data_dir, "services", "*", "alive"))
        try:
            fd = os.open(alive[0], os.O_RDONLY)
        except (IndexError, OSError):
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return False
        except OSError as e:
            return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
        finally:
            os.close(fd)

    def stop(self, timeout=20.0):
        if not getattr(self, "started", False):
            return None
        code = self.manage("stop")
        self.manage("uninstall")
        return code


class Operator:
    """Quillane beside the demo's Merrowdeck, its output in the demo's log folder."""

    def __init__(self, binary, player, demo_dir):
        self.executable = os.path.join(player.install_dir, "Quillane")
        shutil.copy2(binary, self.executable)
        self.log = os.path.join(player.data_dir, "logs", "quillane.log")
        home = os.path.join(demo_dir, "quillane")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.env = dict(os.environ, PROGRAMDATA=player.program_data,
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=runtime)
        # The compositor's socket is named relative to the session's runtime folder.
        wayland = os.environ.get("WAYLAND_DISPLAY", "")
        if wayland and not wayland.startswith("/") and os.environ.get("XDG_RUNTIME_DIR"):
            self.env["WAYLAND_DISPLAY"] = os.path.join(os.environ["XDG_RUNTIME_DIR"], wayland)
        self.process = None
        self.reported = False

    def start(self):
        os.makedirs(os.path.dirname(self.log), exist_ok=True)
        with open(self.log, "ab") as out:
            # A session of its own: Ctrl-C reaches the demo, which then asks Quillane to quit.
            self.process = subprocess.Popen([self.executable], cwd=os.path.dirname(self.executable), env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True)

    def ended(self):
        """True once, when Quillane has quit by itself (from its tray, or for want of a display)."""
        if self.process is None or self.reported or self.process.poll() is None:
            return False
        self.reported = True
        return True

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        subprocess.run([self.executable, "-stop"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait()


class LogFollower:
    """Prints what the player writes to its log files, as it comes."""

    def __init__(self, folder):
        self.folder = folder
        self.offsets = {}

    def poll(self):
        for path in sorted(glob.glob(os.path.join(self.folder, "*.log"))):
            with open(path, "rb") as f:
                f.seek(self.offsets.get(path, 0))
                data = f.read()
                self.offsets[path] = f.tell()
            for line in data.decode("utf-8", "replace").splitlines():
                if line.strip():
                    name = os.path.basename(path)[:-len(".log")].split("_")[0]
                    print("  %s | %s" % (name, line), flush=True)


def main():
    binary, demo_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    quillane = sys.argv[3] if len(sys.argv) > 3 else ""
    # A service (and its Quillane) left by a demo that was killed would keep running on files
    # about to go: its own "stopall" ends both.
    leftover = os.path.join(demo_dir, "install", "Merrowdeck")
    if glob.glob(os.path.join(demo_dir, "programdata", "*", "*", "services", "*")) and os.path.exists(leftover):
        env = dict(os.environ, PROGRAMDATA=os.path.join(demo_dir, "programdata"))
        for mode in ("stopall", "uninstall"):
            subprocess.run([leftover, "--mode", mode], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    # Each run starts from empty storage, so the whole synchronisation is seen again.
    for sub in ("install", "programdata", "server", "quillane"):
        shutil.rmtree(os.path.join(demo_dir, sub), ignore_errors=True)
    os.makedirs(demo_dir, exist_ok=True)
    say("generating the demo media with sox")
    media = make_media(os.path.join(demo_dir, "media-src"))
    scenario, jingle_at, ad_at = scenario_for_today(media)

    env = {}
    if not has_sound_device():
        output = os.path.join(demo_dir, "output.raw")
        env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": output}
        say("no sound device found: the sound goes to %s" % output)
        say("  (raw PCM, 44100 Hz, signed 16-bit little-endian, stereo; listen with: "
            "play -t raw -r 44100 -e signed -b 16 -c 2 %s)" % output)

    show_operator = False
    if not has_display():
        say("no display, so no operator's view: run the demo in a desktop session to see Quillane, "
            "or `bash scripts/screenshots.sh` for its pictures under xvfb-run")
    elif not quillane or not os.path.exists(quillane):
        say("Quillane was not built, so no operator's view")
    elif os.geteuid() != 0:
        say("Quillane shows only a service registered with the service manager, which takes root: "
            "run the demo as root to see it")
    else:
        show_operator = True

    live_after = int(os.environ.get("DEMO_LIVE_AFTER", "180"))
    live, live_url = start_live_service(os.path.join(demo_dir, "media-src"), live_after)
    scenario["json"]["get_live_url"] = {"result": "OK", "live_url": live_url}
    server = ContentServer(scenario=scenario, workdir=os.path.join(demo_dir, "server"))
    server.start()
    player = (ServicePlayer if show_operator else Player)(binary, server, demo_dir, env=env)
    player.install(control_port=free_port())
    player.seed(identity=IDENTITY, token=TOKEN)
    operator = Operator(quillane, player, demo_dir) if show_operator else None

    stopping = []
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    say("fake content server at %s (its log and request record: %s)" % (server.base_url, server.workdir))
    say("today's schedule: the tones all day, the jingle at %s, the advertisement at %s" % (jingle_at, ad_at))
    say("live stream service at %s: a spoken announcement in %d s, over the music" % (live_url, live_after))
    say("Merrowdeck data folder: %s (logs in logs/, downloads in storage.db and media/)" % player.data_dir)
    follower = LogFollower(os.path.join(player.data_dir, "logs"))
    if operator:
        say("starting Merrowdeck as a service of the demo's own service manager (records in %s); "
            "Ctrl-C stops the demo" % os.path.join(player.data_dir, "services"))
        try:
            player.start()
        except RuntimeError as e:
            player.stop()
            follower.poll()
            server.stop()
            say(str(e))
            return 1
        say("starting Quillane, the operator's view, on the same control port (its log: %s)" % operator.log)
        operator.start()
    else:
        say("starting Merrowdeck in console mode; Ctrl-C stops the demo")
        player.start(stdout=sys.stdout)
    reported = False
    try:
        while not stopping and player.running():
            follower.poll()
            if not reported and player.query("SELECT count(*) FROM schedules WHERE downloaded=1") == [(1,)]:
                reported = True
                files = player.query("SELECT count(*) FROM media")[0][0]
                say("today's schedule is stored: %d media files in %s" % (files, os.path.join(player.data_dir, "media")))
            if operator and operator.ended():
                say("Quillane ended (exit code %s); the demo plays on, its log: %s"
                    % (operator.process.returncode, operator.log))
            time.sleep(0.2)
    finally:
        if operator:
            operator.stop()
        code = player.stop()
        follower.poll()
        server.stop()
        live.terminate()
        live.wait()
    say("Merrowdeck stopped (exit code %s); the demo folder stays: %s" % (code, demo_dir))
    return 0 if code in (0, None) or stopping else 1


if __name__ == "__main__":
    sys.exit(main())
