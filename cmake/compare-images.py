#!/usr/bin/env python3
"""compare-images.py REFERENCE OTHER: fails unless OTHER, the product built by a second compiler, is linked as
REFERENCE is: the same machine, subsystem and hardening, the same file alignment, the same imported functions
of the same DLLs, a load configuration that limits the imports' dependencies to the system directory, and
neither a symbol table nor a link time; and unless both carry the marks a security review checks: no
section both writable and executable, the import table, the unwind table and the load configuration in
read-only data, the stack protector's guard as the load configuration's security cookie, and the
shadow-stack (CET) mark.
"""
import struct
import sys

from pe_headers import (DEBUG_DIRECTORY, EXCEPTION_DIRECTORY, IMPORT_ADDRESS_DIRECTORY, IMPORT_DIRECTORY,
                        LOAD_CONFIG_DIRECTORY, SECTION_EXECUTE, SECTION_WRITE, Image)

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
# Dynamic base, high-entropy addresses, NX, terminal-server aware.
HARDENING = 0x0040 | 0x0020 | 0x0100 | 0x8000
# The value in the file that the loader replaces with a random one before the entry point runs.
DEFAULT_SECURITY_COOKIE = 0x00002B992DDFA232
SECURITY_COOKIE_FIELD = 0x58
DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20
EX_DLLCHARACTERISTICS_CET_COMPAT = 0x01


def dependent_load_flags(image):
    rva, size = image.directory(LOAD_CONFIG_DIRECTORY)
    if rva == 0:
        return None
    at = image.offset(rva)
    record_size = struct.unpack_from("<I", image.data, at)[0]
    return struct.unpack_from("<H", image.data, at + 0x4E)[0] if min(size, record_size) >= 0x50 else None


def read_only(image, index):
    rva, size = image.directory(index)
    section = image.section_of(rva, size) if size else None
    return section is not None and section.flags & (SECTION_WRITE | SECTION_EXECUTE) == 0


def unwind_table_in_order(image):
    rva, size = image.directory(EXCEPTION_DIRECTORY)
    at = image.offset(rva)
    functions = list(struct.iter_unpack("<III", image.data[at:at + size - size % 12]))
    return bool(functions) and all(a[1] <= b[0] for a, b in zip(functions, functions[1:]))


def security_cookie(image):
    """Where the security cookie lies and what the file holds there; None when there is none."""
    rva, size = image.directory(LOAD_CONFIG_DIRECTORY)
    if rva == 0 or size < SECURITY_COOKIE_FIELD + 8:
        return None
    address = struct.unpack_from("<Q", image.data, image.offset(rva) + SECURITY_COOKIE_FIELD)[0]
    cookie = address - image.image_base
    section = image.section_of(cookie, 8)
    if address == 0 or section is None:
        return None
    return {
        "writable data": section.flags & (SECTION_WRITE | SECTION_EXECUTE) == SECTION_WRITE,
        "the default value": struct.unpack_from("<Q", image.data, image.offset(cookie))[0] == DEFAULT_SECURITY_COOKIE,
        "relocated": rva + SECURITY_COOKIE_FIELD in image.relocated(),
    }


def shadow_stack_compatible(image):
    rva, size = image.directory(DEBUG_DIRECTORY)
    for entry in range(image.offset(rva), image.offset(rva) + size, 28) if rva else []:
        kind, length, data, file_offset = struct.unpack_from("<IIII", image.data, entry + 12)
        if kind == DEBUG_TYPE_EX_DLLCHARACTERISTICS and length >= 4 and file_offset == image.offset(data):
            return struct.unpack_from("<I", image.data, file_offset)[0] & EX_DLLCHARACTERISTICS_CET_COMPAT != 0
    return False


def marks(image):
    """What a security review checks, each with the value it must have."""
    return [
        ("sections both writable and executable", [],
         [s.name for s in image.sections if s.flags & SECTION_WRITE and s.flags & SECTION_EXECUTE]),
        ("import table in read-only data", True, read_only(image, IMPORT_DIRECTORY)),
        ("import address table in read-only data", True, read_only(image, IMPORT_ADDRESS_DIRECTORY)),
        ("unwind table in read-only data", True, read_only(image, EXCEPTION_DIRECTORY)),
        ("unwind table in address order", True, unwind_table_in_order(image)),
        ("load configuration in read-only data", True, read_only(image, LOAD_CONFIG_DIRECTORY)),
        ("security cookie", {"writable data": True, "the default value": True, "relocated": True},
         security_cookie(image)),
        ("shadow-stack compatible (CET)", True, shadow_stack_compatible(image)),
    ]


def main(reference_path, other_path):
    reference, other = Image.read(reference_path), Image.read(other_path)
    failures = []
    for what, expected, got in [
        ("machine", reference.machine, other.machine),
        ("subsystem", reference.subsystem, other.subsystem),
        ("hardening flags", reference.dll_characteristics & HARDENING, other.dll_characteristics & HARDENING),
        ("file alignment", reference.file_alignment, other.file_alignment),
        ("imports", reference.imports(), other.imports()),
        ("DependentLoadFlags", LOAD_LIBRARY_SEARCH_SYSTEM32, dependent_load_flags(other)),
        ("symbol table (offset, count)", (0, 0), (other.symbols_at, other.symbol_count)),
        ("link time", 0, other.time_stamp),
    ]:
        if expected != got:
            failures.append(f"{other_path}: {what}: {got!r}, expected {expected!r}")
    if reference.dll_characteristics & HARDENING != HARDENING:
        failures.append(f"{reference_path}: hardening flags {reference.dll_characteristics:#06x}")
    for image in (reference, other):
        for what, expected, got in marks(image):
            if expected != got:
                failures.append(f"{image.path}: {what}: {got!r}, expected {expected!r}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    dlls = ", ".join(f"{dll} ({len(functions)})" for dll, functions in sorted(other.imports().items()))
    print(f"{other_path}: {len(other.data)} bytes, linked as {reference_path} ({len(reference.data)} bytes): "
          f"imports {dlls}, DllCharacteristics {other.dll_characteristics:#06x}, DependentLoadFlags 0x800; "
          f"both carry the {len(marks(other))} marks a security review checks")


if __name__ == "__main__":
    main(*sys.argv[1:3])
