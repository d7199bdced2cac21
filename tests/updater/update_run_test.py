#!/usr/bin/env python3
"""An update run of the real updater program, end to end.

Setup: <root>/inst holds merrowdeck, cfg.ini, Quillane, Brevetta, data files, a symlink and
updater/updater (a copy of the built program); PROGRAMDATA is <root>/data. The fake HTTPS content
server (test CA, verification on) answers "checkupdate" and serves the package. A python player
stand-in listens on the control port: it sends INIT with the version written in inst/version,
reports that it plays, sends INSTALL_UPDATE once UPDATE_READY arrives (as a monitor would),
answers STOP_FOR_UPDATE with STOPPED_FOR_UPDATE and then closes, as a stopping player does.

The package is a shell script. It records its argv and writes to its /LOG= file, changes, adds and
deletes files in <inst> (and one in updater/, which a rollback must leave alone), writes the new
version, then exits 0, exits 1 or hangs with a child in its group.

Cases: success, failure, hang, recovery_updater, recovery_player; restart_term and restart_kill (the
updater goes while its package still writes, and the new one ends the package before it rolls
back); bad input: bad_hash, bad_offer, not_found, not_executable, empty_package (refused before the
backup and the hand-over), stalled_download (the server goes silent mid-package); service_failure
with the real player."""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from content_server_harness import ContentServer  # noqa: E402
from mdservice import Peer, frame  # noqa: E402
from service_harness import become_subreaper, check, live_pids, pid_alive  # noqa: E402
from waiting import DEADLINE, wait_exit, wait_for  # noqa: E402

OLD_VERSION = "1.0.0.5"
NEW_VERSION = "2.0.0.1"


class PlayerStandIn:
    """The player's control port as the updater sees it, NUL-framed JSON. With `stays`, it keeps
    the connection after STOPPED_FOR_UPDATE, as a player does until its service is stopped."""

    def __init__(self, inst, stays=False):
        self.inst = inst
        self.stays = stays
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.received = []     # (connection number, message)
        self.connections = 0
        self.inits_sent = []   # versions sent with INIT
        self.open = []         # connections being served
        self.stop = False
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while not self.stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
                self.open.append(conn)
            threading.Thread(target=self.serve, args=(conn, number), daemon=True).start()

    def send(self, conn, obj):
        conn.sendall(json.dumps(obj).encode() + b"\0")

    def serve(self, conn, number):
        try:
            with open(os.path.join(self.inst, "version")) as f:
                version = f.read().strip()
        except OSError:
            version = ""
        with self.lock:
            self.inits_sent.append(version)
        self.send(conn, {"cmd": "INIT", "version": version})
        buffer = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buffer += data
                while b"\0" in buffer:
                    raw, buffer = buffer.split(b"\0", 1)
                    message = json.loads(raw)
                    with self.lock:
                        self.received.append((number, message))
                    cmd = message.get("cmd")
                    if cmd == "INIT":
                        self.send(conn, {"cmd": "SET_PARAMS", "params": {"auto_install": True,
                                                                          "install_time": "4:00"}})
                        self.send(conn, {"cmd": "SET_PLAYBACK", "state": True})
                    elif cmd == "GET_CONFIGS":
                        group = message.get("group")
                        self.send(conn, {"cmd": "SET_CONFIGS", "group": group, group: {}})
                    elif cmd == "UPDATE_READY" and message.get("ready"):
                        self.send(conn, {"cmd": "INSTALL_UPDATE"})
                    elif cmd == "STOP_FOR_UPDATE":
                        self.send(conn, {"cmd": "STOPPED_FOR_UPDATE"})
                        if not self.stays:
                            time.sleep(0.2)
                            raise ConnectionAbortedError
        except (OSError, ValueError):
            pass
        finally:
            with self.lock:
                if conn in self.open:
                    self.open.remove(conn)
            conn.close()

    def drop(self):
        """Ends the connections as a player that restarts would."""
        with self.lock:
            for conn in self.open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def messages(self, cmd=None):
        with self.lock:
            return [m for _, m in self.received if cmd is None or m.get("cmd") == cmd]

    def close(self):
        self.stop = True
        self.listener.close()


