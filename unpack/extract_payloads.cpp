#include "unpack/extract_payloads.h"

#include "unpack/cabinet.h"
#include "unpack/file_seal.h"
#include "workdir/remove.h"

// The name becomes a file name in the work directory. A separator or a stream's colon would put the file
// elsewhere ("browser\..\x" beside the work directory, over whatever is there), and the other characters
// that Windows refuses in file names would only fail the write, after the archive is out.
bool IsPlainFileName(const wchar_t* name) {
  for (; *name != L'\0'; ++name) {
    const wchar_t c = *name;
    if (c < 0x20 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
        c == L'>' || c == L'|') {
      return false;
    }
  }
  return true;
}

namespace {

constexpr wchar_t kArchivePrefix[] = L"browser";
constexpr wchar_t kSetupPrefix[] = L"setup";

// Records one payload of a role; a second one of the same role, a name that is no plain file name, or one
// too long for a path stops the pass with the reason.
bool TakePayload(const wchar_t* name, const PayloadView& view, PathBuffer& storedName, PayloadView& storedBytes,
                 int32_t& error) {
  if (storedBytes.size != 0) {
    error = ERROR_TOO_MANY_NAMES;
    return false;
  }
  if (!IsPlainFileName(name)) {
    error = ERROR_INVALID_NAME;
    return false;
  }
  if (!BoundedCopy(storedName, name)) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  storedBytes = view;
  return true;
}

BOOL CALLBACK VisitOneName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR user) {
  auto* visitor = reinterpret_cast<ResourceVisitor*>(user);
  // Named entries come before the integer ones in a resource directory: at the first integer every
  // name has been seen.
  if (visitor == nullptr || IS_INTRESOURCE(name)) return FALSE;

  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return FALSE;
  const DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  // An empty or unloadable entry ends the pass silently; a payload still missing at the end is reported.
  if (size == 0 || bytes == nullptr) return FALSE;

  PayloadView view;
  view.data = static_cast<const uint8_t*>(bytes);
  view.size = size;
  return visitor->OnResource(name, view) ? TRUE : FALSE;
}

bool BuildPath(PathBuffer& path, const wchar_t* directory, const wchar_t* name) {
  return BoundedCopy(path, directory) && BoundedAppend(path, name);
}

}  // namespace

bool IsSetupProgramName(const wchar_t* name) {
  int length = lstrlenW(name);
  while (length > 0 && (name[length - 1] == L'.' || name[length - 1] == L' ')) --length;
  return CompareStringOrdinal(name, length, kSetupFileName, -1, TRUE) == CSTR_EQUAL;
}

bool PayloadCollector::OnResource(const wchar_t* name, const PayloadView& view) {
  // "browser" is asked first, so a name that would match both is the archive.
  if (StartsWithNoCase(name, kArchivePrefix)) return TakePayload(name, view, *archiveName, *archiveBytes, *error);
  if (StartsWithNoCase(name, kSetupPrefix)) return TakePayload(name, view, *setupName, *setupBytes, *error);
  *error = ERROR_INVALID_DATA;
  return false;
}

bool VisitNamedResources(HMODULE module, const wchar_t* type, ResourceVisitor& visitor) {
  return EnumResourceNamesW(module, type, VisitOneName, reinterpret_cast<LONG_PTR>(&visitor)) != FALSE;
}

