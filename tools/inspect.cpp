// What an installer carries, read as the bootstrapper reads it: the verdict on the payloads comes from the
// product's own collector and whole-cabinet check; the listing around it explains each entry.
#include "tools/inspect.h"

#include "text/holders.h"
#include "tools/files.h"
#include "tools/identity.h"
#include "tools/image.h"
#include "tools/input_rules.h"
#include "tools/sha256.h"
#include "unpack/cabinet.h"
#include "unpack/cabinet_check.h"
#include "unpack/extract_payloads.h"

namespace {

// Notes the name of the entry the collector was last given, so that a refusal can name it.
class NameNote final : public ResourceVisitor {
 public:
  // Holds a reference, so the inner visitor must outlive this one.
  explicit NameNote(ResourceVisitor& inner) : inner_(inner) {}
  bool OnResource(const wchar_t* name, const PayloadView& view) override {
    // Noted before the entry is passed on, so the name is there even when the inner visitor
    // refuses it. The inner answer goes back unchanged, which keeps the search running just as it
    // would without the note.
    last = name;
    return inner_.OnResource(name, view);
  }
  std::wstring last;

 private:
  ResourceVisitor& inner_;
};

// The flag records that the name was a number, because the text "#5" alone does not say whether
// the entry had an id or a name.
struct Entry {
  std::wstring name;
  bool numbered = false;
};

// Returns TRUE to be given every entry. Names are copied, since the pointer is only good during
// the callback.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR user) {
  auto* entries = reinterpret_cast<std::vector<Entry>*>(user);
  Entry entry;
  entry.numbered = IS_INTRESOURCE(name);
  entry.name = entry.numbered ? Format(L"#%u", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name))) : name;
  entries->push_back(entry);
  return TRUE;
}

// The role words of inspect --json, and the listing's words for them.
struct RoleWords {
  // The role is the fixed word kept in the inspection, while words is the wording for people and
  // can change without touching it.
  const wchar_t* role;
  const wchar_t* words;
};
constexpr RoleWords kRoles[] = {
    {L"archive-packed", L"archive, packed: handed on as --install-archive"},
    {L"archive-uncompressed", L"archive, uncompressed: handed on as --uncompressed-archive"},
    {L"setup-patch", L"patch for the installed setup program"},
    {L"setup-cabinet", L"setup program in a cabinet"},
    {L"setup-plain", L"setup program, plain, written as setup.exe"},
    {L"second-archive", L"a second archive"},
    {L"second-setup", L"a second setup payload"},
    {L"numbered", L"numbered: not a payload (the pass over this type ends here)"},
    {L"empty", L"empty: not a payload, and the pass over this type ends here"},
    {L"no-role", L"neither role: the name begins with neither \"browser\" nor \"setup\""},
    {L"setup-program-name", L"setup payload named like the setup.exe made from it (a patch or cabinet may not be)"},
    {L"not-seen", L"not seen: the bootstrapper's pass over this type ended before it"},
    {L"not-reached", L"not seen: the bootstrapper stopped at an entry before it"},
    {L"archive-bad-name",
     L"archive with no plain file name (a path separator, a colon, a control character or one of * ? \" < > |)"},
    {L"setup-bad-name",
     L"setup payload with no plain file name (a path separator, a colon, a control character or one of * ? \" < > |)"},
    {L"archive-long-name", L"archive with a name of 260 characters or more"},
    {L"setup-long-name", L"setup payload with a name of 260 characters or more"},
};

const wchar_t* RoleText(const wchar_t* role) {
  for (const RoleWords& known : kRoles) {
    if (lstrcmpW(known.role, role) == 0) return known.words;
  }
  // A role without an entry in the table is shown as it is.
  return role;
}