PACKAGE = r"""#!/bin/sh
# A stand-in installer package.
inst='%(inst)s'
echo $$ > '%(root)s/package_pid'
ls '%(appdata)s/backup' > '%(root)s/backup_during'
for a in "$0" "$@"; do printf '%%s\n' "$a"; done > '%(root)s/package_args'
log=""
for a in "$@"; do case "$a" in /LOG=*) log="${a#/LOG=}";; esac; done
echo "installing %(version)s" > "$log"
echo "new program" > "$inst/merrowdeck"
chmod 700 "$inst/merrowdeck"
echo added > "$inst/added.txt"
mkdir -p "$inst/newdir" && echo x > "$inst/newdir/x"
rm -f "$inst/data/a.txt"
rm -f "$inst/link" && ln -s cfg.ini "$inst/link"
chmod 600 "$inst/data/b.txt"
echo "%(version)s" > "$inst/version"
echo touched > "$inst/updater/marker"
%(tail)s
"""

TAILS = {
    "success": "exit 0",
    "failure": "exit 1",
    "hang": "sleep 1000 &\necho $! > '%(root)s/child_pid'\nsleep 1000\n",
    "recovery_updater": "touch '%(root)s/package_ran'\nsleep 1000\n",
    "recovery_player": "touch '%(root)s/package_ran'\nsleep 1000\n",
    "bad_hash": "exit 0",
    "bad_offer": "exit 0",
    "not_found": "exit 0",
    "not_executable": "exit 0",
    "empty_package": "exit 0",
    "stalled_download": "exit 0",
    # Goes on changing the installation for as long as it is let run.
    "restart_kill": None,
    "restart_term": "while :; do\n  i=$((i+1))\n  echo \"$i\" > \"$inst/data/b.txt\"\n"
                    "  echo \"new program $i\" > \"$inst/merrowdeck\"\n  echo \"$i\" > \"$inst/late_$((i%%3))\"\n"
                    "  echo \"$i\" > '%(root)s/package_progress'\n  sleep 0.05\ndone\n",
    "service_failure": "exit 1",
}


