"""The output budget of the control server against the real service: eight clients that never
read hold nearly all of the budget for queued output, and then a console that reads asks for a
large location tree (about 7 MB). The console is served whole and stays connected; one of the
never-readers, the client holding the most, is dropped to make room, and the others stay.

Each never-reader logs in as the administrator, asks GET_LOCATIONS once (a tree of about
7.4 MiB, scripted at the fake HTTPS content server) and then GET_CONFIGS "all" until it holds its
share. What the service holds for it is what it was sent less what the kernel holds on the way
(the service socket's send queue, which `ss` shows, and the never-reader's own receive queue),
looked at once the service has answered every request: the reading console's round trips mark
that point.

usage: control_budget.py <Merrowdeck binary> <tests/support dir>
"""
import fcntl
import json
import os
import re
import struct
import subprocess
import sys
import termios

sys.path.insert(0, sys.argv[2])
from content_server_harness import ContentServer  # noqa: E402
from mdservice import Peer, Service, check, frame, parse, wait_message  # noqa: E402
from waiting import turns, wait_for  # noqa: E402

MIB = 1 << 20
# What the service queues for all clients together, and for one, at most.
OUTPUT_BUDGET = 64 * MIB
OUTPUT_LIMIT = 8 * MIB
NEVER_READERS = 8
# Together they hold the budget less this: the console's tree does not fit beside them, whatever
# part of it the kernel takes at once, while the small pushes of the test do.
ROOM = MIB
ADMIN = {"login": "admin@example.test", "password": "adm1n pass", "identity": "admin-identity",
         "token": "Tok3n-for-tests.0123456789abcdefghijKLMNOP"}
ASK = frame({"cmd": "GET_CONFIGS", "group": "all"})


def location_tree(size):
    """A tree of regions of shops with long names, of about `size` bytes as JSON."""
    regions = []
    shop = 0
    length = 0
    while length < size:
        children = []
        for _ in range(1000):
            shop += 1
            children.append({"name": "Shop %06d, Long Market Street %d, Old Harbour District, "
                                     "next to the Fish Market" % (shop, shop), "id": shop})
        regions.append({"name": "Region %d" % len(regions), "fid": len(regions) + 1, "children": children})
        length += len(json.dumps(regions[-1])) + 2
    return regions


def queued_in(sock, request):
    """Bytes in a socket's send queue (request TIOCOUTQ) or receive queue (FIONREAD)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), request, b"\0" * 4))[0]


def service_queues(port):
    """{peer port: (receive queue, send queue)} of the service's established control connections."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "sport = :%d" % port],
                         capture_output=True, text=True).stdout
    queues = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            queues[int(fields[3].rsplit(":", 1)[1])] = (int(fields[0]), int(fields[1]))
    return queues


def answer(peer, cmd):
    """The raw text of the next `cmd` message and its size with the NUL."""
    for left in turns():
        raw = peer.message(timeout=left)
        check(raw is not None, "no %s" % cmd)
        if parse(raw).get("cmd") == cmd:
            return raw, len(raw) + 1
    raise AssertionError("no %s" % cmd)


def admin_login(peer):
    peer.send(frame(dict(ADMIN, cmd="ADMIN_LOGIN", encryption="")))
    reply, seen = wait_message(peer, "ADMIN_LOGIN_RESULT")
    check(reply is not None and reply.get("code") == "OK", "administrator login: %s" % seen)


class NeverReader:
    def __init__(self, port):
        self.peer = Peer(port, rcvbuf=4096)
        self.peer.init("monitor")
        admin_login(self.peer)
        self.port = self.peer.sock.getsockname()[1]
        self.sent = 0   # what the service has sent it (what came before the tree is measured)

    def on_the_way(self, queues):
        """What the service has sent it that the kernel holds, and what it has read."""
        return queues[self.port][1] + queued_in(self.peer.sock, termios.FIONREAD) + len(self.peer.buf)


