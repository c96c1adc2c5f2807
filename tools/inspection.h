#pragma once
// What an inspection found: the records that inspect fills, prints and writes as JSON, and that pack reads
// back from the installer it made.
#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

// One entry under the payload types, as the bootstrapper's search meets it.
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
  std::wstring cabinetEntrySha256;  // of the entry as expanded, when the inspection is asked for digests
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
// Lines describing the installer, and the faults the bootstrapper would refuse or mishandle (empty when it
// satisfies the rules).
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
