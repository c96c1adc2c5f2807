"""The places in a PE32+ image's headers that the post-link steps edit."""
import struct
import sys


class Headers:
    """Offsets into the image's bytes: the COFF header, the optional header and the section table."""

    def __init__(self, data, path):
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE image")
        self.coff = pe + 4
        self.sections = struct.unpack_from("<H", data, self.coff + 2)[0]
        optional_size = struct.unpack_from("<H", data, self.coff + 16)[0]
        self.optional = self.coff + 20
        if struct.unpack_from("<H", data, self.optional)[0] != 0x20B:
            sys.exit(f"{path}: not a PE32+ image")
        self.section_table = self.optional + optional_size
