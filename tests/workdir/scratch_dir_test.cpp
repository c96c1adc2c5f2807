#include "workdir/scratch_dir.h"

#include <gtest/gtest.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "import_swap.h"
#include "process.h"
#include "release_ledger.h"
#include "scratch.h"
#include "workdir/remove.h"

namespace {

// One access list entry copied out by value, with the SID as text. The copy outlives the
// descriptor it came from, and whole lists can be compared with ==.
struct AceSeen {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::wstring sid;
  bool operator==(const AceSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AceSeen& ace) {
  return out << "{type " << int(ace.type) << ", flags 0x" << std::hex << int(ace.flags) << ", mask 0x" << ace.mask
             << std::dec << ", " << testing::PrintToString(ace.sid) << "}";
}

// What one NtCreateFile call was handed; path is the name without the "\\??\\" in front.
struct CreateCall {
  std::wstring path;
  std::wstring ntName;
  ACCESS_MASK access = 0;
  ULONG share = 0;
  ULONG disposition = 0;
  ULONG options = 0;
  bool hasAttributes = false;  // a security descriptor came with it
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  std::vector<AceSeen> aces;
};

// Returns "?" when the conversion fails. The system allocates the text with LocalAlloc, so it is
// copied and then freed here. The call is itself subject to a replaced ConvertSidToStringSidW,
// which ChosenSidText has to allow for.
std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

std::wstring WellKnownSidText(WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  if (!CreateWellKnownSid(type, nullptr, sid, &size)) return L"?";
  return SidText(sid);
}

// Handles TokenOwner and TokenUser; any value other than TokenOwner is read as a TOKEN_USER. The
// SID pointer in the result points into buffer, so the text has to be made before this function
// returns.
std::wstring TokenSidText(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"?";
  BYTE buffer[256];
  DWORD size = 0;
  std::wstring result = L"?";
  if (GetTokenInformation(token, which, buffer, sizeof(buffer), &size)) {
    result = SidText(which == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner
                                         : reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  }
  CloseHandle(token);
  return result;
}

using CreateFileFunction = decltype(&NtCreateFile);

// Wine does not store a directory's access list (it derives one from Unix permissions), so the tests look
// at the descriptor handed to NtCreateFile, which the product looks up in ntdll, rather than at what the
// directory reports afterwards.
class ScratchDirTest : public testing::Test {
 protected:
  static inline std::vector<CreateCall> calls;
  static inline bool createForReal = true;
  static inline CreateFileFunction realCreate = nullptr;
  static inline int draws = 0;

  static NTSTATUS NTAPI RecordingNtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                              PIO_STATUS_BLOCK status, PLARGE_INTEGER allocation, ULONG fileAttributes,
                                              ULONG share, ULONG disposition, ULONG options, PVOID ea, ULONG eaLength) {
    CreateCall call;
    call.ntName.assign(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(wchar_t));
    call.path = call.ntName.rfind(L"\\??\\", 0) == 0 ? call.ntName.substr(4) : call.ntName;
    call.access = access;
    call.share = share;
    call.disposition = disposition;
    call.options = options;
    if (attributes->SecurityDescriptor != nullptr) {
      call.hasAttributes = true;
      DWORD revision = 0;
      GetSecurityDescriptorControl(attributes->SecurityDescriptor, &call.control, &revision);
      BOOL present = FALSE;
      BOOL defaulted = FALSE;
      PACL dacl = nullptr;
      GetSecurityDescriptorDacl(attributes->SecurityDescriptor, &present, &dacl, &defaulted);
      for (DWORD i = 0; present && dacl != nullptr && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) break;
        call.aces.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, SidText(&ace->SidStart)});
      }
    }
    calls.push_back(call);
    if (!createForReal) {
      // Any handle for the holder to close; nothing is made.
      *handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      return 0;
    }
    return realCreate(handle, access, attributes, status, allocation, fileAttributes, share, disposition, options, ea,
                      eaLength);
  }

  // The first draw yields AB CD EF 12; each later one raises the first byte, so every draw names anew.
  static BOOLEAN WINAPI CountingRandom(PVOID buffer, ULONG length) {
    static const BYTE first[] = {0xAB, 0xCD, 0xEF, 0x12};
    auto* bytes = static_cast<BYTE*>(buffer);
    for (ULONG i = 0; i < length; ++i) bytes[i] = first[i % 4];
    // Only the first byte moves: draw 0 gives AB CD EF and the digits ABCDE, draw 1 gives AC CD EF
    // and ACCDE, draw 9 starts with B4. The byte wraps to 00 after FF, so 256 draws pass before a
    // name repeats.
    if (length > 0) bytes[0] = static_cast<BYTE>(bytes[0] + draws);
    ++draws;
    return TRUE;
  }

  // Before any fixture swaps the lookup.
  static void SetUpTestSuite() {
    realCreate = reinterpret_cast<CreateFileFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
  }

  void SetUp() override {
    calls.clear();
    createForReal = true;
    draws = 0;
  }

  ScratchDirectory base;
  ResolvedSwap createSwap{"NtCreateFile", reinterpret_cast<const void*>(&RecordingNtCreateFile)};
  ImportSwap randomSwap{"ADVAPI32.dll", "SystemFunction036", reinterpret_cast<const void*>(&CountingRandom)};
};

