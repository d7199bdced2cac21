#!/usr/bin/env python3
"""The demo's live-stream service: a websocket server (python3-websockets) that the demo's
content server names in its "get_live_url" answer.

  demo_live.py PORT_FILE ANNOUNCEMENT_MP3 START_AT

Listens on 127.0.0.1 (port from the kernel, written to PORT_FILE). A connected player gets
"get_auth" and logs in; at the Unix time START_AT the service sends "live_start", streams the
announcement (MP3) in real time in 1400-byte binary messages and sends "live_stop", once. The
websockets library pings every 20 s, which the player takes as signs of life.
"""
import asyncio
import json
import os
import sys
import time

import websockets

PORT_FILE, ANNOUNCEMENT, START_AT = sys.argv[1], sys.argv[2], float(sys.argv[3])
SENT = []


def say(text):
    print("[demo] live: " + text, flush=True)


async def handler(ws, path):
    try:
        hello = json.loads(await ws.recv())
        say("player connected (%s %s)" % (hello.get("cmd"), hello.get("type")))
        await ws.send(json.dumps({"cmd": "get_auth", "salt": "demo-salt"}))
        login = json.loads(await ws.recv())
        say("player logged in as %s" % login.get("identity"))
        while not SENT:
            if time.time() >= START_AT:
                SENT.append(True)
                say("streaming the live announcement")
                await ws.send(json.dumps({"cmd": "live_start", "format": "mp3"}))
                data = open(ANNOUNCEMENT, "rb").read()
                start = time.monotonic()
                for at in range(0, len(data), 1400):
                    await ws.send(data[at:at + 1400])
                    due = start + (at + 1400) * 8 / 128000
                    await asyncio.sleep(max(0.0, due - time.monotonic()))
                await ws.send(json.dumps({"cmd": "live_stop"}))
                say("live announcement sent")
                break
            await asyncio.sleep(0.2)
        await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        with open(PORT_FILE + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(PORT_FILE + ".tmp", PORT_FILE)
        await asyncio.Future()


try:
    asyncio.run(main())
except KeyboardInterrupt:
    pass  # Ctrl-C in the demo's terminal ends the whole demo
