"""Clients that never read against the real service: 100 of them send INIT, then ask
GET_CONFIGS "all" without pause and never read a reply. The service's memory stays under the
budget for queued output plus a margin, each of them is dropped with the "does not read its
messages" line, a client that reads is served all along, and the memory comes back once they
are gone.

usage: control_unread.py <Merrowdeck binary> <tests/support dir>
Under a sanitizer (MD_SANITIZED=1 in the environment) the allocator keeps freed memory in its
own quarantine, so the resident size says nothing: it is printed, not checked.
"""
import errno
import os
import sys

sys.path.insert(0, sys.argv[2])
from mdservice import Peer, check, frame, run_scenario, wait_message  # noqa: E402
from waiting import turns_while_moving, wait_for  # noqa: E402

MIB = 1 << 20
CLIENTS = 100
# What the service queues for all clients together at most.
OUTPUT_BUDGET = 64 * MIB
# The rest of the service's memory moves too: replies being built, the heap's own slack.
MARGIN = 32 * MIB
# Once they are gone, the memory is back within this of where it started.
AFTER_MARGIN = 16 * MIB
ASK = frame({"cmd": "GET_CONFIGS", "group": "all"})
# Requests a never-reader keeps ready to send: the service, not the peer, sets the pace.
BATCH = ASK * 256
SANITIZED = os.environ.get("MD_SANITIZED") == "1"


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def cpu_time(pid):
    """The processor time the process has used, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class NeverReader:
    """INIT answered, then requests as fast as the service takes them; nothing is ever read
    after the INIT. Its sends fail once the service has dropped it."""

    def __init__(self, port):
        self.peer = Peer(port)
        self.peer.init("monitor")
        self.peer.sock.setblocking(False)
        self.out = BATCH
        self.taken = 0
        self.dropped = False

    def push(self):
        try:
            n = self.peer.sock.send(self.out)
        except BlockingIOError:
            return
        except OSError as e:
            check(e.errno in (errno.EPIPE, errno.ECONNRESET), "never-reader: %r" % e)
            self.dropped = True
            return
        self.taken += n
        self.out = self.out[n:] or BATCH


def scenario(svc):
    pid = svc.proc.pid
    good = Peer(svc.port)
    good.init("monitor")

    def round_trip():
        good.send(ASK)
        # The reply comes once the service has worked through what the never-readers asked
        # before, which a loaded machine makes slow: the reader waits for as long as the service
        # is at work (its processor time goes on), not for a fixed time.
        reply = None
        for _ in turns_while_moving(lambda: cpu_time(pid)):
            reply, _ = wait_message(good, "SET_CONFIGS", timeout=1.0)
            if reply is not None or good.closed:
                break
        check(reply is not None and reply.get("group") == "all", "the reading client was not served")

    round_trip()
    before = rss(pid)

    never = [NeverReader(svc.port) for _ in range(CLIENTS)]
    peak = before
    served = 0
    # As long as the service takes their requests or drops one of them, it is on its way: a
    # loaded machine only makes that slower.
    for _ in turns_while_moving(lambda: (sum(c.taken for c in never), sum(c.dropped for c in never))):
        left = [c for c in never if not c.dropped]
        if not left:
            break
        for c in left:
            c.push()
        peak = max(peak, rss(pid))
        round_trip()
        served += 1
    during_end = rss(pid)
    check(all(c.dropped for c in never), "%d never-readers still connected" % sum(not c.dropped for c in never))
    drops = svc.log().count("does not read its messages")
    check(drops == CLIENTS, "%d drops logged for %d never-readers" % (drops, CLIENTS))

    # The reader is still served, and the memory the queues took comes back.
    round_trip()
    if not SANITIZED:
        check(peak <= before + OUTPUT_BUDGET + MARGIN,
              "resident size rose from %.1f to %.1f MiB" % (before / MIB, peak / MIB))
        def back_down():
            now = rss(pid)
            return now if now <= before + AFTER_MARGIN else None
        after = wait_for(back_down, lambda: "the resident size (%.1f MiB) back near %.1f MiB"
                         % (rss(pid) / MIB, before / MIB))
    else:
        after = rss(pid)
    print("service RSS: before %.1f MiB, peak %.1f MiB, at the last drop %.1f MiB, after %.1f MiB; "
          "%d round trips of the reading client meanwhile"
          % (before / MIB, peak / MIB, during_end / MIB, after / MIB, served))
    for c in never:
        c.peer.close()
    check(svc.alive(), "service died")


def main():
    run_scenario(sys.argv[1], scenario)


if __name__ == "__main__":
    main()
