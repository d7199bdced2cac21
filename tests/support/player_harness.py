#!/usr/bin/env python3
"""Runs Merrowdeck in console mode against a content server, in folders of its own.

    player = Player(binary, server, root=tempdir)   # server: content_server_harness.ContentServer
    player = start_player(binary, server, root)     # the usual scenario player, seeded and started
    player.seed(identity="loc-1", token="...")      # the default instance's configs.db
    player.start(); ...; player.stop()
    player.data_dir        PROGRAMDATA/Tarnholt/Merrowdeck (the default instance's data and storage)
    player.storage_db      its storage.db
    player.main_log()      the application and instance logs, joined

The program folder is a copy of the executable beside its own cfg.ini (the program reads cfg.ini
from its own folder); PROGRAMDATA points at a folder under root.
"""
import contextlib
import glob
import os
import shutil
import signal
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mdservice import connect_monitor, free_port  # noqa: E402
from waiting import DEADLINE, WaitTimeout, wait_for  # noqa: E402

COMPANY = "Tarnholt"
APPNAME = "Merrowdeck"

# What the end-to-end scenarios share: an account token, and a fixed day (2026-12-13 00:00:00 UTC,
# never today's) whose noon the fake content server's clock is usually set to.
TOKEN = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF"
DAY = 1797120000
NOON = DAY + 12 * 3600


def tone(path, frequency, seconds, rate=8000, channels=1):
    """A sine tone made with sox. Low rate and mono keep long files small; the decoder resamples."""
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path, "synth",
                    str(seconds), "sine", str(frequency), "vol", "0.3"], check=True)


class Player:
    def __init__(self, binary, server, root, base_uri="/api/", env=None, log_level="INFO"):
        self.binary = binary
        self.server = server
        self.root = root
        self.base_uri = base_uri
        self.extra_env = dict(env or {})
        self.log_level = log_level
        self.install_dir = os.path.join(root, "install")
        self.program_data = os.path.join(root, "programdata")
        self.data_dir = os.path.join(self.program_data, COMPANY, APPNAME)
        self.storage_db = os.path.join(self.data_dir, "storage.db")
        self.process = None

    def install(self, control_port=0):
        os.makedirs(self.install_dir, exist_ok=True)
        target = os.path.join(self.install_dir, os.path.basename(self.binary))
        shutil.copy2(self.binary, target)
        self.executable = target
        lines = ["[CFG]", "hostname=%s" % self.server.host, "base_uri=%s" % self.base_uri,
                 "log_level=%s" % self.log_level]
        self.control_port = control_port
        # A port of its own even when the test does not use it: the default one belongs to the
        # tests of the updater and Brevetta that wait for it, in this test run or one beside it.
        lines.append("port=%d" % (control_port or free_port()))
        with open(os.path.join(self.install_dir, "cfg.ini"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def seed(self, identity, token, login="demo"):
        """The single-configuration layout: configs.db in the data folder becomes the "default"
        instance. The token is stored in plain (no "encrypt" method)."""
        os.makedirs(self.data_dir, exist_ok=True)
        db = sqlite3.connect(os.path.join(self.data_dir, "configs.db"))
        with db:
            db.execute("CREATE TABLE IF NOT EXISTS configs(`group` TEXT, name TEXT, value TEXT, "
                       "UNIQUE(`group`, name))")
            db.executemany("INSERT OR REPLACE INTO configs VALUES(?, ?, ?)",
                           [("account", "login", login), ("auth", "identity", identity),
                            ("auth", "token", token)])
        db.close()

    def environment(self):
        env = self.server.env()
        env["PROGRAMDATA"] = self.program_data
        env.update(self.extra_env)
        return env

    def start(self, stdout=None):
        if not getattr(self, "executable", None):
            self.install()
        self.process = subprocess.Popen([self.executable, "--mode", "console"], cwd=self.install_dir,
                                        env=self.environment(), stdin=subprocess.DEVNULL,
                                        stdout=stdout if stdout is not None else subprocess.DEVNULL,
                                        stderr=subprocess.STDOUT)
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, timeout=DEADLINE):
        """SIGTERM, then the exit code (SIGKILL after the time-out gives None)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.dump_stacks()
                self.process.kill()
                self.process.wait()
                return None
        return self.process.returncode

    @contextlib.contextmanager
    def checked_run(self, test):
        """The player runs on inside the block; after it, it is stopped and must end with exit
        code 0 (asserted on the unittest case `test`, with the log's tail)."""
        try:
            yield self
        finally:
            code = self.stop()
        test.assertEqual(code, 0, self.main_log()[-3000:])

    @contextlib.contextmanager
    def monitors(self, count=1):
        """`count` monitor connections to the control port (installed with control_port), each
        past its INIT; closed at the end of the block."""
        peers = []
        try:
            for _ in range(count):
                peers.append(connect_monitor(self.control_port, self.running))
            yield peers
        finally:
            for peer in peers:
                peer.close()

    def dump_stacks(self):
        """A program that does not stop: its threads' stacks go to stderr, for the test log."""
        if shutil.which("gdb"):
            subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex", "thread apply all bt 12"],
                           stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=subprocess.STDOUT, timeout=60)

    def main_log(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.data_dir, "logs", "*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def query(self, sql):
        """Rows of storage.db through a connection of its own (empty while it does not exist).
        While the program runs the file is read without taking its locks, so polling never makes
        the program's own writes fail as busy; such a read may catch a half-written state, which
        reads as no rows."""
        if not os.path.exists(self.storage_db):
            return []
        flags = "immutable=1" if self.running() else "mode=ro"
        db = sqlite3.connect("file:%s?%s" % (self.storage_db, flags), uri=True, timeout=5)
        try:
            return db.execute(sql).fetchall()
        except sqlite3.Error:
            return []
        finally:
            db.close()

    def wait_for(self, predicate, timeout=DEADLINE):
        """True once `predicate` holds; False when the player has ended without it, or (in a
        hung test) at the deadline."""
        try:
            return bool(wait_for(lambda: predicate() or not self.running(), "the player", timeout)) and (
                predicate())
        except WaitTimeout:
            return False


def start_player(binary, server, root, control_port=0, tz="UTC", capture=None, identity="loc-1"):
    """The player of the scenarios: sound on SDL's disk driver into `capture` (root/out.raw),
    the zone `tz` (None leaves the machine's), the account `identity` with TOKEN seeded,
    installed and started."""
    env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": capture or os.path.join(root, "out.raw")}
    if tz:
        env["TZ"] = tz
    player = Player(binary, server, root, env=env)
    player.install(control_port=control_port)
    player.seed(identity=identity, token=TOKEN)
    return player.start()
