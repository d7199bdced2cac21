"""How a running service waits: its main thread's epoll and poll calls over a few seconds, read with
strace. Used by side_by_side_mpd.py after its CPU window.

trace(pid, seconds) returns a dict:
    waits        epoll_wait calls of the main thread
    zero_waits   of them, with a time-out of 0 (a pass that did not sleep)
    epoll_ctl    registrations changed (any thread)
    polls        poll/ppoll calls (any thread)
or None when strace is missing or may not attach.
"""
import re
import shutil
import subprocess
import tempfile



def trace(pid, seconds):
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(prefix="loop-strace-", suffix=".txt") as out:
        try:
            subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-f", "-q", "-o", out.name,
                            "-e", "trace=epoll_wait,epoll_pwait,epoll_ctl,poll,ppoll", "-p", str(pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        except OSError:
            return None
        with open(out.name, errors="replace") as f:
            lines = f.readlines()
    counts = {"waits": 0, "zero_waits": 0, "epoll_ctl": 0, "polls": 0}
    for line in lines:
        # "-o" with "-f" prefixes each line with the thread id.
        m = re.match(r"^(\d+)\s+(epoll_wait|epoll_pwait|epoll_ctl|poll|ppoll)\((.*)", line)
        if not m:
            continue
        tid, call, rest = int(m.group(1)), m.group(2), m.group(3)
        if "resumed>" in rest and "<unfinished" not in rest:
            continue
        if call in ("epoll_wait", "epoll_pwait"):
            if tid != pid:
                continue
            counts["waits"] += 1
            args = rest.split(",")
            if len(args) >= 4 and args[3].strip().split(")")[0].strip() == "0":
                counts["zero_waits"] += 1
        elif call == "epoll_ctl":
            counts["epoll_ctl"] += 1
        else:
            counts["polls"] += 1
    return counts


def describe(counts, seconds):
    if counts is None:
        return "not measured (strace missing or not allowed to attach)"
    return ("%d waits (%d with time-out 0), %d epoll_ctl, %d poll in %d s"
            % (counts["waits"], counts["zero_waits"], counts["epoll_ctl"], counts["polls"], seconds))
