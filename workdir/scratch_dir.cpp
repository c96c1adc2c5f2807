#include "workdir/scratch_dir.h"

#include <ntsecapi.h>
#include <sddl.h>
#include <winternl.h>

#include "text/system_library.h"

namespace {

constexpr wchar_t kNamePrefix[] = L"QZ_";
constexpr wchar_t kNameSuffix[] = L".tmp";
constexpr size_t kNameDigits = 5;
constexpr int kCreationAttempts = 10;
// Five digits, ".tmp" and "\" after "QZ_"; plus room for the terminator of the eight digits drawn.
constexpr size_t kRoomAfterPrefix = 11;
constexpr size_t kSecurityTextCapacity = 300;
constexpr wchar_t kFixedSecurityText[] =
    L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)(A;;FA;;;";

using CreateFileFunction = decltype(&NtCreateFile);
// A path of 259 characters, with "\\" in front of a share's turned into the six more of "\??\UNC\".
using NtName = BoundedBuffer<kPathCapacity + 6>;

// The system's own name of a full path, as its path functions make it: "\??\" before a path from a drive,
// "\??\UNC\" in place of the two backslashes before a share, "\??\" in place of the "\\?\" or "\\.\"
// of a path in the device form.
bool BuildNtName(NtName& name, const wchar_t* path) {
  const wchar_t* prefix = L"\\??\\";
  const wchar_t* rest = path;
  if (path[0] == L'\\' && path[1] == L'\\') {
    const bool deviceForm = (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\';
    if (!deviceForm) prefix = L"\\??\\UNC\\";
    rest = path + (deviceForm ? 4 : 2);
  }
  return BoundedCopy(name, prefix) && BoundedAppend(name, rest);
}

// Creates the directory at path and holds it by the handle it is created with: in one step, so that what is
// held is the directory this call made and no other that a rename put at the path afterwards. CreateDirectoryW
// would only name it, and a directory opened by name again could be anyone's.
bool CreateHeldDirectory(CreateFileFunction create, const wchar_t* path, PSECURITY_DESCRIPTOR descriptor,
                         FileHolder& handle) {
  NtName ntName;
  if (!BuildNtName(ntName, path)) return false;
  UNICODE_STRING name;
  name.Length = static_cast<USHORT>(BoundedLength(ntName) * sizeof(wchar_t));
  name.MaximumLength = static_cast<USHORT>(name.Length + sizeof(wchar_t));
  name.Buffer = ntName.chars;
  OBJECT_ATTRIBUTES attributes;
  FillBytes(&attributes, 0, sizeof(attributes));
  attributes.Length = sizeof(attributes);
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;  // as Win32 names files
  attributes.SecurityDescriptor = descriptor;
  IO_STATUS_BLOCK status;
  HANDLE created = INVALID_HANDLE_VALUE;
  // Deletion is the only access the removal needs; without delete sharing nobody can rename or delete it.
  if (create(&created, DELETE | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
             nullptr, 0) < 0) {
    return false;
  }
  *handle.Receive() = created;
  return true;
}

}  // namespace

bool GetOwnerSidString(wchar_t*& sid) {
  HandleHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return false;

  DWORD size = 0;
  if (GetTokenInformation(token.Get(), TokenOwner, nullptr, 0, &size) || size == 0 ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  LocalHolder owner(LocalAlloc(LMEM_ZEROINIT, size));
  if (!owner.IsValid()) return false;
  if (!GetTokenInformation(token.Get(), TokenOwner, owner.Get(), size, &size)) return false;
  return ConvertSidToStringSidW(static_cast<TOKEN_OWNER*>(owner.Get())->Owner, &sid) != FALSE;
}

bool BuildScratchDirSecurity(const wchar_t* base, PSECURITY_DESCRIPTOR& descriptor) {
  descriptor = nullptr;

  // A volume that cannot be examined, or keeps no access lists (FAT32, exFAT), gets none.
  PathBuffer volume;
  if (!GetVolumePathNameW(base, volume.chars, static_cast<DWORD>(volume.capacity))) return true;
  DWORD flags = 0;
  if (!GetVolumeInformationW(volume.chars, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return true;
  if ((flags & FILE_PERSISTENT_ACLS) == 0) return true;

  wchar_t* sid = nullptr;
  if (!GetOwnerSidString(sid)) return false;
  LocalHolder ownerSid(sid);

  BoundedBuffer<kSecurityTextCapacity> text;
  if (!BoundedAppend(text, kFixedSecurityText) || !BoundedAppend(text, sid) || !BoundedAppend(text, L")")) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(text.chars, SDDL_REVISION_1, &descriptor, nullptr) !=
         FALSE;
}

bool MakeScratchDir(const wchar_t* base, ScratchDir& workDir, RunOutcome& outcome) {
  PathBuffer& path = workDir.path;
  outcome = MakeOutcome(kExitPathTooLong);
  if (!BoundedCopy(path, base) || !BoundedAppend(path, kNamePrefix)) return false;
  const size_t nameStart = BoundedLength(path);
  if (path.capacity - nameStart < kRoomAfterPrefix) return false;

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!BuildScratchDirSecurity(base, descriptor)) {
    outcome = MakeOutcome(kExitWorkDirectorySecurity, GetLastError());
    return false;
  }
  LocalHolder descriptorHolder(descriptor);

  outcome = MakeOutcome(kExitNoWorkDirectory);
  // ntdll is in every process; its function is looked up, as the import table holds two system DLLs only.
  const auto create = ResolveExport<CreateFileFunction>(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile");
  for (int attempt = 0; create != nullptr && attempt < kCreationAttempts; ++attempt) {
    // Zeroed before each draw so that a failed draw still yields a defined name.
    uint8_t random[4] = {0, 0, 0, 0};
    RtlGenRandom(random, sizeof(random));  // result not needed: a failed draw can only repeat a name
    HexEncode(random, sizeof(random), path.chars + nameStart, path.capacity - nameStart);
    path.chars[nameStart + kNameDigits] = L'\0';
    BoundedAppend(path, kNameSuffix);
    // Fails on an existing name, a missing base or a denial alike: each just leads to the next name.
    if (CreateHeldDirectory(create, path.chars, descriptor, workDir.handle)) {
      BoundedAppend(path, L"\\");
      outcome = MakeOutcome(kExitSuccess);
      break;
    }
  }
  return Succeeded(outcome);
}
