#!/usr/bin/env python3
"""A live-stream server that streams to every connection, for the pause/resume test.

  live_pause_peer.py PORT_FILE STREAM RESULT_FILE

Listens on 127.0.0.1 (port from the kernel, written to PORT_FILE). Each connection, numbered
from 1: waits for init_connection, sends get_auth, takes the login, sends live_start and then
streams STREAM (MP3) in 1400-byte binary messages at 128 kbit/s, from the start again when it
ends, until the player closes the connection. RESULT_FILE gets "open N" and "closed N" lines as
they happen. Exits after 120 s at the latest.
"""
import asyncio
import json
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from live_peer import serve  # noqa: E402

PORT_FILE, STREAM, RESULT_FILE = sys.argv[1:4]
COUNT = [0]


def record(line):
    with open(RESULT_FILE, "a") as f:
        f.write(line + "\n")


async def handler(ws, path):
    COUNT[0] += 1
    n = COUNT[0]
    record("open %d" % n)
    try:
        await ws.recv()
        await ws.send(json.dumps({"cmd": "get_auth", "salt": "pause-salt"}))
        await ws.recv()
        await ws.send(json.dumps({"cmd": "live_start"}))
        data = open(STREAM, "rb").read()
        start = time.monotonic()
        sent = 0
        while True:
            at = sent % len(data)
            await ws.send(data[at:at + 1400])
            sent += min(1400, len(data) - at)
            due = start + sent * 8 / 128000
            await asyncio.sleep(max(0.0, due - time.monotonic()))
    except websockets.ConnectionClosed:
        pass
    finally:
        record("closed %d" % n)


serve(handler, PORT_FILE, 120)
