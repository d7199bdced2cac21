#!/usr/bin/env python3
"""Websocket peers for the websocket client tests.

  ws_peers.py start STATE   starts, in the background, a python3-websockets server and a raw
                            socket peer on 127.0.0.1 (ports from the kernel) and writes STATE
                            (JSON: pid, ws, raw, results) once both listen.
  ws_peers.py stop STATE    stops them.

The websockets server picks its behaviour from the request path (/echo, /fragmented, ...).
The raw peer speaks the protocol by hand so that it can break it: the path is
/<scenario>/<id>; after its script it records every frame the client sends, then "eof" or
"reset", into <results>/<id>.txt.
"""
import asyncio
import json
import os
import signal
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import wait_for  # noqa: E402

LIFETIME = 1800  # seconds; the peers never outlive a forgotten clean-up by long
RAW_RCVBUF = 65536

# ---------------------------------------------------------------- python3-websockets server


async def ws_handler(ws, path):
    import websockets
    route = path.split("?")[0]
    if route == "/echo":
        async for message in ws:
            await ws.send(message)
    elif route == "/fragmented":
        await ws.send(["Hel", "lo, ", "world"])
        await ws.wait_closed()
    elif route == "/binary-two-frames":
        await ws.send([b"\x01\x02\x03", b"\x04\x05"])
        await ws.wait_closed()
    elif route == "/ping":
        waiter = await ws.ping(b"ping-payload-17")
        try:
            await asyncio.wait_for(waiter, 5)
            await ws.send("pong ok")
        except asyncio.TimeoutError:
            await ws.send("no pong")
        await ws.wait_closed()
    elif route.startswith("/close1001/"):
        await ws.close(1001, "going away")
        code = ws.close_rcvd.code if ws.close_rcvd else None
        reason = ws.close_rcvd.reason if ws.close_rcvd else ""
        write_result(route.split("/")[-1], ["close %s %s" % (code, reason)])
    else:
        await ws.wait_closed()


# ---------------------------------------------------------------- raw peer

RESULTS = None


def write_result(ident, lines):
    tmp = os.path.join(RESULTS, ident + ".tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(tmp, os.path.join(RESULTS, ident + ".txt"))


def frame(opcode, payload=b"", fin=True, length=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload) if length is None else length
    if n <= 125:
        head += bytes([n])
    elif n <= 0xFFFF:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def close_frame(code, reason=b""):
    return frame(8, struct.pack(">H", code) + reason)


def accept_for(key):
    import base64
    import hashlib
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return base64.b64encode(digest).decode()


def response(key, accept=None):
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % (accept or accept_for(key))).encode()