def snapshot(root):
    """Every entry below root except updater/: type, mode, and contents or link target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == "updater" or rel_dir.startswith("updater/"):
            continue
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if rel == "updater":
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", stat.S_IMODE(st.st_mode), os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), None)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), hashlib.md5(f.read()).hexdigest())
    return out


class Run:
    def __init__(self, updater, case, player=None):
        self.case = case
        self.service = case.startswith("service")
        self.root = tempfile.mkdtemp(prefix="update-run-")
        os.chmod(self.root, 0o755)
        self.inst = os.path.join(self.root, "inst")
        os.makedirs(os.path.join(self.inst, "updater"))
        os.makedirs(os.path.join(self.inst, "data"))
        self.binary = os.path.join(self.inst, "updater", "updater")
        shutil.copy2(updater, self.binary)
        for name, text, mode in (("merrowdeck", "#!/bin/sh\necho old\n", 0o755),
                                 ("Quillane", "#!/bin/sh\n", 0o755), ("Brevetta", "#!/bin/sh\n", 0o755),
                                 ("data/a.txt", "a\n", 0o644), ("data/b.txt", "b\n", 0o640),
                                 ("version", OLD_VERSION + "\n", 0o644)):
            path = os.path.join(self.inst, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        os.symlink("data/b.txt", os.path.join(self.inst, "link"))
        if self.service:
            # The real player, installed and started through our service manager.
            shutil.copy2(player, os.path.join(self.inst, "merrowdeck"))
        self.data = os.path.join(self.root, "data")
        self.appdata = os.path.join(self.data, "Tarnholt", "Merrowdeck")
        self.package = os.path.join(self.root, "package.sh")
        tail = TAILS["restart_term" if case == "restart_kill" else case] % {"root": self.root}
        with open(self.package, "w") as f:
            if case == "not_executable":
                f.write("\x7fELF but not a program\n")
            elif case == "empty_package":
                pass   # 0 bytes, and its MD5 matches the offer
            else:
                f.write(PACKAGE % {"inst": self.inst, "root": self.root, "appdata": self.appdata,
                                   "version": NEW_VERSION, "tail": tail})
        with open(self.package, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest().upper()   # the check ignores letter case
        kind = "updater" if case == "recovery_updater" else "player"
        offer = {"package": "pkg/update_package", "hash": digest, "version": NEW_VERSION, "type": kind}
        if case == "bad_hash":
            offer["hash"] = "0" * 32
        elif case == "bad_offer":
            offer["version"] = "2.0/../../x"
        elif case == "not_found":
            offer["package"] = "pkg/missing"
        scenario = {"media": {"pkg/update_package": {"path": self.package}}, "update": offer}
        self.server = ContentServer(scenario=scenario).start()
        if case == "stalled_download":
            # A few hundred bytes of the package, then silence on an open connection.
            self.server.add_rule(endpoint="/pkg/update_package", serve=True, stall_after=200)
        if self.service:
            # The real player listens there; no stand-in.
            self.player = None
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
        else:
            self.player = PlayerStandIn(self.inst)
            port = self.player.port
        ini = ("[CFG]\nhostname=%s\nbase_uri=/api/\nlisten=127.0.0.1\nport=%d\nlog_level=INFO\n"
               % (self.server.host, port))
        self.port = port
        if case == "hang":
            ini += "install_timeout=3\n"
        if case == "stalled_download":
            ini += "download_stall_timeout=2\n"
        with open(os.path.join(self.inst, "cfg.ini"), "w") as f:
            f.write(ini)
        self.env = self.server.env()
        self.env["PROGRAMDATA"] = self.data
        self.env.pop("TARNHOLT_SERVICE", None)
        self.process = None
        if self.service:
            self.player_cmd("install")
        self.before = snapshot(self.inst)
        # A copy of the tree as it was, for diff to compare the restored one with.
        self.pristine = os.path.join(self.root, "pristine")
        subprocess.run(["cp", "-a", self.inst, self.pristine], check=True)

    def player_cmd(self, mode):
        return subprocess.run([os.path.join(self.inst, "merrowdeck"), "--mode", mode], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)

    def player_pids(self):
        """Live processes running inst/merrowdeck."""
        return live_pids(os.path.join(self.inst, "merrowdeck"))

    def start_updater(self):
        self.process = subprocess.Popen([self.binary, "--mode", "console"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_updater(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            wait_exit(self.process)

    def log(self):
        text = ""
        logs = os.path.join(self.appdata, "logs")
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            if name.startswith("updater_"):
                with open(os.path.join(logs, name), errors="replace") as f:
                    text += f.read()
        return text

    def statuses(self):
        out = []
        for line in self.log().splitlines():
            at = line.find("Set update status ")
            if at >= 0:
                out.append(int(line[at:].split()[3].rstrip(",")))
        return out

    def row(self):
        db = os.path.join(self.appdata, "updater.db")
        if not os.path.exists(db):
            return None
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        try:
            rows = con.execute("SELECT status, version, filename, backuppath FROM updates "
                               "ORDER BY id DESC").fetchall()
        except sqlite3.Error:
            rows = []
        con.close()
        return rows[0] if rows else None

    def wait_status(self, status, timeout=DEADLINE):
        return wait_for(lambda: (self.row() or (0,))[0] == status,
                        lambda: "status %d; log:\n%s" % (status, self.log()), timeout)

    def listing(self, sub):
        path = os.path.join(self.appdata, sub)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def kill_package(self):
        """The package leads a process group of its own; what is left of it goes by that id."""
        try:
            with open(os.path.join(self.root, "package_pid")) as f:
                os.killpg(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def cleanup(self):
        self.stop_updater(signal.SIGKILL)
        if self.service:
            self.player_cmd("stop")
            self.player_cmd("uninstall")
        else:
            self.player.close()
        self.server.stop()
        self.kill_package()
        shutil.rmtree(self.root, ignore_errors=True)


def check_common_start(run):
    # The check carries the player's version from INIT.
    wait_for(lambda: run.listing("updates") and True or run.row(), lambda: "an offer; log:\n" + run.log())
    checks = [r for r in run.server.requests() if r.get("endpoint") == "checkupdate"]
    check(checks, "no checkupdate request")
    check(checks[0]["form"].get("version") == OLD_VERSION, "checkupdate version %r" % checks[0]["form"])
    check(checks[0]["form"].get("updater_version"), "no updater_version")


def print_outcome(run):
    """The tree against the copy made before, and updater.db's rows, for the run's record."""
    diff = subprocess.run(["diff", "-r", "--no-dereference", "-x", "updater", "-x", ".*",
                           run.pristine, run.inst], capture_output=True, text=True)
    print("$ diff -r pristine inst  (exit %d)" % diff.returncode)
    print(diff.stdout, end="")
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(run.appdata, "updater.db"), uri=True)
    try:
        tables = [t for (t,) in con.execute("SELECT name FROM sqlite_master WHERE type='table' "
                                             "AND name NOT LIKE 'sqlite_%' ORDER BY name")]
        for table in tables:
            print("updater.db %s:" % table)
            cursor = con.execute("SELECT * FROM `%s`" % table)
            print("  " + " | ".join(d[0] for d in cursor.description))
            for row in cursor.fetchall():
                print("  " + " | ".join(str(v) for v in row))
    finally:
        con.close()


def check_tree_restored(run):
    after = snapshot(run.inst)
    check(after == run.before, "tree differs after rollback:\n%s" % "\n".join(
        "%s: %s -> %s" % (k, run.before.get(k), after.get(k))
        for k in sorted(set(after) | set(run.before)) if after.get(k) != run.before.get(k)))
    diff = subprocess.run(["diff", "-r", "--no-dereference", "-x", "updater", "-x", ".*",
                           run.pristine, run.inst], capture_output=True, text=True)
    check(diff.returncode == 0, diff.stdout)
    with open(os.path.join(run.inst, "updater", "marker")) as f:
        check(f.read() == "touched\n", "updater/ was restored")


def case_success(run):
    run.start_updater()
    check_common_start(run)
    run.wait_status(8)
    check(run.statuses() == [2, 4, 8], "statuses %r" % run.statuses())
    ready = run.player.messages("UPDATE_READY")
    check(ready and ready[0] == {"cmd": "UPDATE_READY", "ready": True, "version": NEW_VERSION}, repr(ready))
    stops = run.player.messages("STOP_FOR_UPDATE")
    check(len(stops) == 1 and stops[0]["notifier_file"] == os.path.join(run.inst, "Brevetta")
          and stops[0]["start_notifier"] is True, repr(stops))
    check("did not confirm STOP_FOR_UPDATE" not in run.log(), "the 10 s fallback was used")
    with open(os.path.join(run.root, "package_args")) as f:
        args = f.read().splitlines()
    package = os.path.join(run.appdata, "updates", "update_" + NEW_VERSION)
    check(args == [package, "/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES",
                   "/LOG=" + os.path.join(run.appdata, "logs", "update_%s.log" % NEW_VERSION)], repr(args))
    with open(os.path.join(run.appdata, "logs", "update_%s.log" % NEW_VERSION)) as f:
        check("installing" in f.read(), "installer log")
    def reports():
        return [m["status"] for m in run.player.messages("REPORT_UPDATE_STATUS")]
    # The player closes after STOPPED_FOR_UPDATE (it is being replaced); SUCCESS reaches the new one.
    # The report is sent after SUCCESS is stored, so on a busy machine it may still be on its way.
    wait_for(lambda: "SUCCESS" in reports(), lambda: "the SUCCESS report: %r" % reports())
    # STARTED went out as the old player left; it is kept and reaches the new one.
    check(reports() == ["AVAILABLE", "STARTED", "SUCCESS"], repr(reports()))
    # The player has answered what it read: after one more reconnection nothing is sent again,
    # neither the outcome nor the news of the package.
    wait_for(lambda: run.player.messages("GET_CONFIGS").count({"cmd": "GET_CONFIGS", "group": "update"}) == 2,
             lambda: "the requests behind the reports: %r" % run.player.messages("GET_CONFIGS"))
    before = run.player.connections
    run.player.drop()
    def handled_init():
        with run.player.lock:
            return any(n > before and m.get("cmd") == "GET_CONFIGS" for n, m in run.player.received)
    wait_for(handled_init, lambda: "the updater back on a new connection; log:\n" + run.log())
    time.sleep(1)
    check(reports() == ["AVAILABLE", "STARTED", "SUCCESS"], "sent again: %r" % reports())
    check(run.listing("updates") == [], "updates/ %r" % run.listing("updates"))
    # The backup goes right after SUCCESS is stored.
    wait_for(lambda: run.listing("backup") == [],
             lambda: "backup/ to be emptied: %r; log:\n%s" % (run.listing("backup"), run.log()))
    log = run.log()
    check("Update package successfully downloaded" in log and "Update verified, version = " + NEW_VERSION in log,
          log)
    # The backup lay under backup/<unix seconds> while the package ran (and is gone now).
    check("Can't create backup" not in log, log)
    row = run.row()
    check(row[0] == 8 and row[1] == NEW_VERSION, repr(row))
    with open(os.path.join(run.inst, "merrowdeck")) as f:
        check(f.read() == "new program\n", "the package's change is kept")
    with open(os.path.join(run.root, "backup_during")) as f:
        during = f.read().split()
    check(len(during) == 1 and during[0].isdigit() and abs(int(during[0]) - time.time()) < 120, repr(during))


def case_bad_input(run):
    """Nothing of a bad offer or package runs, nothing is backed up, the tree stays as it is."""
    run.start_updater()
    if run.case == "bad_offer":
        wait_for(lambda: "Wrong 'checkupdate' response" in run.log(), lambda: "the refusal; log:\n" + run.log())
        time.sleep(1)
        check(run.row() is None, "an invalid offer was stored: %r" % (run.row(),))
    elif run.case in ("not_executable", "empty_package"):
        run.wait_status(32)
        log = run.log()
        check("Update package is not a runnable program" in log, log)
        check(run.statuses() == [32], "statuses %r; log:\n%s" % (run.statuses(), log))
        # Refused before the backup and the hand-over: no backup was recorded, the player was
        # never asked to stop (so no notifier came up), nothing was started.
        check("Start update: " not in log and "Can't start updater process" not in log, log)
        check(run.row()[3] == "", "a backup was made: %r" % (run.row(),))
        check(run.player.messages("STOP_FOR_UPDATE") == [], repr(run.player.messages("STOP_FOR_UPDATE")))
        print_outcome(run)
    elif run.case == "stalled_download":
        wait_for(lambda: "Update download stalled: less than 1024 bytes/s for 2 s" in run.log(), "the stalled download to end; log:\n" + run.log())
        wait_for(lambda: run.listing("updates") == [], lambda: "the partial file to go: %r" % run.listing("updates"))
        check(run.row()[0] == 1 and not run.row()[2], "row %r" % (run.row(),))
        requests = [r for r in run.server.requests() if r.get("path") == "/pkg/update_package"]
        check(len(requests) == 1, "package requests %r" % requests)
        print_outcome(run)
    else:
        text = "Wrong hash " if run.case == "bad_hash" else "Update download failed, HTTP status 404"
        wait_for(lambda: text in run.log(), lambda: text + "; log:\n" + run.log())
        time.sleep(1)
        check(run.row()[0] == 1 and not run.row()[2], "row %r" % (run.row(),))
        check(not run.player.messages("UPDATE_READY") or
              not any(m["ready"] for m in run.player.messages("UPDATE_READY")), "offered a bad package")
    check(run.listing("updates") == [], "updates/ %r" % run.listing("updates"))
    check(run.listing("backup") == [], "backup/ %r" % run.listing("backup"))
    check(not os.path.exists(os.path.join(run.root, "package_args")), "the package ran")
    check(snapshot(run.inst) == run.before, "the tree changed")
    check(run.process.poll() is None, "the updater ended")


def case_rollback(run, timeout):
    run.start_updater()
    check_common_start(run)
    run.wait_status(32, timeout)
    check(run.statuses() == [2, 16, 32], "statuses %r; log:\n%s" % (run.statuses(), run.log()))
    reports = [m["status"] for m in run.player.messages("REPORT_UPDATE_STATUS")]
    check(reports[:1] == ["AVAILABLE"], repr(reports))
    # The outcome came while the player was away: it reaches the player that comes back.
    def outcome():
        with run.player.lock:
            return [(n, m["status"]) for n, m in run.player.received if m.get("cmd") == "REPORT_UPDATE_STATUS"
                    and m["status"] in ("ERROR", "FAILED")]
    wait_for(lambda: any(status == "FAILED" for _, status in outcome()), lambda: "the FAILED report: %r" % outcome())
    check(outcome()[-1][1] == "FAILED" and outcome()[-1][0] > 1, repr(outcome()))
    check_tree_restored(run)
    check(run.listing("updates") == [], "updates/ %r" % run.listing("updates"))
    wait_for(lambda: run.listing("backup") == [],
             lambda: "backup/ to be emptied: %r; log:\n%s" % (run.listing("backup"), run.log()))
    check("Start rollback: " in run.log(), "no rollback line")
    # The player answers INIT again: the updater came back to it (the FAILED report above went
    # out on that later connection).
    check(len(run.player.messages("INIT")) >= 2, repr(run.player.messages("INIT")))
    check(run.player.inits_sent[-1] == OLD_VERSION, repr(run.player.inits_sent))


def case_hang(run):
    case_rollback(run, 60)
    check("Installation timed out, file: " in run.log(), "no time-out line")
    with open(os.path.join(run.root, "child_pid")) as f:
        child = int(f.read())
    check(not pid_alive(child), "the package's child survived")


def case_recovery(run):
    run.start_updater()
    check_common_start(run)
    wait_for(lambda: os.path.exists(os.path.join(run.root, "package_ran")), "the package to run")
    run.wait_status(2)
    run.stop_updater(signal.SIGKILL)
    # The package's group outlives the updater; it is left to hang, and the row decides.
    run.kill_package()
    run.start_updater()
    if run.case == "recovery_updater":
        run.wait_status(8)
        check(run.statuses()[-2:] == [4, 8], "statuses %r" % run.statuses())
    else:
        run.wait_status(32)
        check(run.statuses()[-2:] == [16, 32], "statuses %r" % run.statuses())
        check_tree_restored(run)


class Monitor:
    """A monitor client of the real player, recording every message it gets."""

    def __init__(self, port):
        self.peer = wait_for(lambda: connect(port), "the player's control port")
        # A player that has just been (re)started under a loaded machine may take a while.
        first = self.peer.message(timeout=DEADLINE)
        check(first is not None, "the player sent no INIT")
        self.init = json.loads(first)
        self.peer.send(frame({"cmd": "INIT", "client": "monitor"}))
        self.peer.send(frame({"cmd": "SUBSCRIBE", "target": "journal"}))
        self.lock = threading.Lock()
        self.received = []
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while not self.peer.closed:
            raw = self.peer.message(timeout=0.5)
            if raw is None:
                continue
            try:
                message = json.loads(raw)
            except ValueError:
                continue
            with self.lock:
                self.received.append(message)
            if message.get("cmd") == "UPDATE_READY" and message.get("ready"):
                self.peer.send(frame({"cmd": "INSTALL_UPDATE"}))
            elif message.get("cmd") == "STOP_FOR_UPDATE":
                # The operator's program leaves for the update, as Quillane does.
                self.peer.close()
                return

    def messages(self, cmd):
        with self.lock:
            return [m for m in self.received if m.get("cmd") == cmd]


def connect(port):
    try:
        return Peer(port)
    except OSError:
        return None


def case_service_failure(run):
    """The real player as a service: the failed package is rolled back between a stop and a start
    of the player's service through the service manager, and the player answers INIT again."""
    pids = wait_for(run.player_pids, "the player service")
    monitor = Monitor(run.port)
    version = monitor.init.get("version")
    check(version, "INIT without a version: %r" % monitor.init)
    run.start_updater()
    run.wait_status(32)
    check(run.statuses() == [2, 16, 32], "statuses %r; log:\n%s" % (run.statuses(), run.log()))
    checks = [r for r in run.server.requests() if r.get("endpoint") == "checkupdate"]
    check(checks and checks[0]["form"].get("version") == version, "checkupdate %r" % checks[:1])
    ready = monitor.messages("UPDATE_READY")
    check(ready and ready[0].get("ready") is True and ready[0].get("version") == NEW_VERSION, repr(ready))
    stops = monitor.messages("STOP_FOR_UPDATE")
    check(stops and stops[0].get("notifier_file") == os.path.join(run.inst, "Brevetta"), repr(stops))
    journal = json.dumps(monitor.messages("ADD_JOURNAL_RECORDS"))
    check("UPDATE_AVAILABLE" in journal, "the player did not journal the offer: " + journal)
    # The service start follows the stored FAILED and waits for the player to run.
    wait_for(lambda: "Service started successfully." in run.log() or "Service not started" in run.log(),
             lambda: "the player service's start; log:\n" + run.log())
    log = run.log()
    check("did not confirm STOP_FOR_UPDATE" not in log, "the 10 s fallback was used")
    for text in ("Service stopped successfully.", "Service started successfully."):
        check(text in log, "%r missing from the updater's log:\n%s" % (text, log))
    check(log.index("Service stopped successfully.") < log.index("Set update status 32")
          < log.index("Service started successfully."), log)
    check_tree_restored(run)
    after = wait_for(run.player_pids, "the restarted player")
    check(set(after).isdisjoint(pids), "the player service was not restarted: %r %r" % (pids, after))
    again = Monitor(run.port)
    check(again.init.get("cmd") == "INIT" and again.init.get("version") == version, repr(again.init))
    # The outcome was reported while the player was stopped; the restarted player gets it and
    # journals it.
    wait_for(lambda: "UPDATE_ERROR" in json.dumps(again.messages("ADD_JOURNAL_RECORDS")), lambda: "UPDATE_ERROR in the journal: %s; log:\n%s"
             % (json.dumps(again.messages("ADD_JOURNAL_RECORDS")), run.log()))