def scenario(svc, content, tree):
    # A console that reads everything it gets, with a receive buffer of its own size: the kernel
    # takes at most that and the service socket's send buffer of the tree at once; the rest waits
    # in the service's queue for it.
    console = Peer(svc.port, rcvbuf=65536)
    console.init("monitor")
    admin_login(console)

    def round_trip():
        console.send(ASK)
        return answer(console, "SET_CONFIGS")[1]

    # The size of each reply as the never-readers get it: the console gets them first.
    size = round_trip()
    content.add_rule(endpoint="get_locations", json={"result": "OK", "root": location_tree(int(7.4 * MIB))},
                     times=1 + NEVER_READERS)
    console.send(frame({"cmd": "GET_LOCATIONS"}))
    _, tree_size = answer(console, "SET_LOCATIONS")
    hogs = [NeverReader(svc.port) for _ in range(NEVER_READERS)]

    def settle():
        """Every request sent has been answered: the service has read them all (none waits in
        either socket), and the console's request sent after that is answered in a later pass
        than the one that read them."""
        def all_read():
            queues = service_queues(svc.port)
            return all(queued_in(hog.peer.sock, termios.TIOCOUTQ) == 0 and queues[hog.port][0] == 0 for hog in hogs)
        wait_for(all_read, lambda: "the service to read every request: %s" % service_queues(svc.port))
        round_trip()
        return service_queues(svc.port)

    queues = settle()
    for hog in hogs:
        hog.sent = hog.on_the_way(queues)
    # The trees: each is queued in the pass that sends it, and the socket takes some of it at once.
    for hog in hogs:
        hog.peer.send(frame({"cmd": "GET_LOCATIONS"}))
    wait_for(lambda: all(hog.on_the_way(service_queues(svc.port)) > hog.sent + 8192 for hog in hogs),
             "the trees to be sent")
    for hog in hogs:
        hog.sent += tree_size
    share = (OUTPUT_BUDGET - ROOM) // NEVER_READERS
    check(tree_size < share and share + size < OUTPUT_LIMIT, "a never-reader's share does not fit its limit")
    held = {}
    while True:
        queues = settle()
        for hog in hogs:
            # Counted from the replies: the other pushes they get are small and left out.
            held[hog.port] = hog.sent - hog.on_the_way(queues)
        wanted = {hog.port: (share - held[hog.port]) // size for hog in hogs}
        if all(n <= 0 for n in wanted.values()):
            break
        for hog in hogs:
            if wanted[hog.port] > 0:
                hog.peer.send(ASK * wanted[hog.port])
                hog.sent += wanted[hog.port] * size
    total = sum(held.values())
    check("does not read its messages" not in svc.log(), "a client was dropped while the budget was filled")
    check(set(service_queues(svc.port)) >= {hog.port for hog in hogs}, "a never-reader is gone")
    print("never-readers hold %.2f MiB of %.0f MiB (each %.3f to %.3f MiB)"
          % (total / MIB, OUTPUT_BUDGET / MIB, min(held.values()) / MIB, max(held.values()) / MIB))

    # The console asks for the tree the content server keeps.
    console.send(frame({"cmd": "GET_LOCATIONS"}))
    reply, seen = wait_message(console, "SET_LOCATIONS")
    def drops():
        return [line.split("] ", 1)[-1] for line in svc.log().splitlines() if "does not read its messages" in line]

    check(reply is not None, "the console got no SET_LOCATIONS; it was %s (%s); drops logged: %s"
          % ("dropped" if console.closed else "not answered", [m.get("cmd") for m in seen], drops()))
    check(reply.get("result") == "OK" and reply.get("root") == tree, "the tree came incomplete")
    tree_bytes = len(json.dumps(reply, separators=(",", ":")).encode()) + 1
    round_trip()
    check(not console.closed, "the console was dropped")

    # One never-reader made room: the one holding the most.
    lines = drops()
    check(len(lines) == 1, "drops: %s" % lines)
    dropped_held = int(re.search(r"\((\d+) bytes queued for it", lines[0]).group(1))
    left = service_queues(svc.port)
    gone = [hog for hog in hogs if hog.port not in left]
    check(len(gone) == 1, "%d never-readers dropped" % len(gone))
    check(dropped_held >= max(held.values()) - size,
          "the dropped client held %d bytes, the never-readers up to %d" % (dropped_held, max(held.values())))
    print("SET_LOCATIONS of %.2f MB served to the console; dropped: the never-reader on port %d, holding %d bytes "
          "(log: %s); %d never-readers left" % (tree_bytes / 1e6, gone[0].port, dropped_held, lines[0],
                                                len(hogs) - len(gone)))
    for hog in hogs:
        hog.peer.close()
    console.close()
    check(svc.alive(), "service died")


def main():
    tree = location_tree(int(7.1e6))
    content = ContentServer(scenario={"accounts": [ADMIN], "locations": tree}).start()
    os.environ["CURL_CA_BUNDLE"] = content.ca_file
    os.environ.pop("SSL_CERT_FILE", None)
    svc = Service(sys.argv[1], ini_extra="hostname=%s\nbase_uri=/api/\nlogin_uri=/login\n" % content.host)
    try:
        svc.start()
        scenario(svc, content, tree)
        check(svc.stop() == 0, "exit code")
    finally:
        svc.cleanup()
        content.stop()
    print("all ok")


if __name__ == "__main__":
    main()
