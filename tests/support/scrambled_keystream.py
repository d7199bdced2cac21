#!/usr/bin/env python3
"""Independent model of the scrambled media file format.

  scrambled_keystream.py keystream <key-hex> <pos>[-<pos>] ...   prints one hex byte per position
  scrambled_keystream.py table <key-hex>                         prints the 160-byte key table in hex
  scrambled_keystream.py scramble <key-hex> <in> <out>           XORs a whole file with the keystream

The key is given in hex so that any bytes (UTF-8 included) pass the command line intact.
"""
import hashlib
import sys

M32 = 0xFFFFFFFF


def key_table(key: bytes) -> bytes:
    h = hashlib.sha256(key).hexdigest()
    table = b""
    for i in range(5):
        h = hashlib.sha256((h + str(i + len(key))).encode("ascii")).hexdigest()
        table += bytes.fromhex(h)
    return table


def block_stream(table: bytes, b: int) -> bytes:
    c = b // 5
    d = ((2 * b + 964 - 5 * c) & M32) % 160
    s = d if d != 0 else (b + 1) & M32
    g = c % 159
    e = (32 * b + c % 31) & M32
    out = bytearray()
    for _ in range(32):
        e %= 160
        out.append(table[e])
        e = (e + s) & M32
        s = (s + g) & M32
    return bytes(out)


def keystream(table: bytes, start: int, n: int) -> bytes:
    out = bytearray()
    p = start
    while len(out) < n:
        blk = block_stream(table, p // 32)
        take = min(n - len(out), 32 - p % 32)
        out += blk[p % 32:p % 32 + take]
        p += take
    return bytes(out)


def main(argv):
    mode, key = argv[1], bytes.fromhex(argv[2])
    table = key_table(key)
    if mode == "table":
        print(table.hex())
    elif mode == "keystream":
        parts = []
        for spec in argv[3:]:
            lo, _, hi = spec.partition("-")
            lo = int(lo)
            hi = int(hi) if hi else lo
            parts.append(keystream(table, lo, hi - lo + 1).hex())
        print("".join(parts))
    elif mode == "scramble":
        data = open(argv[3], "rb").read()
        ks = keystream(table, 0, len(data))
        open(argv[4], "wb").write(bytes(a ^ b for a, b in zip(data, ks)))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
