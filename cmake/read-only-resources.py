#!/usr/bin/env python3
"""read-only-resources.py IMAGE: makes the PE image's .rsrc section read-only.

GNU ld marks .rsrc writable (characteristics 0xC0000040). Nothing writes to resources at run time, and a
writable section holding the payloads would let a stray write change them in memory; the loader maps a
read-only one from the file alone. The PE checksum, where the header carries one, is computed anew.
"""
import struct
import sys

from pe_headers import SECTION_WRITE, Image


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
    with open(path, "r+b") as file:
        image = Image(bytearray(file.read()), path)
        data = image.data
        resources = next((s for s in image.sections if s.name == ".rsrc"), None)
        if resources is None:
            sys.exit(f"{path}: no .rsrc section")
        struct.pack_into("<I", data, resources.entry + 36, resources.flags & ~SECTION_WRITE)
        checksum_field = image.optional + 64
        if struct.unpack_from("<I", data, checksum_field)[0] != 0:
            struct.pack_into("<I", data, checksum_field, checksum(data, checksum_field))
        file.seek(0)
        file.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
