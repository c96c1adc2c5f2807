#pragma once
// The rules that what an installer carries must follow, shared by pack (which refuses inputs that break
// them) and inspect (which fails an installer that does): the sizes, the previous-version text, the setup
// program and the archive.
#include <windows.h>
#include <stdint.h>

#include <string>

// The previous-version text's entry; the payload types are the bootstrapper's own (unpack/).
constexpr WORD kPreviousVersionId = 1;  // RT_RCDATA

// Resource sizes, SizeOfImage and every RVA are 32-bit; an installer is kept below 2 GiB (with 64 KiB to
// spare for the resource directory and section alignment). Past 2 GiB, RVAs no longer fit the signed
// 32-bit displacements of x64 code and tools that read images. A cabinet folder also ends at 65,535 blocks
// of 32 KiB (2 GiB).
constexpr uint64_t kMaxInstallerBytes = 0x7FFF0000;

// The setup program gets the previous-version text on its command line, between quotes and unescaped,
// in a command of at most 1,039 characters that must also hold the quoted setup path and the archive
// switch with its path (259 characters each at most): 1039 - (2 + 259) - (25 + 259 + 1) - (21 + 1).
constexpr size_t kMaxPreviousVersionLength = 471;
// On the patch route the text is looked for in the installed setup program's "UninstallString", which
// the bootstrapper reads into 260 characters: a longer text can never be found.
constexpr size_t kMaxPatchPreviousVersionLength = 259;

// Empty when text may be the previous-version resource, otherwise why not.
std::wstring PreviousVersionFault(const std::wstring& text, bool patchRoute);

// Empty when the bytes (the start of a file, kImageHeaderBytes are enough) are a Windows x64 program that
// CreateProcessW can start, otherwise what they are instead ("a DLL", ...).
std::wstring ProgramFault(const uint8_t* bytes, size_t size);
// Empty when the bytes (at least the first six of the file) begin as a 7z archive does, otherwise what
// they are instead.
std::wstring ArchiveFault(const uint8_t* bytes, size_t size);
