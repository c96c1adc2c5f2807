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

// What Explorer's Properties and a download list show of the installer: its icon and version information.
// Empty fields are left out; with no field given the installer carries neither resource.
struct FileIdentity {
  std::wstring icon;  // an .ico file
  std::wstring productName;
  std::wstring productVersion;  // "1" to "1.2.3.4", each part 0 to 65535
  std::wstring fileVersion;     // the same form; either version stands in for the other when one is missing
  std::wstring company;
  std::wstring description;
  std::wstring copyright;
};

struct PackRequest {
  std::wstring archive;
  std::wstring setup;
  std::wstring output;
  std::wstring image;  // the bootstrapper image to copy
  SetupForm setupForm = SetupForm::kCabinet;
  std::wstring archiveType = kPackedType;
  bool hasPreviousVersion = false;
  std::wstring previousVersion;
  FileIdentity identity;
};

// What an inspection found: lines describing the installer, and the faults the bootstrapper would refuse
// or mishandle (empty when it satisfies the rules).
struct FoundPayload {
  std::wstring type;
  std::wstring name;  // "#<n>" for a numbered entry
  uint64_t size = 0;
  const wchar_t* role = L"";  // one of the words docs/manual.md's inspect --json table lists
  std::wstring sha256;        // filled when the inspection is asked for digests
  // A setup payload under BL that is one whole cabinet: its compression and its first entry.
  bool isCabinet = false;
  const wchar_t* cabinetMethod = L"";
  unsigned cabinetFiles = 0;
  std::wstring cabinetEntry;
  uint64_t cabinetEntrySize = 0;
};
struct IconImage {
  unsigned width = 0;  // 256 where the directory says 0
  unsigned height = 0;
  unsigned bitCount = 0;
  uint32_t size = 0;
  bool present = false;  // its RT_ICON entry exists with that many bytes
};
struct VersionString {
  const wchar_t* key;  // "ProductName", "CompanyName", ...
  std::wstring value;
};
struct Inspection {
  std::vector<std::wstring> lines;
  std::vector<std::wstring> problems;
  std::vector<FoundPayload> payloads;  // every entry under the payload types, in the order searched
  bool hasPreviousVersion = false;
  bool previousVersionReadable = false;  // a whole, terminated text, as the bootstrapper takes it
  std::wstring previousVersion;
  DWORD exitCode = 0;  // what the bootstrapper ends with when it refuses the payloads; 0 when it takes them
  bool loaded = false;
  uint64_t fileSize = 0;
  bool signedFile = false;      // carries an Authenticode signature (not verified)
  std::vector<IconImage> icon;  // the first icon group's images, as Explorer shows it
  bool hasVersionInfo = false;
  std::wstring fixedFileVersion;
  std::wstring fixedProductVersion;
  std::vector<VersionString> versionStrings;
};

// The fields of a PE image's headers that packing and inspecting look at.
struct ImageFacts {
  WORD machine = 0;
  WORD characteristics = 0;
  DWORD fileAlignment = 0;
  DWORD sizeOfImage = 0;
  WORD dllCharacteristics = 0;
  DWORD symbolTable = 0;
  DWORD symbols = 0;
  DWORD certificateOffset = 0;  // the security directory: a file offset, not an RVA
  DWORD certificateSize = 0;
};
// False when path is not a 64-bit PE image whose headers fit its first 4 KiB.
bool ReadImageFacts(const std::wstring& path, ImageFacts& facts);
// The same of the first bytes of a file (kImageHeaderBytes are enough).
constexpr size_t kImageHeaderBytes = 4096;
bool ReadImageFacts(const uint8_t* bytes, size_t size, ImageFacts& facts);

// Output on the console, or UTF-8 into a pipe or file. Error() prefixes "installer-tool: ".
void Print(const wchar_t* format, ...);
void Error(const wchar_t* format, ...);
void WriteText(DWORD which, const std::wstring& text);  // STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
std::wstring Format(const wchar_t* format, ...);
std::wstring Thousands(uint64_t value);        // 132096694 -> "132,096,694"
std::wstring Seconds(ULONGLONG milliseconds);  // 1949 -> "1.9 s"
// In words, for a message about one file: "there is no such file (error 2)".
std::wstring SystemMessage(DWORD error);
// Why a file could not be opened, naming it as the user gave it: "the archive x.7z is a folder",
// "cannot open the icon a.ico: there is no such file (error 2)".
std::wstring OpenFault(const wchar_t* role, const std::wstring& given, DWORD error);

// Steps of long work and their share done, on standard error while it is a console (a terminal under
// Wine); silent into pipes and files, so that scripts see only results.
class Progress {
 public:
  Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();
  void Begin(const std::wstring& step);       // ends the step before as done
  void Share(uint64_t done, uint64_t total);  // redraws the step's percentage when it changed
  void End();                                 // the step done, with its time

 private:
  bool shown_ = false;
  std::wstring step_;
  ULONGLONG started_ = 0;
  int percent_ = -1;
};

// Empty when text may be the previous-version resource, otherwise why not.
std::wstring PreviousVersionFault(const std::wstring& text, bool patchRoute);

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

// Reads the installer's payloads and previous-version text as the bootstrapper does, and what Explorer
// shows of it. With digests, each payload's SHA-256 too (progress may report on it). A cabinet's setup
// program is expanded to be judged, unless the caller has judged it already (expandCabinet false).
bool InspectInstaller(const wchar_t* path, Inspection& inspection, Progress* digests = nullptr,
                      bool expandCabinet = true);
// The bytes of one resource of a module loaded as data, and their count; nullptr when it has none.
const void* ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name, DWORD& size);
// The inspection as one JSON object, the same facts for scripts.
std::wstring InspectionJson(const wchar_t* path, const Inspection& inspection);

// A payload to pack: its resource type and name, and the file its bytes come from.
struct PlannedPayload {
  const wchar_t* type;
  const wchar_t* name;
  std::wstring file;
};

// Puts the payloads' bytes (sizes[i] bytes of each file) into the image at path, whose resources hold a
// stand-in of one byte under each payload's type and name: the bytes go at the end of the resource section,
// the stand-ins' entries point to them, and the section is marked read-only. The image's resource section
// must be its last, base relocations aside. Reports the share copied to progress. Fills error on failure (the image is
// then unusable).
bool PlacePayloads(const std::wstring& path, const std::vector<PlannedPayload>& payloads,
                   const std::vector<uint64_t>& sizes, Progress& progress, std::wstring& error);

// Packs setupPath as the only file of an MSZIP cabinet written to cabinetPath: entry "setup.exe", fixed
// date and attributes 0, so the same program always gives the same bytes. Fills error on failure.
bool MakeSetupCabinet(const std::wstring& setupPath, const std::wstring& cabinetPath, std::wstring& error,
                      Progress& progress);