TEST_F(ScratchDirTest, NameIsBasePrefixFiveUpperCaseDigitsAndTmp) {
  ScratchDir workDir;
  RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
  ASSERT_TRUE(MakeScratchDir(base.path().c_str(), workDir, outcome));
  EXPECT_EQ(0u, outcome.exitCode);
  EXPECT_EQ(0u, outcome.detail);
  EXPECT_EQ(base.path() + L"QZ_ABCDE.tmp\\", std::wstring(workDir.path.chars));
  EXPECT_EQ(base.path().size() + 13, BoundedLength(workDir.path));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(workDir.path.chars) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(1u, calls.size());
}

TEST_F(ScratchDirTest, CreatesTheDirectoryAndHoldsItInOneCallSoThatNoOtherProcessCanRenameIt) {
  ScratchDir workDir;
  RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
  ASSERT_TRUE(MakeScratchDir(base.path().c_str(), workDir, outcome));
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(static_cast<ULONG>(FILE_CREATE), calls[0].disposition) << "never an existing directory";
  EXPECT_EQ(static_cast<ULONG>(FILE_DIRECTORY_FILE), calls[0].options & FILE_DIRECTORY_FILE);
  EXPECT_EQ(static_cast<ULONG>(FILE_SHARE_READ | FILE_SHARE_WRITE), calls[0].share) << "no delete sharing";
  EXPECT_EQ(static_cast<ACCESS_MASK>(DELETE), calls[0].access & DELETE) << "the removal goes through it";
  ASSERT_TRUE(workDir.handle.IsValid());

  // Another process, so that the sharing rules between two processes decide.
  const std::wstring path = std::wstring(workDir.path.chars, BoundedLength(workDir.path) - 1);
  const ExactRun intruder =
      RunExact(BinaryDirectory() + L"intruder.exe", L"intruder move \"" + path + L"\" \"" + path + L".away\"");
  ASSERT_TRUE(intruder.started) << intruder.startError;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), intruder.exitCode);
  int32_t attempts = 0;
  EXPECT_TRUE(RemoveHeldDirectory(workDir, attempts));
  EXPECT_EQ(1, attempts);
  EXPECT_FALSE(workDir.handle.IsValid());
  EXPECT_FALSE(PathExists(workDir.path.chars));
}