RunOutcome FindPayloads(HMODULE module, FoundPayloads& found, ResourceVisitor& visitor) {
  for (const wchar_t* type : kPayloadTypes) {
    found.error = 0;
    // result not needed: a type without entries, or an image without resources, simply found nothing
    VisitNamedResources(module, type, visitor);
    if (found.error != 0) {
      found.refusedType = type;
      const uint32_t exitCode = BoundedLength(found.archiveType) == 0 ? kExitArchivePayload : kExitSetupPayload;
      return MakeOutcome(exitCode, static_cast<uint32_t>(found.error));
    }
    if (BoundedLength(found.archiveType) == 0 && found.archiveBytes.size != 0) BoundedCopy(found.archiveType, type);
    if (BoundedLength(found.setupType) == 0 && found.setupBytes.size != 0) {
      // A patch or a cabinet is written under its own name beside the setup program made from it, which
      // is always "setup.exe": named so, the two are one file, and the patch step would delete the new
      // program as the patch, or the cabinet be expanded onto itself.
      if (lstrcmpW(type, kPlainType) != 0 && IsSetupProgramName(found.setupName.chars)) {
        found.error = ERROR_INVALID_NAME;
        found.refusedType = type;
        found.setupNamedLikeProgram = true;
        return MakeOutcome(kExitSetupPayload, ERROR_INVALID_NAME);
      }
      BoundedCopy(found.setupType, type);
    }
  }
  if (found.archiveBytes.size == 0) return MakeOutcome(kExitArchivePayload, ERROR_FILE_NOT_FOUND);
  if (found.setupBytes.size == 0) return MakeOutcome(kExitSetupPayload, ERROR_FILE_NOT_FOUND);
  return MakeOutcome(kExitSuccess);
}

RunOutcome ExtractPayloads(HMODULE module, const wchar_t* workDir, PathBuffer& setupPath, PayloadType& setupType,
                           PathBuffer& archivePath, PayloadType& archiveType, int32_t& maxDeleteAttempts,
                           FileHolder& setupProgram) {
  FoundPayloads found;
  const RunOutcome search = FindPayloads(module, found, found.collector);
  BoundedCopy(archiveType, found.archiveType.chars);  // fits: both are PayloadTypes
  BoundedCopy(setupType, found.setupType.chars);
  if (!Succeeded(search)) return search;
  // A path stays set only for a file the run made: after a failed write nothing of the run's lies there,
  // and whatever does (a file of another's, under the name) is left to its owner.
  if (!BuildPath(archivePath, workDir, found.archiveName.chars)) return MakeOutcome(kExitPathTooLong);
  if (!WritePayloadToFile(found.archiveBytes, archivePath.chars)) {
    archivePath.Clear();
    return MakeOutcome(kExitArchivePayload, GetLastError());
  }

  // A plain setup program is always "setup.exe"; a cabinet or a patch keeps its resource name. The setup
  // program that this run starts, plain or expanded, is sealed as it is written and held once it is.
  const bool plainSetup = lstrcmpW(setupType.chars, kPlainType) == 0;
  const bool cabinetSetup = lstrcmpW(setupType.chars, kCabinetType) == 0;
  // A plain setup program is compared with its payload's bytes; an expanded one, which the run has nowhere
  // else, by its checksum.
  FileSeal seal;
  if (cabinetSetup && !DrawSealKey(seal)) return MakeOutcome(kExitSetupPayloadWrite, GetLastError());
  if (plainSetup) seal.bytes = found.setupBytes.data;
  if (!BuildPath(setupPath, workDir, plainSetup ? kSetupFileName : found.setupName.chars)) {
    return MakeOutcome(kExitPathTooLong);
  }
  if (!WritePayloadToFile(found.setupBytes, setupPath.chars, plainSetup ? &seal : nullptr)) {
    setupPath.Clear();
    return MakeOutcome(kExitSetupPayloadWrite, GetLastError());
  }
  if (cabinetSetup) {
    PathBuffer expandedPath;
    if (!BuildPath(expandedPath, workDir, kSetupFileName)) return MakeOutcome(kExitPathTooLong);
    const bool expanded = ExpandCabinet(setupPath.chars, expandedPath.chars, &seal);
    int32_t attempts = 0;
    RemoveWithRetries(setupPath.chars, attempts);  // result not needed: the run's removal tries the folder again
    RaiseMaxDeleteAttempts(maxDeleteAttempts, attempts);
    if (!expanded) {
      setupPath.Clear();
      return MakeOutcome(kExitSetupPayload);
    }
    BoundedCopy(setupPath, expandedPath.chars);  // fits: both are PathBuffers
  } else if (!plainSetup) {
    return MakeOutcome(kExitSuccess);  // a patch, for the installed setup program
  }
  const DWORD refused = HoldSealedFile(setupPath, seal, setupProgram);
  if (refused == ERROR_SUCCESS) return MakeOutcome(kExitSuccess);
  return MakeOutcome(plainSetup ? kExitSetupPayloadWrite : kExitSetupPayload, refused);
}
