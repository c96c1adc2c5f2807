#!/usr/bin/env python3
"""compare-images.py REFERENCE OTHER: fails unless OTHER, the product built by a second compiler, is linked as
REFERENCE is: the same machine, subsystem and hardening, the same file alignment, the same imported functions
of the same DLLs, a load configuration that limits the imports' dependencies to the system directory, and
neither a symbol table nor a link time.
"""
import struct
import sys

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
# Dynamic base, high-entropy addresses, NX, terminal-server aware.
HARDENING = 0x0040 | 0x0020 | 0x0100 | 0x8000


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE image")
        coff = pe + 4
        (self.machine, self.section_count, self.time_stamp, self.symbols_at, self.symbol_count,
         optional_size) = struct.unpack_from("<HHIIIH", self.data, coff)
        self.optional = coff + 20
        if struct.unpack_from("<H", self.data, self.optional)[0] != 0x20B:
            sys.exit(f"{path}: not a PE32+ image")
        self.file_alignment = struct.unpack_from("<I", self.data, self.optional + 36)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", self.data, self.optional + 68)
        self.sections = [struct.unpack_from("<IIII", self.data, self.optional + optional_size + i * 40 + 8)
                         for i in range(self.section_count)]

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.optional + 112 + index * 8)

    def offset(self, rva):
        for virtual_size, address, raw_size, raw_offset in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        sys.exit(f"RVA {rva:#x} lies in no section")

    def text(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def imports(self):
        found = {}
        entry = self.offset(self.directory(1)[0])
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

    def dependent_load_flags(self):
        rva, size = self.directory(10)
        if rva == 0:
            return None
        at = self.offset(rva)
        record_size = struct.unpack_from("<I", self.data, at)[0]
        return struct.unpack_from("<H", self.data, at + 0x4E)[0] if min(size, record_size) >= 0x50 else None


def main(reference_path, other_path):
    reference, other = Image(reference_path), Image(other_path)
    failures = []
    for what, expected, got in [
        ("machine", reference.machine, other.machine),
        ("subsystem", reference.subsystem, other.subsystem),
        ("hardening flags", reference.dll_characteristics & HARDENING, other.dll_characteristics & HARDENING),
        ("file alignment", reference.file_alignment, other.file_alignment),
        ("imports", reference.imports(), other.imports()),
        ("DependentLoadFlags", LOAD_LIBRARY_SEARCH_SYSTEM32, other.dependent_load_flags()),
        ("symbol table (offset, count)", (0, 0), (other.symbols_at, other.symbol_count)),
        ("link time", 0, other.time_stamp),
    ]:
        if expected != got:
            failures.append(f"{what}: {got!r}, expected {expected!r}")
    if reference.dll_characteristics & HARDENING != HARDENING:
        failures.append(f"{reference_path}: hardening flags {reference.dll_characteristics:#06x}")
    for failure in failures:
        print(f"{other_path}: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    dlls = ", ".join(f"{dll} ({len(functions)})" for dll, functions in sorted(other.imports().items()))
    print(f"{other_path}: {len(other.data)} bytes, linked as {reference_path}: imports {dlls}, "
          f"DllCharacteristics {other.dll_characteristics:#06x}, DependentLoadFlags 0x800")


if __name__ == "__main__":
    main(*sys.argv[1:3])