// An archive is either packed or uncompressed, so the cabinet type counts as uncompressed for it.
// A setup payload has a meaning of its own under each type.
const wchar_t* RoleOf(const std::wstring& type, bool archive) {
  if (archive) return type == kPackedType ? L"archive-packed" : L"archive-uncompressed";
  if (type == kPackedType) return L"setup-patch";
  if (type == kCabinetType) return L"setup-cabinet";
  return L"setup-plain";
}

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before the shift; a top byte of 0x80 or more would otherwise be shifted
// into the sign bit of an int.
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// For a cabinet that passed the whole-cabinet check: what it holds.
void DescribeCabinet(const uint8_t* bytes, FoundPayload& found) {
  found.isCabinet = true;
  found.cabinetFiles = Read16(bytes + 28);
  const uint8_t* first = bytes + Read32(bytes + 16);
  const uint16_t folderType = Read16(bytes + 36 + ((Read16(bytes + 30) & 4) ? 4 + Read16(bytes + 36) : 0) + 6);
  found.cabinetMethod = (folderType & 0xF) == 0   ? L"stored"
                        : (folderType & 0xF) == 1 ? L"MSZIP"
                        : (folderType & 0xF) == 2 ? L"Quantum"
                                                  : L"LZX";
  found.cabinetEntry.clear();
  for (const uint8_t* c = first + 16; *c != 0; ++c) found.cabinetEntry += static_cast<wchar_t>(*c);
  found.cabinetEntrySize = Read32(first);
}

// Digests in slices, so that progress can tell how far a large payload is.
std::wstring Digest(const uint8_t* bytes, uint64_t size, const FoundPayload& found, Progress& progress) {
  constexpr uint64_t kSlice = uint64_t{16} * 1024 * 1024;
  progress.Begin(
      Format(L"SHA-256 of %ls %ls (%ls bytes)", found.type.c_str(), found.name.c_str(), Thousands(size).c_str()));
  Sha256 hash;
  Sha256Start(hash);
  for (uint64_t done = 0; done < size; done += kSlice) {
    Sha256Add(hash, bytes + done, static_cast<size_t>(size - done < kSlice ? size - done : kSlice));
    progress.Share(done, size);
  }
  progress.End();
  return Sha256Finish(hash);
}

// The SHA-256 of a whole file, read in slices; empty when it cannot be read.
std::wstring FileDigest(const wchar_t* path) {
  FileHolder file(
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsValid()) return std::wstring();
  std::vector<uint8_t> slice(1 << 20);
  Sha256 hash;
  Sha256Start(hash);
  DWORD read = 0;
  do {
    if (!ReadFile(file.Get(), slice.data(), static_cast<DWORD>(slice.size()), &read, nullptr)) return std::wstring();
    Sha256Add(hash, slice.data(), read);
  } while (read != 0);
  return Sha256Finish(hash);
}

