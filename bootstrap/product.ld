/* The layout of an image linked as the product by GNU ld (link_as_product in bootstrap/CMakeLists.txt),
   cut down from the default script of x86_64-w64-mingw32-ld --verbose. With a file alignment of 4096 every
   section takes whole pages of the file, so everything that is only read after the load shares one
   section, as lld lays it out: constants, the load configuration, the unwind tables, the debug directory
   and the import table. The loader writes the import address table all the same: Windows and Wine make
   its pages writable for that and read-only again.

     .text   code                                          read, execute
     .rdata  constants, unwind tables, debug directory,    read
             import table, base relocations (moved in after the strip)
     .data   the stack protector's guard, zero-filled data  read, write
     .rsrc   the manifest, later the payloads              read (GNU ld marks it writable; the build and
                                                           installer-tool pack clear that)
     .rsrc ends the image, so that installer-tool pack grows it in place: after the strip,
     cmake/fold-relocations.py moves the base relocations, which GNU ld puts in a .reloc section after it,
     into the slack of the last .rdata page, a page less in the file and in memory.

   GNU ld fills the import, exception and debug directories only for sections of those names (.idata,
   .pdata, .buildid), so cmake/set-directories.py fills them after the link from the symbols below, and
   sorts the unwind table as GNU ld sorts a .pdata section. */
OUTPUT_FORMAT(pei-x86-64)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
  }
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata)
    *(SORT(.rdata$*))
    . = ALIGN(4);
    KEEP(*(.xdata*))
    __pdata_start__ = .;
    KEEP(*(.pdata*))
    __pdata_end__ = .;
    /* One debug directory entry: the extended DLL characteristics, which mark the image compatible with
       shadow stacks (CET), read by Windows 10 from 20H1 on and ignored before. */
    __debug_directory_start__ = .;
    LONG(0);  /* Characteristics */
    LONG(0);  /* TimeDateStamp: none, as in the header */
    SHORT(0); /* MajorVersion */
    SHORT(0); /* MinorVersion */
    LONG(20); /* Type: IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS */
    LONG(4);  /* SizeOfData */
    LONG(__extended_dll_characteristics__ - __image_base__); /* AddressOfRawData */
    LONG(0);  /* PointerToRawData: known once the file is laid out, filled after the link */
    __debug_directory_end__ = .;
    __extended_dll_characteristics__ = .;
    LONG(1);  /* IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT */
    /* The import table, in the order the default script gives it. GNU ld finds the import address
       table's directory from the symbols around it, the import directory (the descriptors and the empty
       one that ends them) only in a section named .idata. */
    . = ALIGN(4);
    __import_descriptors_start__ = .;
    KEEP(SORT(*)(.idata$2))
    KEEP(SORT(*)(.idata$3))
    LONG(0); LONG(0); LONG(0); LONG(0); LONG(0);
    __import_descriptors_end__ = .;
    . = ALIGN(8);
    KEEP(SORT(*)(.idata$4))
    __IAT_start__ = .;
    SORT(*)(.idata$5)
    __IAT_end__ = .;
    KEEP(SORT(*)(.idata$6))
    KEEP(SORT(*)(.idata$7))
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data2)
    *(SORT(.data$*))
    /* Zero-filled data shares the page: the image has a writable page for the guard anyway. */
    *(.bss)
    *(COMMON)
  }
  /* No C run-time runs constructors in these images: a global that needs one would never be set. */
  .ctors :
  {
    *(.ctors) *(.ctor) *(SORT_BY_NAME(.ctors.*))
    *(.dtors) *(.dtor) *(SORT_BY_NAME(.dtors.*))
  }
  ASSERT(SIZEOF(.ctors) == 0, "a global of the product needs a constructor, which nothing would run")
  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    KEEP(*(.rsrc))
    KEEP(*(.rsrc$*))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /DISCARD/ :
  {
    *(.debug$S)
    *(.debug$T)
    *(.debug$F)
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
  }
}
