#!/usr/bin/env python3
"""A live-stream server for the live socket test, on python3-websockets.

  live_stream_peer.py PORT_FILE STREAM TOKEN RESULT_FILE [GO_FILE [MESSAGE_BYTES LEAD_SECONDS]]

Listens on 127.0.0.1 (port from the kernel, written to PORT_FILE), and for one connection:
waits for init_connection, sends get_auth with a salt, checks the login token (md5 hex of
salt + ":" + TOKEN), sends live_start without a format, streams STREAM (128 kbit/s MP3) in
1400-byte binary messages in real time, sends live_stop, and writes what it saw to RESULT_FILE.
Exits after 60 s at the latest.

With GO_FILE, live_start waits until that file exists (so a test can let something else play
first), and GO_FILE.sent receives the CLOCK_MONOTONIC seconds of the first and the last binary
message, one a line. MESSAGE_BYTES sets the size of the binary messages, and LEAD_SECONDS how
far ahead of real time the stream is sent (each message leaves once the stream's clock, that
far ahead, reaches its start).
"""
import asyncio
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from live_peer import serve, write_whole  # noqa: E402
from waiting import wait_for_async  # noqa: E402

PORT_FILE, STREAM, TOKEN, RESULT_FILE = sys.argv[1:5]
GO_FILE = sys.argv[5] if len(sys.argv) > 5 else None
MESSAGE = int(sys.argv[6]) if len(sys.argv) > 6 else 1400
LEAD = float(sys.argv[7]) if len(sys.argv) > 7 else 0.0
SALT = "s4lt-0f-the-day"


async def handler(ws, path):
    seen = []
    try:
        hello = json.loads(await ws.recv())
        seen.append("hello %s %s %s" % (path, hello.get("cmd"), hello.get("type")))
        await ws.send(json.dumps({"cmd": "get_auth", "salt": SALT}))
        login = json.loads(await ws.recv())
        expected = hashlib.md5((SALT + ":" + TOKEN).encode()).hexdigest()
        seen.append("login %s %s" % (login.get("identity"), "ok" if login.get("token") == expected else "bad"))
        if GO_FILE:
            await wait_for_async(lambda: os.path.exists(GO_FILE), "the go file")
        await ws.send(json.dumps({"cmd": "live_start"}))
        data = open(STREAM, "rb").read()
        start = time.monotonic()
        sent = []
        for at in range(0, len(data), MESSAGE):
            await ws.send(data[at:at + MESSAGE])
            sent.append(time.monotonic())
            due = start + (at + MESSAGE) * 8 / 128000 - LEAD
            await asyncio.sleep(max(0.0, due - time.monotonic()))
        await ws.send(json.dumps({"cmd": "live_stop"}))
        seen.append("stopped")
        if GO_FILE:
            write_whole(GO_FILE + ".sent", "%.6f\n%.6f\n" % (sent[0], sent[-1]))
    finally:
        write_whole(RESULT_FILE, "\n".join(seen) + "\n")
    await ws.wait_closed()


serve(handler, PORT_FILE, 60)