// What the setup program a whole cabinet holds is, expanded as the bootstrapper expands it: by the cabinet
// library, from a file, into a file (both in the temporary folder, and deleted). With digest, also the
// SHA-256 of the program as expanded.
std::wstring ExpandedProgramFault(const PayloadView& cabinet, std::wstring* digest) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring folder(temp, length <= MAX_PATH ? length : 0);
  TemporaryFile cabinetFile;
  TemporaryFile program;
  if (folder.empty() || !MakeTemporaryFile(folder, L"iti", cabinetFile) ||
      !MakeTemporaryFile(folder, L"iti", program)) {
    return L"not known (no temporary file to expand it into: " + SystemMessage(GetLastError()) + L")";
  }
  bool written = false;
  {
    FileHolder file(CreateFileW(cabinetFile.path().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    written = file.IsValid() && WriteAt(file.Get(), 0, cabinet.data, static_cast<DWORD>(cabinet.size));
  }
  if (!written) return L"not known (it could not be written out to expand: " + SystemMessage(GetLastError()) + L")";
  // The expansion makes its file only as a new one: the name's placeholder goes first.
  if (!LoadCabinetLibrary() || !DeleteFileW(program.path().c_str()) ||
      !ExpandCabinet(cabinetFile.path().c_str(), program.path().c_str())) {
    return L"not known (the cabinet library did not expand it)";
  }
  uint8_t head[kImageHeaderBytes];
  size_t read = 0;
  if (!ReadHead(program.path(), head, sizeof(head), read)) return L"not known (the expanded program cannot be read)";
  if (digest != nullptr) *digest = FileDigest(program.path().c_str());
  return ProgramFault(head, read);
}

// A payload name the bootstrapper refuses, and with it the whole installer: its role word, or nothing.
const wchar_t* NameFault(const wchar_t* name, bool archive) {
  if (!IsPlainFileName(name)) return archive ? L"archive-bad-name" : L"setup-bad-name";
  if (wcslen(name) >= MAX_PATH) return archive ? L"archive-long-name" : L"setup-long-name";
  return nullptr;
}

// Lists the entries of one payload type as the bootstrapper's search meets them. An empty or numbered
// entry ends the pass over its type; a naming fault ends the whole search (searchEnded), and the run: at
// once, or for a patch or cabinet named like the setup program, at the end of its type's pass.
void ListType(HMODULE module, const wchar_t* type, bool& archiveSeen, bool& setupSeen, bool& searchEnded,
              Inspection& inspection, Progress* digests) {
  std::vector<Entry> entries;
  EnumResourceNamesW(module, type, CollectName, reinterpret_cast<LONG_PTR>(&entries));  // none: an empty list
  bool passEnded = false;
  bool endsAfterPass = false;
  for (const Entry& entry : entries) {
    DWORD size = 0;
    const wchar_t* name = entry.numbered ? MAKEINTRESOURCEW(_wtoi(entry.name.c_str() + 1)) : entry.name.c_str();
    const uint8_t* bytes = static_cast<const uint8_t*>(ResourceBytes(module, type, name, size));
    FoundPayload found;
    found.type = type;
    found.name = entry.name;
    found.size = size;

    const bool archive = !entry.numbered && StartsWithNoCase(name, L"browser");
    const bool setup = !entry.numbered && StartsWithNoCase(name, L"setup");
    if (searchEnded) {
      found.role = L"not-reached";
    } else if (passEnded) {
      found.role = L"not-seen";
    } else if (entry.numbered) {
      found.role = L"numbered";
      passEnded = true;
    } else if (size == 0 || bytes == nullptr) {
      found.role = L"empty";
      passEnded = true;
    } else if (!archive && !setup) {
      found.role = L"no-role";
      searchEnded = true;
    } else if (archive ? archiveSeen : setupSeen) {
      found.role = archive ? L"second-archive" : L"second-setup";
      searchEnded = true;
    } else if (NameFault(name, archive) != nullptr) {
      found.role = NameFault(name, archive);
      searchEnded = true;
    } else if (setup && lstrcmpW(type, kPlainType) != 0 && IsSetupProgramName(name)) {
      // Refused at the end of this type's pass: later entries of this type are still taken.
      found.role = L"setup-program-name";
      endsAfterPass = true;
    } else {
      found.role = RoleOf(type, archive);
      if (setup && lstrcmpW(type, kCabinetType) == 0 && IsWholeCabinet(bytes, size)) DescribeCabinet(bytes, found);
    }
    if (archive && !searchEnded) archiveSeen = true;
    if (setup && !searchEnded) setupSeen = true;
    if (digests != nullptr && bytes != nullptr) found.sha256 = Digest(bytes, size, found, *digests);
    std::wstring role = RoleText(found.role);
    if (found.isCabinet) {
      role += Format(L": %ls, %u file%ls, the first expanded: %ls, %ls bytes", found.cabinetMethod, found.cabinetFiles,
                     found.cabinetFiles == 1 ? L"" : L"s", found.cabinetEntry.c_str(),
                     Thousands(found.cabinetEntrySize).c_str());
    }
    inspection.lines.push_back(
        Format(L"  %-3ls %-24ls %15ls bytes  %ls", type, entry.name.c_str(), Thousands(size).c_str(), role.c_str()));
    inspection.payloads.push_back(found);
  }
  if (endsAfterPass) searchEnded = true;
}

// The verdict, by the product's own search, in the bootstrapper's order of types and outcomes.
void JudgePayloads(HMODULE module, bool expandCabinet, bool digests, Inspection& inspection, bool& patchRoute) {
  FoundPayloads found;
  NameNote note(found.collector);
  const RunOutcome outcome = FindPayloads(module, found, note);
  patchRoute = false;
  inspection.exitCode = Succeeded(outcome) ? 0 : outcome.exitCode;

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
  if (found.setupNamedLikeProgram) {
    inspection.problems.push_back(
        Format(L"%ls \"%ls\" is named like the setup.exe made from it (Windows ignores "
               L"letter case and trailing dots and spaces): the bootstrapper ends with %u",
               found.refusedType, found.setupName.chars, outcome.exitCode));
    return;
  }
  if (!Succeeded(outcome)) {
    // A naming fault: the entry last handed over is the one refused, under the type being searched.
    const wchar_t* why = outcome.detail == ERROR_TOO_MANY_NAMES         ? L"is a second payload of its role"
                         : outcome.detail == ERROR_FILENAME_EXCED_RANGE ? L"has a name of 260 characters or more"
                         : outcome.detail == ERROR_INVALID_NAME
                             ? L"has a name that is no plain file name"
                             : L"has a name that begins with neither \"browser\" nor \"setup\"";
    inspection.problems.push_back(Format(L"%ls \"%ls\" %ls: the bootstrapper ends with %u", found.refusedType,
                                         note.last.c_str(), why, outcome.exitCode));
    return;
  }
  patchRoute = lstrcmpW(found.setupType.chars, kPackedType) == 0;
  const std::wstring archiveFault = ArchiveFault(found.archiveBytes.data, static_cast<size_t>(found.archiveBytes.size));
  if (!archiveFault.empty()) {
    inspection.problems.push_back(Format(L"%ls \"%ls\" is %ls: the setup program cannot install from it",
                                         found.archiveType.chars, found.archiveName.chars, archiveFault.c_str()));
  }
  if (patchRoute) return;  // a patch is no program: the installed setup program reads it
  std::wstring programFault;
  if (lstrcmpW(found.setupType.chars, kCabinetType) == 0) {
    if (!IsWholeCabinet(found.setupBytes.data, static_cast<size_t>(found.setupBytes.size))) {
      inspection.exitCode = kExitSetupPayload;
      inspection.problems.push_back(
          Format(L"BL \"%ls\" is not one whole cabinet with good checksums: the "
                 L"bootstrapper ends with %u",
                 found.setupName.chars, kExitSetupPayload));
      return;
    }
    if (expandCabinet) {
      std::wstring digest;
      programFault = ExpandedProgramFault(found.setupBytes, digests ? &digest : nullptr);
      // The program inside is what a pipeline can check against its input.
      for (FoundPayload& payload : inspection.payloads) {
        if (lstrcmpW(payload.role, L"setup-cabinet") == 0 && payload.isCabinet) payload.cabinetEntrySha256 = digest;
      }
    }
  } else {
    programFault = ProgramFault(found.setupBytes.data, static_cast<size_t>(found.setupBytes.size));
  }
  if (!programFault.empty()) {
    inspection.exitCode = kExitSetupStartFailed;
    inspection.problems.push_back(
        Format(L"%ls \"%ls\" holds a setup program that is %ls: it cannot be started, "
               L"and the bootstrapper ends with %u",
               found.setupType.chars, found.setupName.chars, programFault.c_str(), kExitSetupStartFailed));
  }
}

void ReadPreviousVersion(HMODULE module, bool patchRoute, Inspection& inspection) {
  DWORD size = 0;
  const auto* text =
      static_cast<const wchar_t*>(ResourceBytes(module, RT_RCDATA, MAKEINTRESOURCEW(kPreviousVersionId), size));
  if (text == nullptr && size == 0) {
    inspection.lines.push_back(L"previous version: none (RT_RCDATA 1 absent)");
    return;
  }
  inspection.hasPreviousVersion = true;
  // Taken only whole, as the bootstrapper takes it: an even, non-zero size ending in the terminator.
  if (text == nullptr || size == 0 || size % 2 != 0 || text[size / 2 - 1] != L'\0') {
    inspection.lines.push_back(
        Format(L"previous version: RT_RCDATA 1 of %lu bytes, not a terminated UTF-16 text", size));
    inspection.problems.push_back(L"RT_RCDATA 1 is not a whole, terminated UTF-16 text: the bootstrapper ignores it");
    return;
  }
  inspection.previousVersionReadable = true;
  inspection.previousVersion.assign(text, wcsnlen(text, size / 2));
  inspection.lines.push_back(
      Format(L"previous version: \"%ls\" (RT_RCDATA 1, %lu bytes)", inspection.previousVersion.c_str(), size));
  if (inspection.previousVersion.size() + 1 != size / 2) {
    inspection.problems.push_back(
        L"RT_RCDATA 1 holds characters after a terminator: the bootstrapper reads only "
        L"up to the first");
  }
  const std::wstring fault = PreviousVersionFault(inspection.previousVersion, patchRoute);
  if (!fault.empty()) inspection.problems.push_back(fault);
}

// A signature is made over the whole file and stored at its end: one that does not end the file was made
// before the file last changed (signed, then packed or appended to), and no longer verifies. Its table is
// padded to 8 bytes; a signer that left the padding out of the directory's size leaves zeros after it.
bool SignatureEndsFile(const wchar_t* path, const ImageFacts& facts, uint64_t fileSize) {
  const uint64_t end = static_cast<uint64_t>(facts.certificateOffset) + facts.certificateSize;
  if (end == fileSize) return true;
  if (end > fileSize || fileSize > (end + 7) / 8 * 8) return false;
  FileHolder file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  uint8_t padding[8] = {};
  const DWORD count = static_cast<DWORD>(fileSize - end);
  if (!file.IsValid() || !ReadAt(file.Get(), end, padding, count)) return false;
  for (DWORD i = 0; i < count; ++i) {
    if (padding[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool InspectInstaller(const wchar_t* path, Inspection& inspection, Progress* digests, bool expandCabinet) {
  inspection = Inspection();
  inspection.lines.push_back(Format(L"installer: %ls", path));
  WIN32_FILE_ATTRIBUTE_DATA attributes = {};
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &attributes)) {
    inspection.problems.push_back(OpenFault(L"installer", path, GetLastError()));
    return false;
  }
  if (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    inspection.problems.push_back(OpenFault(L"installer", path, ERROR_ACCESS_DENIED));
    return false;
  }
  inspection.fileSize = static_cast<uint64_t>(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow;
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    const DWORD error = GetLastError();
    ImageFacts facts;
    inspection.problems.push_back(ReadImageFacts(path, facts) || error != ERROR_BAD_EXE_FORMAT
                                      ? OpenFault(L"installer", path, error)
                                      : Format(L"%ls is not a Windows program", path));
    return false;
  }
  inspection.loaded = true;
  inspection.lines.push_back(L"payloads, in the order the bootstrapper searches (type, name, size, role):");
  bool archiveSeen = false;
  bool setupSeen = false;
  bool searchEnded = false;
  const size_t before = inspection.lines.size();
  for (const wchar_t* type : kPayloadTypes) {
    ListType(module, type, archiveSeen, setupSeen, searchEnded, inspection, digests);
  }
  if (inspection.lines.size() == before) inspection.lines.push_back(L"  none");

  bool patchRoute = false;
  JudgePayloads(module, expandCabinet, digests != nullptr, inspection, patchRoute);
  ReadPreviousVersion(module, patchRoute, inspection);
  ReadIdentity(module, path, inspection);
  FreeLibrary(module);
  ImageFacts facts;
  inspection.signedFile = ReadImageFacts(path, facts) && facts.certificateSize != 0;
  inspection.lines.push_back(inspection.signedFile
                                 ? L"signature: Authenticode, not verified here (osslsigncode verify, signtool verify)"
                                 : L"signature: none");
  if (inspection.signedFile && !SignatureEndsFile(path, facts, inspection.fileSize)) {
    inspection.problems.push_back(
        L"the Authenticode signature is not at the end of the file: the file changed "
        L"after it was signed, and it no longer verifies (sign after packing)");
  }
  return inspection.problems.empty();
}