TEST_F(ScratchDirTest, NamesTheDirectoryToTheSystemAsItsOwnPathFunctionsDo) {
  createForReal = false;  // the names are only looked at
  struct {
    const wchar_t* base;
    const wchar_t* ntName;
  } const cases[] = {
      {L"C:\\Users\\u\\Downloads\\", L"\\??\\C:\\Users\\u\\Downloads\\QZ_ABCDE.tmp"},
      {L"\\\\server\\share\\setup\\", L"\\??\\UNC\\server\\share\\setup\\QZ_ABCDE.tmp"},
      {L"\\\\?\\C:\\Users\\u\\", L"\\??\\C:\\Users\\u\\QZ_ABCDE.tmp"},
      {L"\\\\.\\C:\\Users\\u\\", L"\\??\\C:\\Users\\u\\QZ_ABCDE.tmp"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.base)));
    calls.clear();
    draws = 0;
    ScratchDir workDir;
    RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
    EXPECT_TRUE(MakeScratchDir(row.base, workDir, outcome));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(std::wstring(row.ntName), calls[0].ntName);
    EXPECT_EQ(std::wstring(row.base) + L"QZ_ABCDE.tmp\\", std::wstring(workDir.path.chars));
  }
}

TEST_F(ScratchDirTest, BaseLengthDecidesBeforeAnythingIsCreated) {
  struct {
    size_t baseLength;
    bool created;
  } const cases[] = {{246, true}, {247, false}, {257, false}, {259, false}};
  createForReal = false;  // the paths are only measured here
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": base of " << cases[i].baseLength);
    calls.clear();
    std::wstring longBase = base.path();
    longBase.append(cases[i].baseLength - longBase.size() - 1, L'd');
    longBase += L'\\';
    ScratchDir workDir;
    RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
    EXPECT_EQ(cases[i].created, MakeScratchDir(longBase.c_str(), workDir, outcome));
    if (cases[i].created) {
      EXPECT_EQ(0u, outcome.exitCode);
      EXPECT_EQ(259u, BoundedLength(workDir.path));
      EXPECT_EQ(1u, calls.size());
    } else {
      EXPECT_EQ(108u, outcome.exitCode);
      EXPECT_EQ(0u, outcome.detail);
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST_F(ScratchDirTest, MissingBaseGivesUpAfterTenNewNames) {
  const std::wstring missing = base / L"missing\\";
  ScratchDir workDir;
  RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(MakeScratchDir(missing.c_str(), workDir, outcome));
  EXPECT_EQ(109u, outcome.exitCode);
  EXPECT_EQ(0u, outcome.detail);
  ASSERT_EQ(10u, calls.size());
  std::set<std::wstring> names;
  for (const CreateCall& call : calls) names.insert(call.path);
  EXPECT_EQ(10u, names.size()) << "each attempt must draw a new name";
  EXPECT_EQ(10, draws);
}

// A name that is taken, by another run's directory or by a file, is never used or entered: the next draw
// names the work directory, and what was there stays as it was.
TEST_F(ScratchDirTest, TakenNameLeadsToTheNextAndIsLeftAlone) {
  const struct {
    const char* name;
    bool directory;
  } rows[] = {{"a directory with a file in it", true}, {"a file", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirectory folder;
    const std::wstring taken = folder / L"QZ_ABCDE.tmp";  // the first draw's name
    const std::wstring kept = row.directory ? taken + L"\\archive.7z" : taken;
    if (row.directory) {
      ASSERT_TRUE(CreateDirectoryW(taken.c_str(), nullptr)) << GetLastError();
    }
    CreateFileWithText(kept, "older");
    WIN32_FILE_ATTRIBUTE_DATA before = {};
    ASSERT_TRUE(GetFileAttributesExW(kept.c_str(), GetFileExInfoStandard, &before)) << GetLastError();

    calls.clear();
    draws = 0;
    ScratchDir workDir;
    RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
    ASSERT_TRUE(MakeScratchDir(folder.path().c_str(), workDir, outcome));
    EXPECT_EQ(0u, outcome.exitCode);
    EXPECT_EQ(folder.path() + L"QZ_ACCDE.tmp\\", std::wstring(workDir.path.chars)) << "the second draw's name";
    EXPECT_EQ(2u, calls.size());
    std::vector<std::wstring> entries = FolderEntries(folder.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::wstring>{L"QZ_ABCDE.tmp", L"QZ_ACCDE.tmp"}), entries);
    EXPECT_TRUE(FolderEntries(workDir.path.chars).empty());
    if (row.directory) {
      EXPECT_EQ(std::vector<std::wstring>{L"archive.7z"}, FolderEntries(taken + L"\\"));
    }
    WIN32_FILE_ATTRIBUTE_DATA after = {};
    ASSERT_TRUE(GetFileAttributesExW(kept.c_str(), GetFileExInfoStandard, &after)) << GetLastError();
    EXPECT_EQ(before.dwFileAttributes, after.dwFileAttributes);
    EXPECT_EQ(std::optional<std::string>("older"), ReadWholeFile(kept));
    EXPECT_EQ(0, CompareFileTime(&before.ftLastWriteTime, &after.ftLastWriteTime));
  }
}

TEST_F(ScratchDirTest, AccessListIsProtectedAndNamesTheTokensDefaultOwner) {
  const std::wstring owner = TokenSidText(TokenOwner);
  ASSERT_NE(L"?", owner);
  // Only a token whose user differs from its default owner shows that the entry names the owner and not
  // the user: Wine's does, and an elevated administrator's (the Administrators group owns what it makes);
  // a standard account's names the user for both.
  if (TokenSidText(TokenUser) == owner) {
    GTEST_SKIP() << "the token's user is its default owner: the owner entry cannot be told from a user entry";
  }

  ScratchDir workDir;
  RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
  ASSERT_TRUE(MakeScratchDir(base.path().c_str(), workDir, outcome));
  ASSERT_EQ(1u, calls.size());
  const CreateCall& call = calls[0];
  ASSERT_TRUE(call.hasAttributes);
  EXPECT_EQ(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, call.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED));

  const BYTE contents = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;
  const std::wstring admins = WellKnownSidText(WinBuiltinAdministratorsSid);
  const std::wstring system = WellKnownSidText(WinLocalSystemSid);
  const std::vector<AceSeen> expected = {
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, admins},
      {ACCESS_ALLOWED_ACE_TYPE, contents, GENERIC_ALL, admins},
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, system},
      {ACCESS_ALLOWED_ACE_TYPE, contents, GENERIC_ALL, system},
      {ACCESS_ALLOWED_ACE_TYPE, contents, GENERIC_ALL, WellKnownSidText(WinCreatorOwnerSid)},
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, owner},
  };
  EXPECT_EQ(expected, call.aces);
}