def package_group_members(run):
    """Live processes of the package's process group."""
    with open(os.path.join(run.root, "package_pid")) as f:
        group = int(f.read())
    members = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] not in ("Z", "X"):
            members.append(int(d))
    return members


def progress(run):
    try:
        with open(os.path.join(run.root, "package_progress")) as f:
            return int(f.read() or 0)
    except (OSError, ValueError):
        return 0


def case_restart_during_install(run, sig):
    """The updater goes (SIGTERM or SIGKILL) while its package runs and keeps writing; the new
    updater ends the package before it restores the backup, so nothing is written over the
    restored installation."""
    run.start_updater()
    check_common_start(run)
    run.wait_status(2)
    wait_for(lambda: progress(run) > 0, "the package to write")
    run.stop_updater(sig)
    # The package outlives the updater and is still writing when the new one starts.
    seen = progress(run)
    wait_for(lambda: progress(run) > seen, "the package to write on after the updater went")
    check(package_group_members(run), "the package's group is gone")
    run.start_updater()
    run.wait_status(32)
    check(run.statuses() == [2, 16, 32], "statuses %r; log:\n%s" % (run.statuses(), run.log()))
    # Nothing of the package is left to write over the restored files.
    check(package_group_members(run) == [], "the package still runs: %r; log:\n%s"
          % (package_group_members(run), run.log()))
    check("still runs" in run.log(), run.log())
    wait_for(lambda: run.listing("backup") == [], lambda: "backup/ to be emptied: %r; log:\n%s" % (run.listing("backup"), run.log()))
    check_tree_restored(run)
    print_outcome(run)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--player", help="the player program, for the service cases")
    parser.add_argument("--case", required=True, choices=sorted(TAILS))
    args = parser.parse_args()
    # The player service is detached by the service manager; this process reaps it.
    become_subreaper()
    run = Run(args.updater, args.case, args.player)
    try:
        if args.case == "success":
            case_success(run)
        elif args.case == "failure":
            case_rollback(run, 60)
        elif args.case == "hang":
            case_hang(run)
        elif args.case.startswith("recovery"):
            case_recovery(run)
        elif args.case == "restart_term":
            case_restart_during_install(run, signal.SIGTERM)
        elif args.case == "restart_kill":
            case_restart_during_install(run, signal.SIGKILL)
        elif args.case == "service_failure":
            case_service_failure(run)
        else:
            case_bad_input(run)
    finally:
        run.cleanup()
    print("OK", args.case)


if __name__ == "__main__":
    main()
