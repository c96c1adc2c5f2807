#!/usr/bin/env python3
"""set-load-config.py IMAGE: points the PE image's load-configuration directory at `_load_config_used`.

GNU ld 2.40 links the record but leaves the directory empty, so Windows would never read it. The symbol is
found in the image's COFF symbol table; the directory gets the record's address and its own Size field.
"""
import struct
import sys

from pe_headers import Headers

SYMBOL = b"_load_config_used"
LOAD_CONFIG_DIRECTORY = 10


def main(path):
    with open(path, "r+b") as image:
        data = bytearray(image.read())
        headers = Headers(data, path)
        sections, optional, section_table = headers.sections, headers.optional, headers.section_table
        symbols_at, symbol_count = struct.unpack_from("<II", data, headers.coff + 8)
        strings = symbols_at + symbol_count * 18

        rva = None
        index = 0
        while index < symbol_count:
            entry = symbols_at + index * 18
            name = data[entry:entry + 8]
            if name[:4] == b"\0\0\0\0":
                offset = struct.unpack_from("<I", name, 4)[0]
                name = data[strings + offset:data.index(b"\0", strings + offset)]
            else:
                name = name.rstrip(b"\0")
            value, section = struct.unpack_from("<Ih", data, entry + 8)
            if name == SYMBOL and 0 < section <= sections:
                header = section_table + (section - 1) * 40
                rva = struct.unpack_from("<I", data, header + 12)[0] + value
                break
            index += 1 + data[entry + 17]
        if rva is None:
            sys.exit(f"{path}: no {SYMBOL.decode()} symbol (was the image stripped?)")

        file_offset = None
        for s in range(sections):
            header = section_table + s * 40
            virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, header + 8)
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                file_offset = raw_offset + rva - virtual_address
        if file_offset is None:
            sys.exit(f"{path}: {SYMBOL.decode()} lies in no section")
        size = struct.unpack_from("<I", data, file_offset)[0]

        directory = optional + 112 + LOAD_CONFIG_DIRECTORY * 8
        struct.pack_into("<II", data, directory, rva, size)
        image.seek(0)
        image.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
