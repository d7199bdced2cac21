"""What the python3-websockets live-stream peers share: serving one handler on a kernel port that
a file tells the test, and writing result files so that a reader never sees half of one.

These peers run with the interpreter that has python3-websockets (Debian's /usr/bin/python3)."""
import asyncio
import os

import websockets


def write_whole(path, text):
    """Writes `text` to `path` through a rename, so the file appears complete or not at all."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def serve(handler, port_file, lifetime):
    """Serves `handler` on 127.0.0.1 at a port from the kernel, written to `port_file`, and ends
    after `lifetime` seconds at the latest."""
    async def main():
        async with websockets.serve(handler, "127.0.0.1", 0) as server:
            write_whole(port_file, str(server.sockets[0].getsockname()[1]))
            await asyncio.sleep(lifetime)
    asyncio.run(main())
