#!/usr/bin/env python3
"""fold-relocations.py IMAGE: moves the base relocations of a linked image into the slack of its .rdata page
and drops the .reloc section, a page of the file and of memory.

With a 4 KiB file alignment every section takes whole pages, and the relocations of the product are a block
of 20 bytes. Both linkers put them in a section of their own after .rsrc; GNU ld warns for every relocated
address below a .reloc placed inside another section, and strip empties the directory of one that is not
named .reloc, so the move is made on the stripped image. The loader finds the relocations through their
directory alone, wherever they lie. The image is left as it is when the read-only data has no room for them
(the image test then finds a section table other than the one it expects).
"""
import struct
import sys

from pe_headers import BASE_RELOCATION_DIRECTORY, Image


def main(path):
    with open(path, "r+b") as file:
        image = Image(bytearray(file.read()), path)
        data = image.data
        relocations, read_only = image.sections[-1], next((s for s in image.sections if s.name == ".rdata"), None)
        rva, size = image.directory(BASE_RELOCATION_DIRECTORY)
        if relocations.name != ".reloc" or read_only is None or rva != relocations.address:
            sys.exit(f"{path}: the last section is not the base relocations, or there is no .rdata")
        if relocations.raw_offset + relocations.raw_size != len(data):
            sys.exit(f"{path}: something follows the base relocations in the file")
        at = (read_only.virtual_size + 3) & ~3
        if at + size > read_only.raw_size:
            return
        target = read_only.raw_offset + at
        if any(data[target:target + size]):
            sys.exit(f"{path}: the slack of .rdata is not empty")
        data[target:target + size] = data[relocations.raw_offset:relocations.raw_offset + size]
        struct.pack_into("<I", data, read_only.entry + 8, at + size)
        struct.pack_into("<II", data, image.directory_entry(BASE_RELOCATION_DIRECTORY), read_only.address + at, size)

        # The last section header goes, and with it its pages of the file and of the image.
        data[relocations.entry:relocations.entry + 40] = bytes(40)
        struct.pack_into("<H", data, image.coff + 2, image.section_count - 1)
        struct.pack_into("<I", data, image.optional + 56, relocations.address)  # SizeOfImage
        initialized = struct.unpack_from("<I", data, image.optional + 8)[0]  # SizeOfInitializedData
        struct.pack_into("<I", data, image.optional + 8, initialized - relocations.raw_size)
        del data[relocations.raw_offset:]

        file.seek(0)
        file.write(data)
        file.truncate()


if __name__ == "__main__":
    main(sys.argv[1])