// Succeeds but leaves FILE_PERSISTENT_ACLS out of the flags. The other outputs stay untouched, and
// flags must not be null.
BOOL WINAPI NoAclVolumeInformation(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD flags, LPWSTR, DWORD) {
  *flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;  // as FAT32 or exFAT report
  return TRUE;
}
BOOL WINAPI FailingVolumeInformation(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD) {
  SetLastError(ERROR_NOT_READY);
  return FALSE;
}
BOOL WINAPI FailingVolumePathName(LPCWSTR, LPWSTR, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
BOOL WINAPI DeniedOpenProcessToken(HANDLE, DWORD, PHANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI FailingSidToString(PSID, LPWSTR*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

TEST_F(ScratchDirTest, NoDescriptorWhereTheVolumeKeepsNoAccessListsOrCannotBeExamined) {
  // Both volumes Wine offers keep access lists; the other volumes are stand-ins.
  struct {
    const char* shows;
    const char* function;
    const void* replacement;
  } const cases[] = {
      {"no persistent access lists", "GetVolumeInformationW", reinterpret_cast<const void*>(&NoAclVolumeInformation)},
      {"volume information fails", "GetVolumeInformationW", reinterpret_cast<const void*>(&FailingVolumeInformation)},
      {"volume path fails", "GetVolumePathNameW", reinterpret_cast<const void*>(&FailingVolumePathName)},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    calls.clear();
    ImportSwap volume("KERNEL32.dll", cases[i].function, cases[i].replacement);
    ImportSwap token("ADVAPI32.dll", "OpenProcessToken", reinterpret_cast<const void*>(&DeniedOpenProcessToken));
    ScratchDir workDir;
    RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
    EXPECT_TRUE(MakeScratchDir(base.path().c_str(), workDir, outcome)) << "the owner is never asked for";
    ASSERT_EQ(1u, calls.size());
    EXPECT_FALSE(calls[0].hasAttributes);
    EXPECT_TRUE(PathExists(workDir.path.chars));
  }
}

TEST_F(ScratchDirTest, OwnerThatCannotBeHadStopsBeforeAnyCreation) {
  struct {
    const char* function;
    const void* replacement;
    DWORD error;
  } const cases[] = {
      {"OpenProcessToken", reinterpret_cast<const void*>(&DeniedOpenProcessToken), ERROR_ACCESS_DENIED},
      {"ConvertSidToStringSidW", reinterpret_cast<const void*>(&FailingSidToString), ERROR_NOT_ENOUGH_MEMORY},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].function);
    calls.clear();
    ImportSwap failing("ADVAPI32.dll", cases[i].function, cases[i].replacement);
    ScratchDir workDir;
    RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
    EXPECT_FALSE(MakeScratchDir(base.path().c_str(), workDir, outcome));
    EXPECT_EQ(117u, outcome.exitCode);
    EXPECT_EQ(cases[i].error, outcome.detail);
    EXPECT_TRUE(calls.empty());
  }
}

// The owner's text that the stand-in below hands out once, as the system would: in a LocalAlloc'ed block.
// Later calls (the recorder reading the access list back) get the real conversion.
std::wstring ownerText;
bool ownerTextGiven = false;
decltype(&::ConvertSidToStringSidW) realSidToString = nullptr;
BOOL WINAPI ChosenSidText(PSID sid, LPWSTR* text) {
  // The first conversion must be the one MakeScratchDir makes for the owner; the recorder's
  // conversions follow during the creation. ownerTextGiven has to be false again before each run.
  if (ownerTextGiven) return realSidToString(sid, text);
  ownerTextGiven = true;
  const SIZE_T bytes = (ownerText.size() + 1) * sizeof(wchar_t);
  *text = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, bytes));
  if (*text == nullptr) return FALSE;
  CopyMemory(*text, ownerText.c_str(), bytes);
  return TRUE;
}

