#!/usr/bin/env python3
"""read-only-resources.py IMAGE: makes the PE image's .rsrc section read-only.

GNU ld marks .rsrc writable (characteristics 0xC0000040). Nothing writes to resources at run time, and a
writable section holding the payloads would let a stray write change them in memory; the loader maps a
read-only one from the file alone. The PE checksum, where the header carries one, is computed anew.
"""
import struct
import sys

from pe_headers import Headers

WRITE = 0x80000000


def checksum(data, field):
    total = 0
    for at in range(0, len(data) - len(data) % 2, 2):
        if field <= at < field + 4:
            continue
        total += data[at] | data[at + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    if len(data) % 2:
        total += data[-1]
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(path):
    with open(path, "r+b") as image:
        data = bytearray(image.read())
        headers = Headers(data, path)
        for i in range(headers.sections):
            entry = headers.section_table + i * 40
            if data[entry:entry + 8].rstrip(b"\0") == b".rsrc":
                flags = struct.unpack_from("<I", data, entry + 36)[0]
                struct.pack_into("<I", data, entry + 36, flags & ~WRITE)
                break
        else:
            sys.exit(f"{path}: no .rsrc section")
        checksum_field = headers.optional + 64
        if struct.unpack_from("<I", data, checksum_field)[0] != 0:
            struct.pack_into("<I", data, checksum_field, checksum(data, checksum_field))
        image.seek(0)
        image.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