def scenario_bytes(name, key):
    """What the peer sends after reading the request; None means 'do not answer at all'."""
    ok = response(key)
    if name == "bad-accept":
        return [response(key, accept_for(key + "x"))]
    if name == "garbage":
        return [b"\x16\x03\x01garbage, not HTTP at all\n\nmore garbage\n"]
    if name == "huge-headers":
        chunk = b"X-Filler: " + b"v" * 1000 + b"\r\n"
        return [b"HTTP/1.1 101 Switching Protocols\r\n" + chunk * 600 + b"\r\n"]
    if name == "frame-600000":
        return [ok, frame(2, length=600000)]
    if name == "length-top-half":
        return [ok, bytes([0x82, 127]) + struct.pack(">Q", (1 << 32) + 10)]
    if name == "fragments-65":
        return [ok, b"".join(frame(1 if i == 0 else 0, b"a", fin=False) for i in range(65))]
    if name == "control-fragmented":
        return [ok, frame(9, b"xy", fin=False)]
    if name == "control-too-long":
        return [ok, frame(9, b"p" * 126)]
    if name == "frame-with-101":
        return [ok + frame(1, b"early")]
    if name == "ping-in-fragment":
        return [ok, frame(1, b"ab", fin=False) + frame(9, b"xy") + frame(0, b"cd")]
    if name == "unsolicited-pong":
        return [ok, frame(10, b"zz") + frame(1, b"after")]
    if name == "close-1005":
        return [ok, close_frame(1005)]
    if name in ("reset-during-send", "no-read", "hold"):
        return [ok]
    if name == "silent":
        return []
    return [b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"]


# Scenarios after which the peer itself starts the closing handshake.
CLOSE_AFTER = {"frame-with-101", "ping-in-fragment", "unsolicited-pong"}


async def read_frame(reader):
    head = await reader.readexactly(2)
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
    data = bytearray(await reader.readexactly(n))
    for i in range(n):
        data[i] ^= mask[i % 4]
    return head[0] & 0x0F, bytes(data), bool(head[1] & 0x80)


async def raw_handler(reader, writer):
    lines = []
    ident = "unknown"
    try:
        request = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        text = request.decode("latin-1")
        parts = text.split(" ")[1].strip("/").split("/")
        name, ident = parts[0], parts[-1]
        key = ""
        for line in text.split("\r\n"):
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip()
        for chunk in scenario_bytes(name, key):
            writer.write(chunk)
            try:
                await writer.drain()
            except (ConnectionError, OSError):
                break
            await asyncio.sleep(0.05)
        if name == "no-read":
            await asyncio.sleep(20)
        elif name == "reset-during-send":
            # Wait until the client is in the middle of a large message, then reset.
            got = 0
            while got < 200000:
                data = await reader.read(65536)
                if not data:
                    break
                got += len(data)
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            lines.append("reset sent after %d" % got)
            writer.transport.abort()
            return
        if name in CLOSE_AFTER:
            writer.write(close_frame(1000, b"bye"))
        while True:
            opcode, data, masked = await asyncio.wait_for(read_frame(reader), 10)
            tag = "" if masked else " unmasked"
            if opcode == 8:
                code = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else None
                lines.append("close %s %s%s" % (code, data[2:].decode("utf-8", "replace"), tag))
                if name not in CLOSE_AFTER:
                    writer.write(close_frame(code or 1000))
            elif opcode == 10:
                lines.append("pong %s%s" % (data.decode("latin-1"), tag))
            elif opcode == 9:
                lines.append("ping %d%s" % (len(data), tag))
            elif opcode == 1:
                lines.append("text %s%s" % (data.decode("utf-8", "replace"), tag))
            else:
                lines.append("frame %d %d%s" % (opcode, len(data), tag))
    except asyncio.IncompleteReadError:
        lines.append("eof")
    except (ConnectionResetError, BrokenPipeError):
        lines.append("reset")
    except asyncio.TimeoutError:
        lines.append("timeout")
    except Exception as e:  # a broken script must still leave a record
        lines.append("peer error %r" % (e,))
    finally:
        write_result(ident, lines)
        writer.close()


async def serve(state_path):
    import websockets
    ws_server = await websockets.serve(ws_handler, "127.0.0.1", 0, ping_interval=None)
    raw_sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    raw_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RAW_RCVBUF)
    raw_sock.bind(("127.0.0.1", 0))
    raw_server = await asyncio.start_server(raw_handler, sock=raw_sock)
    state = {
        "pid": os.getpid(),
        "ws": ws_server.sockets[0].getsockname()[1],
        "raw": raw_sock.getsockname()[1],
        "results": RESULTS,
    }
    tmp = state_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.rename(tmp, state_path)
    await asyncio.sleep(LIFETIME)
    raw_server.close()
    ws_server.close()


def start(state_path):
    global RESULTS
    if os.path.exists(state_path):
        os.unlink(state_path)
    pid = os.fork()
    if pid == 0:
        os.setsid()
        RESULTS = tempfile.mkdtemp(prefix="md-ws-results-")
        log = open(state_path + ".log", "w")
        os.dup2(log.fileno(), 1)
        os.dup2(log.fileno(), 2)
        devnull = os.open(os.devnull, os.O_RDONLY)
        os.dup2(devnull, 0)
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        asyncio.run(serve(state_path))
        os._exit(0)
    def started():
        if os.path.exists(state_path):
            return "up"
        done, _ = os.waitpid(pid, os.WNOHANG)
        return "ended" if done else None
    if wait_for(started, "the websocket peers to start") == "up":
        return 0
    sys.stderr.write("websocket peers did not start\n")
    if os.path.exists(state_path + ".log"):
        sys.stderr.write(open(state_path + ".log").read())
    return 1


def stop(state_path):
    try:
        with open(state_path) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return 0
    try:
        os.kill(state["pid"], signal.SIGTERM)
    except ProcessLookupError:
        pass
    import shutil
    shutil.rmtree(state.get("results", ""), ignore_errors=True)
    os.unlink(state_path)
    if os.path.exists(state_path + ".log"):
        os.unlink(state_path + ".log")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2]))
