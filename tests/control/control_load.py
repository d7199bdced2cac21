"""Load on the real service: 1000 clients plus a 1001st, a client that stops reading while
another keeps getting its messages at once, and peers that reset.

usage: control_load.py <Merrowdeck binary> <tests/support dir>
"""
import json
import resource
import sys
import time

sys.path.insert(0, sys.argv[2])
from mdservice import Peer, check, frame, run_scenario  # noqa: E402
from waiting import turns, wait_for  # noqa: E402


def scenario(svc):

    # 1000 clients: each gets its INIT.
    peers = [Peer(svc.port) for _ in range(1000)]
    for p in peers:
        p.init("monitor")
    # The 1001st is accepted and closed at once, without INIT.
    extra = Peer(svc.port)
    check(extra.is_closed() and extra.buf == b"", "1001st client was served")
    check(svc.wait_log("Client connection refused: maximum clients connected"), "no refusal logged")
    def served(kind):
        """A newcomer the service serves. It sees a client's close on one of its next
        dispatches; until then a newcomer to a full house is still turned away, so try for a while."""
        def attempt():
            peer = Peer(svc.port)
            first = peer.message(timeout=2)
            if first is not None:
                peer.send(frame({"cmd": "INIT", "client": kind}))
                return peer, json.loads(first)
            peer.close()
            return None
        return wait_for(attempt, "an INIT once a slot was free")

    # One leaves: the next is served again.
    peers.pop().close()
    peers.append(served("monitor")[0])
    for p in peers:
        p.close()

    # A client that stops reading. The updater's UPDATE_READY goes to every console, rebuilt
    # from its known members; many of them make real traffic.
    updater, _ = served("updater")
    check([json.loads(m)["cmd"] for m in updater.messages()] == ["SET_PARAMS", "SET_PLAYBACK"],
          "updater: SET_PARAMS and SET_PLAYBACK at INIT")
    fast = Peer(svc.port)
    fast.init("monitor")
    slow = Peer(svc.port, rcvbuf=4096)
    slow.init("monitor")
    time.sleep(0.2)
    pad = "p" * (256 * 1024)
    worst = 0.0
    for i in range(64):
        version = str(i).rjust(64, "0")
        msg = frame({"cmd": "UPDATE_READY", "ready": True, "version": version, "pad": pad})
        t0 = time.time()
        updater.send(msg)
        got = fast.message()
        worst = max(worst, time.time() - t0)
        check(got is not None and json.loads(got) == {"cmd": "UPDATE_READY", "ready": True, "version": version},
              "fast client: message %d not whole" % i)
    print("fast client's slowest message: %.3f s" % worst)
    # Then 100,000 more, about 10 MB for each console: more than a client may have queued.
    # They go in batches, each read whole by the fast client before the next is sent.
    count, batch = 100000, 1000
    received = 0
    budget = turns(120)   # one deadline for all the batches
    for start in range(0, count, batch):
        updater.send(b"".join(frame({"cmd": "UPDATE_READY", "ready": True, "version": str(i).rjust(64, "0")})
                              for i in range(start, start + batch)))
        for _ in budget:
            if received >= start + batch or fast.closed:
                break
            if fast._read(5):
                received += fast.buf.count(b"\0")
                fast.buf = fast.buf[fast.buf.rfind(b"\0") + 1:]
    check(received == count, "fast client got %d of %d messages" % (received, count))
    # About 10 MB were due to the slow client: its queue overflowed and it was dropped.
    for _ in turns():
        if slow.closed:
            break
        slow._read(0.5)
        slow.buf = b""
    check(slow.closed, "slow reader not dropped")
    check(svc.wait_log("does not read its messages"), "no log line for the slow reader")

    # Peers that reset: in the middle of a message, and while messages are sent to them.
    half = Peer(svc.port)
    half.message()
    half.send(b'{"cmd":"INIT","cli')
    half.reset()
    # (no INIT answer: within the update window a console's INIT would be turned away)
    victim = Peer(svc.port, rcvbuf=4096)
    victim.message()
    time.sleep(0.1)
    updater.send(frame({"cmd": "STOP_FOR_UPDATE", "pad": pad}))
    victim.reset()
    updater.send(frame({"cmd": "STOP_FOR_UPDATE", "pad": pad}))
    for who, peer in (("updater", updater), ("fast client", fast)):
        got = [peer.message() for _ in range(2)]
        check(None not in got and peer.messages(quiet=0.3) == [], "%s lost messages" % who)

    check(svc.alive(), "service died")
    late = Peer(svc.port)
    check(late.message() is not None, "no INIT at the end")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2200 if hard == resource.RLIM_INFINITY else min(hard, 2200)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    run_scenario(sys.argv[1], scenario)


if __name__ == "__main__":
    main()