TEST_F(ScratchDirTest, AccessListTextHoldsTheLongestOwnerThatFitsAndNoMore) {
  // The text has room for 299 characters: 92 fixed, the owner and ")". No real SID comes near 206
  // characters (15 sub-authorities of 10 digits make about 180), so the owner's text comes from a
  // stand-in; leading zeros keep it a valid SID of the chosen length.
  const std::wstring owner = L"S-1-5-21-1-2-3-1000";
  struct {
    size_t length;
    bool fits;
  } const cases[] = {{206, true}, {207, false}};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": owner of " << cases[i].length << " characters");
    calls.clear();
    ownerText = L"S-1-5-21-" + std::wstring(cases[i].length - owner.size(), L'0') + owner.substr(9);
    ASSERT_EQ(cases[i].length, ownerText.size());
    ReleaseLedger ledger;
    ImportSwap sidText("ADVAPI32.dll", "ConvertSidToStringSidW", reinterpret_cast<const void*>(&ChosenSidText));
    realSidToString = sidText.Original<decltype(&::ConvertSidToStringSidW)>();
    ownerTextGiven = false;
    ScratchDir workDir;
    RunOutcome outcome = MakeOutcome(0xBAD, 0xBAD);
    SetLastError(0xDEADBEEF);
    const bool made = MakeScratchDir(base.path().c_str(), workDir, outcome);
    EXPECT_TRUE(ledger.AllFreedOnce()) << "the SID text and the descriptor are freed on both routes";
    if (cases[i].fits) {
      EXPECT_TRUE(made);
      EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(outcome));
      ASSERT_EQ(1u, calls.size());
      ASSERT_EQ(6u, calls[0].aces.size());
      EXPECT_EQ(owner, calls[0].aces[5].sid);
      int32_t attempts = 0;
      EXPECT_TRUE(RemoveHeldDirectory(workDir, attempts));
    } else {
      EXPECT_FALSE(made);
      EXPECT_EQ(PackOutcome(MakeOutcome(117, ERROR_INSUFFICIENT_BUFFER)), PackOutcome(outcome));
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_TRUE(FindWorkDirectories(base.path()).empty());
  }
}

}  // namespace
