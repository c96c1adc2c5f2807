// What an installer carries, read as the bootstrapper reads it: the verdict on the payloads comes from the
// product's own collector and whole-cabinet check; the listing around it explains each entry.
#include "text/holders.h"
#include "tools/installer_tool.h"
#include "unpack/cabinet.h"
#include "unpack/cabinet_check.h"
#include "unpack/extract_payloads.h"

namespace {

// Notes the name of the entry the collector was last given, so that a refusal can name it.
class NameNote final : public ResourceVisitor {
 public:
  explicit NameNote(ResourceVisitor& inner) : inner_(inner) {}
  bool OnResource(const wchar_t* name, const PayloadView& view) override {
    last = name;
    return inner_.OnResource(name, view);
  }
  std::wstring last;

 private:
  ResourceVisitor& inner_;
};

struct Entry {
  std::wstring name;
  bool numbered = false;
};

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR user) {
  auto* entries = reinterpret_cast<std::vector<Entry>*>(user);
  Entry entry;
  entry.numbered = IS_INTRESOURCE(name);
  entry.name = entry.numbered ? Format(L"#%u", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name))) : name;
  entries->push_back(entry);
  return TRUE;
}

const void* ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name, DWORD& size) {
  size = 0;
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return nullptr;
  size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  return loaded != nullptr ? LockResource(loaded) : nullptr;
}

std::wstring RoleOf(const std::wstring& type, bool archive) {
  if (archive) {
    return type == kPackedType ? L"archive, packed: handed on as --install-archive"
                               : L"archive, uncompressed: handed on as --uncompressed-archive";
  }
  if (type == kPackedType) return L"patch for the installed setup program";
  if (type == kCabinetType) return L"setup program in a cabinet";
  return L"setup program, plain, written as setup.exe";
}

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// For a cabinet that passed the whole-cabinet check: what it holds.
std::wstring DescribeCabinet(const uint8_t* bytes) {
  const unsigned files = Read16(bytes + 28);
  const uint8_t* first = bytes + Read32(bytes + 16);
  const uint16_t folderType = Read16(bytes + 36 + ((Read16(bytes + 30) & 4) ? 4 + Read16(bytes + 36) : 0) + 6);
  const wchar_t* method = (folderType & 0xF) == 0 ? L"stored" : (folderType & 0xF) == 1 ? L"MSZIP"
                          : (folderType & 0xF) == 2 ? L"Quantum" : L"LZX";
  std::wstring name;
  for (const uint8_t* c = first + 16; *c != 0; ++c) name += static_cast<wchar_t>(*c);
  return Format(L"%ls, %u file%ls, the first expanded: %ls, %ls bytes", method, files, files == 1 ? L"" : L"s",
                name.c_str(), Thousands(Read32(first)).c_str());
}

