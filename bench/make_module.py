#!/usr/bin/env python3
"""An executable-like module and its later releases, the same on every run.

make_module.py base OUT SIZE      OUT: SIZE bytes of the machine's shared
                                  libraries, one after another (code, tables,
                                  strings: what a module of the suite holds)
make_module.py release IN OUT N   OUT: IN changed as one release changes a
                                  module: 16 scattered 512-byte edits, two
                                  3,000-byte insertions, one 1,000-byte
                                  deletion, placed by the release number N
"""
import glob
import os
import random
import sys


def base(out, size):
    libraries = sorted(
        p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*")
        if os.path.isfile(p) and not os.path.islink(p))
    made = bytearray()
    for path in libraries:
        if len(made) >= size:
            break
        with open(path, "rb") as f:
            made += f.read()
    if len(made) < size:
        sys.exit("not enough shared libraries for %d bytes" % size)
    with open(out, "wb") as f:
        f.write(made[:size])


def release(source, out, number):
    with open(source, "rb") as f:
        data = bytearray(f.read())
    rng = random.Random(number * 7919 + 17)
    for _ in range(16):
        at = rng.randrange(0, len(data) - 512)
        data[at:at + 512] = rng.randbytes(512)
    for _ in range(2):
        at = rng.randrange(0, len(data))
        data[at:at] = rng.randbytes(3000)
    at = rng.randrange(0, len(data) - 1000)
    del data[at:at + 1000]
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "base":
        base(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "release":
        release(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)
