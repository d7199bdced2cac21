"""The control protocol against the real service: a table of (messages sent -> replies ->
connection open or closed), then what the service shows afterwards (still serving, loopback
only, no message bodies in its log, an immediate re-listen after a restart, bind choices).

usage: control_protocol.py <Merrowdeck binary> <tests/support dir>
"""
import json
import sys

sys.path.insert(0, sys.argv[2])
from mdservice import Peer, check, frame, run_scenario  # noqa: E402
from waiting import DEADLINE, turns  # noqa: E402

MIB = 1 << 20
INIT = frame({"cmd": "INIT", "client": "monitor"})
SECRET = "pw-7f3a9c-never-logged"

# name, bytes sent (one send each), expected replies, stays open
CASES = [
    ("INIT answered", [INIT], [], True),
    ("unknown cmd after INIT", [INIT, frame({"cmd": "NO_SUCH_COMMAND"})], [], True),
    ("INIT and unknown cmd in one send", [INIT + frame({"cmd": "NO_SUCH_COMMAND"})], [], True),
    ("INIT split over three sends, then a command",
     [INIT[:5], INIT[5:17], INIT[17:], frame({"cmd": "SET_VOLUME", "volume": 50})], [], True),
    ("empty message after INIT", [INIT, b"\0"], [], True),
    ("invalid JSON after INIT", [INIT, frame("{\"cmd\":"), frame("garbage")], [], True),
    ("non-objects after INIT", [INIT, frame("[1,2]"), frame("5"), frame("\"INIT\"")], [], True),
    ("1 MiB of [ after INIT", [INIT, b"[" * MIB + b"\0"], [], True),
    ("hand-over commands from a monitor are ignored",
     [INIT, frame({"cmd": "STOP_FOR_UPDATE"}), frame({"cmd": "UPDATE_READY", "ready": True, "version": "9"})],
     [], True),
    # Without "encryption" the login cannot start: answered at once, password never logged.
    ("password after INIT", [INIT, frame({"cmd": "ADMIN_LOGIN", "login": "a", "password": SECRET})],
     ["ADMIN_LOGIN_RESULT"], True),
    ("garbage, then a command before INIT", [b"garbage\0" + frame({"cmd": "GET_PLAYLIST"})], [], False),
    ("unknown cmd before INIT", [frame({"cmd": "NO_SUCH_COMMAND"})], [], False),
    ("missing cmd before INIT", [frame({"client": "monitor"})], [], False),
    ("command before INIT", [frame({"cmd": "SET_VOLUME", "volume": 0})], [], False),
    ("password before INIT", [frame({"cmd": "ADMIN_LOGIN", "password": SECRET})], [], False),
    ("more than 1 MiB without NUL", [INIT, b"x" * (MIB + 100)], [], False),
]

# Text that is not a JSON object is no command: before INIT it is ignored like after it, and the
# INIT that follows opens the session (its GET_PLAYLIST is answered).
NOT_OBJECTS = [
    ("a JSON array", frame("[1,2]")),
    ("a number", frame("5")),
    ("a string", frame('"INIT"')),
    ("null", frame("null")),
    ("garbage", frame("garbage{\"cmd\":\"SET_VOLUME\"}")),
    ("bytes that are not UTF-8", b"\xff\xfe\x80\xc3(\0"),
    ("an empty message", b"\0"),
    ("200000 levels of [", b"[" * 200000 + b"\0"),
]
GET_PLAYLIST = frame({"cmd": "GET_PLAYLIST"})
CASES += [("%s before INIT" % name, [data, INIT, GET_PLAYLIST], ["SET_PLAYLIST"], True) for name, data in NOT_OBJECTS]
CASES.append(("every kind of non-object and INIT in one send",
              [b"".join(data for _, data in NOT_OBJECTS) + INIT + GET_PLAYLIST], ["SET_PLAYLIST"], True))


def run_table(svc):
    for name, sends, replies, stays_open in CASES:
        peer = Peer(svc.port)
        first = peer.message()
        check(first is not None, "%s: no INIT" % name)
        init = json.loads(first)
        check(init["cmd"] == "INIT" and set(init) == {"cmd", "version", "instances", "cur_instance"},
              "%s: INIT %r" % (name, init))
        for data in sends:
            try:
                peer.send(data)
            except (BrokenPipeError, ConnectionResetError):
                break
        got = [json.loads(m)["cmd"] for m in peer.messages(quiet=0.3, count=len(replies))]
        check(got == replies, "%s: replies %r" % (name, got))
        closed = peer.is_closed(timeout=0.3 if stays_open else DEADLINE)
        check(closed != stays_open, "%s: connection %s" % (name, "closed" if closed else "open"))
        peer.close()
        print("ok: %s" % name)


def scenario(svc):
    # Loopback only by default.
    check(svc.listening_addresses() == ["127.0.0.1:%d" % svc.port], svc.listening_addresses())

    # The first bytes are INIT with exactly one NUL.
    peer = Peer(svc.port)
    raw = b""
    for left in turns():
        if raw.count(b"\0") >= 1:
            break
        peer.sock.settimeout(left)
        raw += peer.sock.recv(65536)
    peer.sock.settimeout(0.3)
    try:
        raw += peer.sock.recv(65536)
    except OSError:
        pass
    check(raw.endswith(b"}\0") and raw.count(b"\0") == 1, "INIT framing %r" % raw)
    init = json.loads(raw[:-1])
    check(init["version"].count(".") == 3 and init["cur_instance"] == "1", init)
    check(isinstance(init["instances"], list) and init["instances"][0]["id"] == "1", init)
    peer.close()

    run_table(svc)

    # Still serving after all of it.
    check(svc.alive(), "service died")
    peer = Peer(svc.port)
    check(peer.init()["cmd"] == "INIT", "no INIT after the table")
    peer.close()
    log = svc.log()
    check("[WARNING] Disconnect client, received command without initialization." in log, log[-2000:])
    check("message too long" in log, "no 'message too long' line")
    check(SECRET not in log, "a message body reached the log")

    # A restart listens again at once, although closed connections are in TIME_WAIT.
    check(svc.stop() == 0, "exit code")
    svc.start()
    check(Peer(svc.port).message() is not None, "no INIT after restart")
    check("failed" not in svc.log().split("Merrowdeck service started.")[-1], "listen failed after restart")
    svc.stop()

    # Bind choices: "*" is honoured with a warning; an unparsable address is an error.
    svc.write_ini("listen=*\n")
    svc.start()
    check(svc.listening_addresses() == ["0.0.0.0:%d" % svc.port], svc.listening_addresses())
    check("[WARNING] Control server listens on every interface" in svc.log(), "no warning for *")
    svc.stop()
    svc.write_ini("listen=localhost-ish\n")
    svc.start(wait_listening=False)
    svc.wait_log("is not an IPv4 address")
    check("[ERROR] Cannot listen: bind address \"localhost-ish\" is not an IPv4 address" in svc.log(),
          "no error for a bad address")
    check(svc.listening_addresses() == [] and svc.alive(), "bad address: listening or dead")


def main():
    run_scenario(sys.argv[1], scenario)


if __name__ == "__main__":
    main()