// What the setup program a whole cabinet holds is, expanded as the bootstrapper expands it: by the cabinet
// library, from a file, into a file (both in the temporary folder, and deleted).
std::wstring ExpandedProgramFault(const PayloadView& cabinet) {
  wchar_t folder[MAX_PATH];
  wchar_t cabinetPath[MAX_PATH];
  wchar_t programPath[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"iti", 0, cabinetPath)) {
    return L"not known (no temporary file to expand it into: " + SystemMessage(GetLastError()) + L")";
  }
  std::wstring fault = L"not known (the cabinet library did not expand it)";
  if (GetTempFileNameW(folder, L"iti", 0, programPath)) {
    bool written = false;
    {
      FileHolder file(CreateFileW(cabinetPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      DWORD done = 0;
      written = file.IsValid() && WriteFile(file.Get(), cabinet.data, static_cast<DWORD>(cabinet.size), &done, nullptr) &&
                done == cabinet.size;
    }
    if (written && LoadCabinetLibrary() && ExpandCabinet(cabinetPath, programPath)) {
      FileHolder file(CreateFileW(programPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      uint8_t head[kImageHeaderBytes];
      DWORD read = 0;
      if (file.IsValid() && ReadFile(file.Get(), head, sizeof(head), &read, nullptr)) fault = ProgramFault(head, read);
    }
    DeleteFileW(programPath);  // result not needed: a temporary file of this inspection
  }
  DeleteFileW(cabinetPath);  // result not needed: as above
  return fault;
}

// Lists the entries of one payload type as the bootstrapper's pass meets them.
// A payload name the bootstrapper refuses, and with it the whole installer: why, or nothing.
const wchar_t* NameFault(const wchar_t* name) {
  if (!IsPlainFileName(name)) {
    return L"no plain file name (a path separator, a colon, a control character or one of * ? \" < > |)";
  }
  return wcslen(name) >= MAX_PATH ? L"a name of 260 characters or more" : nullptr;
}

// Lists the entries of one payload type as the bootstrapper's search meets them. An empty or numbered
// entry ends the pass over its type; a naming fault ends the whole search (searchEnded), and the run.
void ListType(HMODULE module, const wchar_t* type, bool& archiveSeen, bool& setupSeen, bool& searchEnded,
              Inspection& inspection) {
  std::vector<Entry> entries;
  EnumResourceNamesW(module, type, CollectName, reinterpret_cast<LONG_PTR>(&entries));  // none: an empty list
  bool passEnded = false;
  for (const Entry& entry : entries) {
    DWORD size = 0;
    const wchar_t* name = entry.numbered ? MAKEINTRESOURCEW(_wtoi(entry.name.c_str() + 1)) : entry.name.c_str();
    const uint8_t* bytes = static_cast<const uint8_t*>(ResourceBytes(module, type, name, size));
    FoundPayload found;
    found.type = type;
    found.name = entry.name;
    found.size = size;
    inspection.payloads.push_back(found);

    const bool archive = !entry.numbered && StartsWithNoCase(name, L"browser");
    const bool setup = !entry.numbered && StartsWithNoCase(name, L"setup");
    std::wstring role;
    if (searchEnded) {
      role = L"not seen: the bootstrapper stopped at an entry before it";
    } else if (passEnded) {
      role = L"not seen: the bootstrapper's pass over this type ended before it";
    } else if (entry.numbered) {
      role = L"numbered: not a payload (the pass over this type ends here)";
      passEnded = true;
    } else if (size == 0 || bytes == nullptr) {
      role = L"empty: not a payload, and the pass over this type ends here";
      passEnded = true;
    } else if (!archive && !setup) {
      role = L"neither role: the name begins with neither \"browser\" nor \"setup\"";
      searchEnded = true;
    } else if (archive ? archiveSeen : setupSeen) {
      role = archive ? L"a second archive" : L"a second setup payload";
      searchEnded = true;
    } else if (NameFault(name) != nullptr) {
      role = std::wstring(archive ? L"archive" : L"setup payload") + L" with " + NameFault(name);
      searchEnded = true;
    } else {
      role = RoleOf(type, archive);
      if (setup && lstrcmpW(type, kCabinetType) == 0 && IsWholeCabinet(bytes, size)) {
        role += L": " + DescribeCabinet(bytes);
      }
    }
    if (archive && !searchEnded) archiveSeen = true;
    if (setup && !searchEnded) setupSeen = true;
    inspection.lines.push_back(Format(L"  %-3ls %-24ls %15ls bytes  %ls", type, entry.name.c_str(),
                                      Thousands(size).c_str(), role.c_str()));
  }
}

// The verdict, by the product's own search, in the bootstrapper's order of types and outcomes.
void JudgePayloads(HMODULE module, bool expandCabinet, Inspection& inspection, bool& patchRoute) {
  FoundPayloads found;
  NameNote note(found.collector);
  const RunOutcome outcome = FindPayloads(module, found, note);
  patchRoute = false;

  if (outcome.detail == ERROR_FILE_NOT_FOUND) {
    inspection.problems.push_back(
        outcome.exitCode == kExitArchivePayload
            ? Format(L"no archive (a non-empty entry named \"browser...\" under B7, BL or BN): the bootstrapper "
                     L"ends with %u",
                     outcome.exitCode)
            : Format(L"no setup payload (a non-empty entry named \"setup...\" under B7, BL or BN): the "
                     L"bootstrapper ends with %u",
                     outcome.exitCode));
    return;
  }
  if (!Succeeded(outcome)) {
    // A naming fault: the entry last handed over is the one refused, under the type being searched.
    const wchar_t* why = outcome.detail == ERROR_TOO_MANY_NAMES ? L"is a second payload of its role"
                         : outcome.detail == ERROR_FILENAME_EXCED_RANGE ? L"has a name of 260 characters or more"
                         : outcome.detail == ERROR_INVALID_NAME ? L"has a name that is no plain file name"
                         : L"has a name that begins with neither \"browser\" nor \"setup\"";
    inspection.problems.push_back(Format(L"%ls \"%ls\" %ls: the bootstrapper ends with %u", found.refusedType,
                                         note.last.c_str(), why, outcome.exitCode));
    return;
  }
  patchRoute = lstrcmpW(found.setupType.chars, kPackedType) == 0;
  const std::wstring archiveFault =
      ArchiveFault(found.archiveBytes.data, static_cast<size_t>(found.archiveBytes.size));
  if (!archiveFault.empty()) {
    inspection.problems.push_back(Format(L"%ls \"%ls\" is %ls: the setup program cannot install from it",
                                         found.archiveType.chars, found.archiveName.chars, archiveFault.c_str()));
  }
  if (patchRoute) return;  // a patch is no program: the installed setup program reads it
  std::wstring programFault;
  if (lstrcmpW(found.setupType.chars, kCabinetType) == 0) {
    if (!IsWholeCabinet(found.setupBytes.data, static_cast<size_t>(found.setupBytes.size))) {
      inspection.problems.push_back(Format(L"BL \"%ls\" is not one whole cabinet with good checksums: the "
                                           L"bootstrapper ends with %u",
                                           found.setupName.chars, kExitSetupPayload));
      return;
    }
    if (expandCabinet) programFault = ExpandedProgramFault(found.setupBytes);
  } else {
    programFault = ProgramFault(found.setupBytes.data, static_cast<size_t>(found.setupBytes.size));
  }
  if (!programFault.empty()) {
    inspection.problems.push_back(Format(L"%ls \"%ls\" holds a setup program that is %ls: it cannot be started",
                                         found.setupType.chars, found.setupName.chars, programFault.c_str()));
  }
}

void ReadPreviousVersion(HMODULE module, bool patchRoute, Inspection& inspection) {
  DWORD size = 0;
  const auto* text = static_cast<const wchar_t*>(
      ResourceBytes(module, RT_RCDATA, MAKEINTRESOURCEW(kPreviousVersionId), size));
  if (text == nullptr && size == 0) {
    inspection.lines.push_back(L"previous version: none (RT_RCDATA 1 absent)");
    return;
  }
  inspection.hasPreviousVersion = true;
  // Taken only whole, as the bootstrapper takes it: an even, non-zero size ending in the terminator.
  if (text == nullptr || size == 0 || size % 2 != 0 || text[size / 2 - 1] != L'\0') {
    inspection.lines.push_back(Format(L"previous version: RT_RCDATA 1 of %lu bytes, not a terminated UTF-16 text",
                                      size));
    inspection.problems.push_back(L"RT_RCDATA 1 is not a whole, terminated UTF-16 text: the bootstrapper ignores it");
    return;
  }
  inspection.previousVersion.assign(text, wcsnlen(text, size / 2));
  inspection.lines.push_back(Format(L"previous version: \"%ls\" (RT_RCDATA 1, %lu bytes)",
                                    inspection.previousVersion.c_str(), size));
  if (inspection.previousVersion.size() + 1 != size / 2) {
    inspection.problems.push_back(L"RT_RCDATA 1 holds characters after a terminator: the bootstrapper reads only "
                                  L"up to the first");
  }
  const std::wstring fault = PreviousVersionFault(inspection.previousVersion, patchRoute);
  if (!fault.empty()) inspection.problems.push_back(fault);
}

// A signature is made over the whole file and stored at its end: one that is not at the end was made before
// the file last changed (signed, then packed) and no longer verifies.
void ReadSignature(const wchar_t* path, Inspection& inspection) {
  FileHolder file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
  uint8_t head[kImageHeaderBytes];
  DWORD read = 0;
  LARGE_INTEGER size = {};
  ImageFacts facts;
  if (!file.IsValid() || !ReadFile(file.Get(), head, sizeof(head), &read, nullptr) ||
      !GetFileSizeEx(file.Get(), &size) || !ReadImageFacts(head, read, facts)) {
    return;
  }
  if (facts.certificateOffset == 0 && facts.certificateBytes == 0) {
    inspection.lines.push_back(L"signature: none");
    return;
  }
  const uint64_t end = static_cast<uint64_t>(facts.certificateOffset) + facts.certificateBytes;
  inspection.lines.push_back(Format(L"signature: Authenticode, %ls bytes", Thousands(facts.certificateBytes).c_str()));
  // The table's end is padded to 8 bytes.
  if (end > static_cast<uint64_t>(size.QuadPart) || static_cast<uint64_t>(size.QuadPart) - end >= 8) {
    inspection.problems.push_back(L"the Authenticode signature is not at the end of the file: the file changed "
                                  L"after it was signed, and it no longer verifies (sign after packing)");
  }
}

}  // namespace

bool InspectInstaller(const wchar_t* path, Inspection& inspection, bool expandCabinet) {
  inspection = Inspection();
  inspection.lines.push_back(Format(L"installer: %ls", path));
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    inspection.problems.push_back(L"cannot be loaded as an image: " + SystemMessage(GetLastError()));
    return false;
  }
  inspection.lines.push_back(L"payloads, in the order the bootstrapper searches (type, name, size, role):");
  bool archiveSeen = false;
  bool setupSeen = false;
  bool searchEnded = false;
  const size_t before = inspection.lines.size();
  for (const wchar_t* type : kPayloadTypes) ListType(module, type, archiveSeen, setupSeen, searchEnded, inspection);
  if (inspection.lines.size() == before) inspection.lines.push_back(L"  none");

  bool patchRoute = false;
  JudgePayloads(module, expandCabinet, inspection, patchRoute);
  ReadPreviousVersion(module, patchRoute, inspection);
  FreeLibrary(module);
  ReadSignature(path, inspection);
  return inspection.problems.empty();
}
