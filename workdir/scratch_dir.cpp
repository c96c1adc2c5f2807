#include "workdir/scratch_dir.h"

#include <ntsecapi.h>
#include <sddl.h>

#include "text/holders.h"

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

bool MakeScratchDir(const wchar_t* base, PathBuffer& workDir, RunOutcome& outcome) {
  outcome = MakeOutcome(kExitPathTooLong);
  if (!BoundedCopy(workDir, base) || !BoundedAppend(workDir, kNamePrefix)) return false;
  const size_t nameStart = BoundedLength(workDir);
  if (workDir.capacity - nameStart < kRoomAfterPrefix) return false;

  SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!BuildScratchDirSecurity(base, descriptor)) {
    outcome = MakeOutcome(kExitWorkDirectorySecurity, GetLastError());
    return false;
  }
  LocalHolder descriptorHolder(descriptor);
  attributes.lpSecurityDescriptor = descriptor;

  outcome = MakeOutcome(kExitNoWorkDirectory);
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    // Zeroed before each draw so that a failed draw still yields a defined name.
    uint8_t random[4] = {0, 0, 0, 0};
    RtlGenRandom(random, sizeof(random));  // result not needed: a failed draw can only repeat a name
    HexEncode(random, sizeof(random), workDir.chars + nameStart, workDir.capacity - nameStart);
    workDir.chars[nameStart + kNameDigits] = L'\0';
    BoundedAppend(workDir, kNameSuffix);
    // Fails on an existing name, a missing base or a denial alike: each just leads to the next name.
    if (CreateDirectoryW(workDir.chars, descriptor != nullptr ? &attributes : nullptr)) {
      BoundedAppend(workDir, L"\\");
      outcome = MakeOutcome(kExitSuccess);
      break;
    }
  }
  return Succeeded(outcome);
}
