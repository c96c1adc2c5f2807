#pragma once
// installer-tool: packs an archive and a setup program into a copy of the bootstrapper, and inspects what
// an installer carries against the rules the bootstrapper applies when it unpacks.
#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "unpack/extract_payloads.h"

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

enum class SetupForm { kCabinet, kPlain, kPatch };

struct PackRequest {
  std::wstring archive;
  std::wstring setup;
  std::wstring output;
  std::wstring image;  // the bootstrapper image to copy
  SetupForm setupForm = SetupForm::kCabinet;
  std::wstring archiveType = kPackedType;
  bool hasPreviousVersion = false;
  std::wstring previousVersion;
};

// What an inspection found: lines describing the installer, and the faults the bootstrapper would refuse
// or mishandle (empty when it satisfies the rules).
struct FoundPayload {
  std::wstring type;
  std::wstring name;  // "#<n>" for a numbered entry
  uint64_t size = 0;
};
struct Inspection {
  std::vector<std::wstring> lines;
  std::vector<std::wstring> problems;
  std::vector<FoundPayload> payloads;  // every entry under the payload types, in the order searched
  bool hasPreviousVersion = false;
  std::wstring previousVersion;
};

// Output on the console, or UTF-8 into a pipe or file. Error() prefixes "installer-tool: ".
void Print(const wchar_t* format, ...);
void Error(const wchar_t* format, ...);
std::wstring Format(const wchar_t* format, ...);
std::wstring Thousands(uint64_t value);  // 132096694 -> "132,096,694"
std::wstring SystemMessage(DWORD error);  // "error 2: The system cannot find the file specified."

// Empty when text may be the previous-version resource, otherwise why not.
std::wstring PreviousVersionFault(const std::wstring& text, bool patchRoute);

// What the headers of a PE image say; the first 4,096 bytes of a file are enough to read them.
struct ImageFacts {
  WORD machine = 0;
  WORD characteristics = 0;
  DWORD fileAlignment = 0;
  DWORD sizeOfImage = 0;
  WORD dllCharacteristics = 0;
  DWORD symbolTable = 0;
  DWORD symbols = 0;
  DWORD certificateOffset = 0;  // the Authenticode signature's table: a file offset, not an RVA
  DWORD certificateBytes = 0;
};
constexpr size_t kImageHeaderBytes = 4096;
// False when bytes do not begin with the headers of a 64-bit PE image.
bool ReadImageFacts(const uint8_t* bytes, size_t size, ImageFacts& facts);

// Empty when the bytes (the start of a file, kImageHeaderBytes are enough) are a Windows x64 program that
// CreateProcessW can start, otherwise what they are instead ("a DLL", ...).
std::wstring ProgramFault(const uint8_t* bytes, size_t size);
// Empty when the bytes (at least the first six of the file) begin as a 7z archive does, otherwise what
// they are instead.
std::wstring ArchiveFault(const uint8_t* bytes, size_t size);

// Exit 0 when packed, 1 when refused or failed (the message says why; no output is left), kExitInterrupted
// when interrupted (nothing is left either).
int Pack(const PackRequest& request);

// A shell's status for a program ended by SIGINT, which Wine hands a console program as Ctrl-C.
constexpr int kExitInterrupted = 130;
// True once Ctrl-C or Ctrl-Break reached this process: long work stops at its next step.
bool Interrupted();

// Reads the installer's payloads and previous-version text as the bootstrapper does. A cabinet's setup
// program is expanded to be judged, unless the caller has judged it already (expandCabinet false).
bool InspectInstaller(const wchar_t* path, Inspection& inspection, bool expandCabinet = true);

// A payload to pack: its resource type and name, and the file its bytes come from.
struct PlannedPayload {
  const wchar_t* type;
  const wchar_t* name;
  std::wstring file;
};

// Puts the payloads' bytes (sizes[i] bytes of each file) into the image at path, whose resources hold a
// stand-in of one byte under each payload's type and name: the bytes go at the end of the resource section
// and the stand-ins' entries point to them. The image's resource section must be its last, base relocations
// aside. Fills error on failure (the image is then unusable).
bool PlacePayloads(const std::wstring& path, const std::vector<PlannedPayload>& payloads,
                   const std::vector<uint64_t>& sizes, std::wstring& error);

// Packs setupPath as the only file of an MSZIP cabinet written to cabinetPath: entry "setup.exe", fixed
// date and attributes 0, so the same program always gives the same bytes. Fills error on failure.
bool MakeSetupCabinet(const std::wstring& setupPath, const std::wstring& cabinetPath, std::wstring& error);
