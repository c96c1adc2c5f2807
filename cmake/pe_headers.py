"""A PE32+ image's headers, sections, directories, imports and symbols, for the post-link steps and the
checks of the shipped image."""
import struct
import sys

IMPORT_DIRECTORY = 1
EXCEPTION_DIRECTORY = 3
BASE_RELOCATION_DIRECTORY = 5
DEBUG_DIRECTORY = 6
LOAD_CONFIG_DIRECTORY = 10
IMPORT_ADDRESS_DIRECTORY = 12

SECTION_EXECUTE = 0x20000000
SECTION_READ = 0x40000000
SECTION_WRITE = 0x80000000


class Section:
    def __init__(self, data, entry):
        self.entry = entry  # the header's offset in the file
        self.name = data[entry:entry + 8].rstrip(b"\0").decode()
        (self.virtual_size, self.address, self.raw_size, self.raw_offset) = struct.unpack_from("<IIII", data, entry + 8)
        self.flags = struct.unpack_from("<I", data, entry + 36)[0]

    def holds(self, rva, length=1):
        return self.address <= rva and rva + length <= self.address + max(self.virtual_size, self.raw_size)


class Image:
    """Offsets into the image's bytes (a bytearray for the steps that edit it) and what they lead to."""

    def __init__(self, data, path):
        self.data, self.path = data, path
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE image")
        self.coff = pe + 4
        (self.machine, self.section_count, self.time_stamp, self.symbols_at, self.symbol_count,
         optional_size) = struct.unpack_from("<HHIIIH", data, self.coff)
        self.optional = self.coff + 20
        if struct.unpack_from("<H", data, self.optional)[0] != 0x20B:
            sys.exit(f"{path}: not a PE32+ image")
        self.image_base = struct.unpack_from("<Q", data, self.optional + 24)[0]
        self.file_alignment = struct.unpack_from("<I", data, self.optional + 36)[0]
        self.size_of_image = struct.unpack_from("<I", data, self.optional + 56)[0]
        self.size_of_headers = struct.unpack_from("<I", data, self.optional + 60)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, self.optional + 68)
        self.section_table = self.optional + optional_size
        self.sections = [Section(data, self.section_table + i * 40) for i in range(self.section_count)]

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return Image(f.read(), path)

    def directory_entry(self, index):
        """The file offset of the data directory's entry."""
        return self.optional + 112 + index * 8

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.directory_entry(index))

    def section_of(self, rva, length=1):
        return next((s for s in self.sections if s.holds(rva, length)), None)

    def offset(self, rva):
        section = self.section_of(rva)
        if section is None:
            sys.exit(f"{self.path}: RVA {rva:#x} lies in no section")
        return section.raw_offset + rva - section.address

    def text(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def imports(self):
        """Each imported DLL, upper-cased, with the set of its functions ("#N" for one taken by ordinal)."""
        found = {}
        entry = self.offset(self.directory(IMPORT_DIRECTORY)[0])
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, entry)
            if name == 0:
                return found
            functions = found.setdefault(self.text(name).upper(), set())
            at = self.offset(lookup or thunks)
            while (thunk := struct.unpack_from("<Q", self.data, at)[0]) != 0:
                functions.add(f"#{thunk & 0xFFFF}" if thunk >> 63 else self.text((thunk & 0x7FFFFFFF) + 2))
                at += 8
            entry += 20

    def relocated(self):
        """The RVAs that the base relocations rewrite with a 64-bit address."""
        rva, size = self.directory(BASE_RELOCATION_DIRECTORY)
        found = set()
        at, end = self.offset(rva), self.offset(rva) + size
        while at < end:
            page, block = struct.unpack_from("<II", self.data, at)
            for i in range((block - 8) // 2):
                entry = struct.unpack_from("<H", self.data, at + 8 + i * 2)[0]
                if entry >> 12 == 10:  # IMAGE_REL_BASED_DIR64
                    found.add(page + (entry & 0xFFF))
            at += block
        return found

    def symbol(self, wanted):
        """The RVA of a symbol of the COFF symbol table; None when the table lacks it."""
        strings = self.symbols_at + self.symbol_count * 18
        index = 0
        while index < self.symbol_count:
            entry = self.symbols_at + index * 18
            name = self.data[entry:entry + 8]
            if name[:4] == b"\0\0\0\0":
                offset = struct.unpack_from("<I", name, 4)[0]
                name = self.data[strings + offset:self.data.index(b"\0", strings + offset)]
            else:
                name = name.rstrip(b"\0")
            value, section = struct.unpack_from("<Ih", self.data, entry + 8)
            if name == wanted.encode() and 0 < section <= self.section_count:
                return self.sections[section - 1].address + value
            index += 1 + self.data[entry + 17]
        return None
