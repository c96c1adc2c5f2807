#!/usr/bin/env python3
"""set-directories.py IMAGE: fills the data directories that GNU ld 2.40 leaves empty in an image linked by
bootstrap/product.ld, from the symbols of the image's COFF symbol table (run it before the strip).

- import directory: the import descriptors between `__import_descriptors_start__` and
  `__import_descriptors_end__`, the empty one that ends them included. (GNU ld finds the import address
  table's directory by itself.)
- load configuration: `_load_config_used`, with the record's own Size field as the directory's size. GNU
  ld links the record but never points the directory at it, so Windows would never read it.
- exception directory: the unwind table between `__pdata_start__` and `__pdata_end__`, inside the merged
  read-only section; its entries sorted by address, as GNU ld sorts only a section named .pdata (the
  lookup of a function's unwind data is a binary search).
- debug directory: the entries between `__debug_directory_start__` and `__debug_directory_end__`, each with
  the file offset of its data, which the linker script cannot know.
"""
import struct
import sys

from pe_headers import DEBUG_DIRECTORY, EXCEPTION_DIRECTORY, IMPORT_DIRECTORY, LOAD_CONFIG_DIRECTORY, Image


def symbol(image, name):
    rva = image.symbol(name)
    if rva is None:
        sys.exit(f"{image.path}: no {name} symbol (was the image stripped, or linked without product.ld?)")
    return rva


def main(path):
    with open(path, "r+b") as file:
        image = Image(bytearray(file.read()), path)
        data = image.data

        start, end = symbol(image, "__import_descriptors_start__"), symbol(image, "__import_descriptors_end__")
        struct.pack_into("<II", data, image.directory_entry(IMPORT_DIRECTORY), start, end - start)

        record = symbol(image, "_load_config_used")
        size = struct.unpack_from("<I", data, image.offset(record))[0]
        struct.pack_into("<II", data, image.directory_entry(LOAD_CONFIG_DIRECTORY), record, size)

        start, end = symbol(image, "__pdata_start__"), symbol(image, "__pdata_end__")
        if (end - start) % 12 != 0:
            sys.exit(f"{path}: the unwind table is {end - start} bytes, no whole number of entries")
        at = image.offset(start)
        entries = sorted(struct.iter_unpack("<III", data[at:at + end - start]))
        data[at:at + end - start] = b"".join(struct.pack("<III", *entry) for entry in entries)
        struct.pack_into("<II", data, image.directory_entry(EXCEPTION_DIRECTORY), start, end - start)

        start, end = symbol(image, "__debug_directory_start__"), symbol(image, "__debug_directory_end__")
        for entry in range(image.offset(start), image.offset(start) + end - start, 28):
            struct.pack_into("<I", data, entry + 24, image.offset(struct.unpack_from("<I", data, entry + 20)[0]))
        struct.pack_into("<II", data, image.directory_entry(DEBUG_DIRECTORY), start, end - start)

        file.seek(0)
        file.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
