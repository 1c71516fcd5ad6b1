#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""bench/floor.py FILE: the cost of inflating every record block of a dictionary once with
Python's zlib. Reads the header and the keyword-index header, skips the key blocks, reads the
record-block index and inflates every record block once, keeping nothing. Prints the byte
counts and the seconds taken. Only zlib and stored blocks are accepted."""
import struct
import sys
import time
import zlib

MAX_BLOCK = 256 << 20


def main(path):
    start = time.monotonic()
    with open(path, "rb") as f:
        (header_size,) = struct.unpack(">I", f.read(4))
        header = f.read(header_size)
        f.read(4)
        wide = 'RequiredEngineVersion="2.0"'.encode("utf-16-le") in header
        fmt, width = (">Q", 8) if wide else (">I", 4)

        def number():
            data = f.read(width)
            if len(data) != width:
                raise ValueError("file is truncated")
            return struct.unpack(fmt, data)[0]

        number()  # key blocks
        number()  # entries
        if wide:
            f.read(8)  # decoded size of the key-block info
        key_info_size, key_blocks_size = number(), number()
        if wide:
            f.read(4)
        f.seek(key_info_size + key_blocks_size, 1)

        blocks = number()
        number()
        index_size = number()
        number()
        if index_size != blocks * 2 * width:
            raise ValueError("damaged record-block index")
        index = f.read(index_size)
        sizes = struct.unpack(">%d%s" % (2 * blocks, fmt[1]), index)

        stored_total = decoded_total = 0
        for b in range(blocks):
            stored, decoded = sizes[2 * b], sizes[2 * b + 1]
            if stored < 8 or stored > MAX_BLOCK or decoded > MAX_BLOCK:
                raise ValueError("record block %d too large" % b)
            data = f.read(stored)
            if len(data) != stored:
                raise ValueError("file is truncated")
            if data[0] == 2:
                produced = len(zlib.decompress(data[8:]))
            elif data[0] == 0:
                produced = stored - 8
            else:
                raise ValueError("record block %d is not a zlib block" % b)
            stored_total += stored
            decoded_total += produced
    seconds = time.monotonic() - start
    print("record_blocks=%d stored_bytes=%d decoded_bytes=%d seconds=%.3f"
          % (blocks, stored_total, decoded_total, seconds))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: bench/floor.py FILE\n")
        sys.exit(64)
    try:
        main(sys.argv[1])
    except (OSError, ValueError, zlib.error, struct.error) as e:
        sys.stderr.write("bench/floor.py: %s\n" % e)
        sys.exit(1)
