#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "held_file.h"
#include "import_swap.h"
#include "process.h"
#include "scratch.h"
#include "workdir/remove.h"

namespace {

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

void CreateDirectoryOrFail(const std::wstring& path) {
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
}

// ---------------------------------------------------------------------------------------------------------
// RemoveWithRetries: what goes at once.

struct ImmediateCase {
  const char* name;
  // Builds the path to remove inside `scratch`; the path need not exist.
  std::wstring (*prepare)(const ScratchDirectory& scratch);
  bool removed;
};

void PrintTo(const ImmediateCase& c, std::ostream* out) { *out << c.name; }

class RemoveAtOnceTest : public testing::TestWithParam<ImmediateCase> {};

TEST_P(RemoveAtOnceTest, EndsOnTheFirstAttempt) {
  ScratchDirectory scratch;
  const std::wstring path = GetParam().prepare(scratch);
  ASSERT_FALSE(HasFatalFailure());
  int32_t attempts = 77;  // whatever the caller left there is replaced
  EXPECT_EQ(GetParam().removed, RemoveWithRetries(path.c_str(), attempts)) << path.c_str();
  EXPECT_EQ(1, attempts);
  if (GetParam().removed) {
    EXPECT_FALSE(PathExists(path));
  }
}

const ImmediateCase kAtOnceCases[] = {
    {"MissingFile", [](const ScratchDirectory& s) { return s / L"absent.bin"; }, true},
    {"MissingParent", [](const ScratchDirectory& s) { return s / L"absent\\setup.exe"; }, true},
    {"PlainFile",
     [](const ScratchDirectory& s) {
       CreateFileWithText(s / L"archive.7z");
       return s / L"archive.7z";
     },
     true},
    {"ReadOnlyFile",
     [](const ScratchDirectory& s) {
       CreateFileWithText(s / L"setup.exe");
       EXPECT_TRUE(SetFileAttributesW((s / L"setup.exe").c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
       return s / L"setup.exe";
     },
     true},
    {"EmptyDirectory",
     [](const ScratchDirectory& s) {
       CreateDirectoryOrFail(s / L"work");
       return s / L"work";
     },
     true},
    {"EmptyDirectoryWithTrailingBackslash",
     [](const ScratchDirectory& s) {
       CreateDirectoryOrFail(s / L"work");
       return s / L"work\\";
     },
     true},
    // Windows denies removing a read-only directory until the attribute is cleared; Wine removes it at once.
    {"ReadOnlyEmptyDirectory",
     [](const ScratchDirectory& s) {
       CreateDirectoryOrFail(s / L"work");
       EXPECT_TRUE(SetFileAttributesW((s / L"work").c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
       return s / L"work\\";
     },
     true},
    // Errors that waiting cannot mend end at once instead of costing a hundred pauses.
    {"NameWithLessThan", [](const ScratchDirectory& s) { return s / L"a<b"; }, false},
    {"NameWithBar", [](const ScratchDirectory& s) { return s / L"a|b"; }, false},
    {"NameWithQuote", [](const ScratchDirectory& s) { return s / L"a\"b"; }, false},
    {"DirectoryWithBar", [](const ScratchDirectory& s) { return s / L"a|b\\setup.exe"; }, false},
};

INSTANTIATE_TEST_SUITE_P(, RemoveAtOnceTest, testing::ValuesIn(kAtOnceCases),
                         [](const testing::TestParamInfo<ImmediateCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------
// RemoveWithRetries: waiting for others.

TEST(RemoveWaitTest, FileHeldByAnotherProcessGoesOnceItIsLetGo) {
  ScratchDirectory scratch;
  const std::wstring path = scratch / L"setup.exe";
  CreateFileWithText(path);
  HeldFile holder(path, 600000);
  ASSERT_TRUE(holder.Holding());

  int32_t attempts = 0;
  bool letGo = false;
  {
    FirstRemovalPause pause([&] { letGo = holder.LetGo(); });
    EXPECT_TRUE(RemoveWithRetries(path.c_str(), attempts));
  }
  EXPECT_TRUE(letGo);
  EXPECT_EQ(2, attempts) << "refused while held, gone at the attempt after the holder let go";
  EXPECT_FALSE(PathExists(path));
}

TEST(RemoveWaitTest, FileHeldPastTheLimitIsLeftAfterAHundredAttempts) {
  ScratchDirectory scratch;
  const std::wstring path = scratch / L"setup.exe";
  CreateFileWithText(path);
  HeldFile holder(path, 600000);  // terminated when the test ends
  ASSERT_TRUE(holder.Holding());

  int32_t attempts = 0;
  const ULONGLONG started = GetTickCount64();
  EXPECT_FALSE(RemoveWithRetries(path.c_str(), attempts));
  const ULONGLONG elapsed = GetTickCount64() - started;
  EXPECT_EQ(kMaxRemoveAttempts, attempts);
  // Every pause between the attempts, less a tick of a coarse timer (Windows' default is 15.6 ms) each.
  constexpr ULONGLONG kTimerTickMilliseconds = 16;
  EXPECT_GE(elapsed, (kMaxRemoveAttempts - 1) * (kRemovePauseMilliseconds - kTimerTickMilliseconds));
  EXPECT_TRUE(PathExists(path));
}

TEST(RemoveWaitTest, FileKeptOpenWithDeleteSharingIsLeftAfterAHundredCountedAttempts) {
  // Windows refuses to open a file whose deletion is pending; Wine opens it and accepts the disposition
  // again. Either way the holder keeps the file until it lets go, and the removal waits for it. A holder
  // that may write (a setup program still logging into its own file, say) is waited out alike, and the file
  // goes when that holder closes too.
  const struct {
    const char* name;
    DWORD access;
  } rows[] = {
      {"reading", GENERIC_READ}, {"writing", GENERIC_WRITE}, {"reading and writing", GENERIC_READ | GENERIC_WRITE}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirectory scratch;
    const std::wstring path = scratch / L"setup.exe";
    CreateFileWithText(path);
    HANDLE holder = CreateFileW(path.c_str(), row.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder) << GetLastError();

    int32_t attempts = 0;
    bool removed = true;
    bool finished = false;
    int pauses = 0;
    {
      FirstRemovalPause pause(nullptr);  // the pauses are counted and skipped, to keep the test fast
      // A loop that never counts these rounds never ends: the test gives up on it after a generous time,
      // and letting the file go then ends the loop.
      auto removal = std::async(std::launch::async, [&] { removed = RemoveWithRetries(path.c_str(), attempts); });
      finished = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      if (!finished) CloseHandle(std::exchange(holder, INVALID_HANDLE_VALUE));
      pauses = pause.pauses();
    }
    ASSERT_TRUE(finished) << "the removal went round without counting";
    EXPECT_FALSE(removed);
    EXPECT_EQ(kMaxRemoveAttempts, attempts);
    EXPECT_EQ(kMaxRemoveAttempts - 1, pauses);
    EXPECT_TRUE(PathExists(path)) << "still held";

    CloseHandle(holder);
    EXPECT_FALSE(PathExists(path)) << "the deletion the removal asked for happens once the holder lets go";
  }
}

TEST(RemoveWaitTest, DirectoryGoesOnceItsLastEntryIsRemoved) {
  ScratchDirectory scratch;
  const std::wstring directory = scratch / L"work\\";
  CreateDirectoryOrFail(directory);
  const std::wstring entry = directory + L"archive.7z";
  CreateFileWithText(entry);

  int32_t attempts = 0;
  bool removed = false;
  {
    FirstRemovalPause pause([&entry] { EXPECT_TRUE(DeleteFileW(entry.c_str())) << GetLastError(); });
    removed = RemoveWithRetries(directory.c_str(), attempts);
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(2, attempts) << "refused while it held the entry, gone at the attempt after";
  EXPECT_FALSE(PathExists(directory));
}

TEST(RemoveWaitTest, DirectoryThatKeepsAnEntryIsLeftAfterAHundredAttempts) {
  ScratchDirectory scratch;
  const std::wstring directory = scratch / L"work\\";
  CreateDirectoryOrFail(directory);
  CreateFileWithText(directory + L"archive.7z");

  int32_t attempts = 0;
  EXPECT_FALSE(RemoveWithRetries(directory.c_str(), attempts));
  EXPECT_EQ(kMaxRemoveAttempts, attempts);
  EXPECT_TRUE(PathExists(directory + L"archive.7z"));
}

// ---------------------------------------------------------------------------------------------------------
// RemoveWithRetries and the read-only attribute.

// Whether this process may open a read-only file to change its attributes: Windows lets anyone who may
// change them, Wine only root (for others it refuses the open with 5, and the removal clears the attribute
// by path instead).
bool OpensReadOnlyFilesForAttributes() {
  ScratchDirectory scratch;
  const std::wstring path = scratch / L"read-only";
  CreateFileWithText(path);
  EXPECT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// True, with the last error 5, for an open that would change attributes: Wine refuses those of read-only
// files to users other than root. Refused whoever runs the test, they bring the clearing by path within
// reach of root too.
bool RefusedAsAttributeOpen(DWORD access) {
  if ((access & FILE_WRITE_ATTRIBUTES) == 0) return false;
  SetLastError(ERROR_ACCESS_DENIED);
  return true;
}

struct AttributeOpenDenied {
  static inline decltype(&::CreateFileW) realCreate = nullptr;
  static inline std::atomic<int> denied{0};

  static HANDLE WINAPI Create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (RefusedAsAttributeOpen(access)) {
      ++denied;
      return INVALID_HANDLE_VALUE;
    }
    return realCreate(name, access, share, security, disposition, flags, templateFile);
  }
};

TEST(RemoveReadOnlyTest, AttributeClearedByPathWhereTheHandleIsRefused) {
  ScratchDirectory scratch;
  const std::wstring path = scratch / L"setup.exe";
  CreateFileWithText(path);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) << GetLastError();

  AttributeOpenDenied::denied = 0;
  int32_t attempts = 0;
  bool removed = false;
  {
    SWAP_IMPORT("KERNEL32.dll", CreateFileW, &AttributeOpenDenied::Create);
    AttributeOpenDenied::realCreate = swap_CreateFileW.Original<decltype(&::CreateFileW)>();
    removed = RemoveWithRetries(path.c_str(), attempts);
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(1, attempts) << "cleared at the first denial, gone at once after it";
  EXPECT_EQ(1, AttributeOpenDenied::denied.load());
  EXPECT_FALSE(PathExists(path));
}

// A file system that accepts the clearing of the read-only attribute but keeps it. No file system Wine
// offers does that, so the test swaps both ways of clearing it: basic-information writes through a handle
// and SetFileAttributesW report success and change nothing; everything else goes to the real functions.
decltype(&::SetFileInformationByHandle) realSetFileInformation = nullptr;
std::atomic<int> attributeWrites{0};

BOOL WINAPI AcceptBasicInfoButKeepIt(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
  if (infoClass == FileBasicInfo) {
    ++attributeWrites;
    return TRUE;
  }
  return realSetFileInformation(file, infoClass, info, size);
}

BOOL WINAPI AcceptAttributesButKeepThem(LPCWSTR, DWORD) {
  ++attributeWrites;
  return TRUE;
}

TEST(RemoveReadOnlyTest, AttributeThatStaysSetIsClearedOnceAndThenWaitedOut) {
  ScratchDirectory scratch;
  const std::wstring path = scratch / L"setup.exe";
  CreateFileWithText(path);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();

  attributeWrites = 0;
  std::optional<ImportSwap> byHandle;
  std::optional<ImportSwap> byPath;
  byHandle.emplace(
      "KERNEL32.dll", "SetFileInformationByHandle",
      reinterpret_cast<const void*>(static_cast<decltype(&::SetFileInformationByHandle)>(&AcceptBasicInfoButKeepIt)));
  byPath.emplace(
      "KERNEL32.dll", "SetFileAttributesW",
      reinterpret_cast<const void*>(static_cast<decltype(&::SetFileAttributesW)>(&AcceptAttributesButKeepThem)));
  ASSERT_TRUE(byHandle->Installed());
  ASSERT_TRUE(byPath->Installed());
  realSetFileInformation = byHandle->Original<decltype(&::SetFileInformationByHandle)>();

  // A loop that cleared on every denial would never end, so the removal runs on a worker and the test
  // gives up on it after a generous time.
  int32_t attempts = 0;
  bool removed = true;
  auto removal = std::async(std::launch::async, [&] { removed = RemoveWithRetries(path.c_str(), attempts); });
  const bool finished = removal.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // With the real functions back, a loop still clearing clears for real, removes the file and ends.
  byPath.reset();
  byHandle.reset();
  removal.wait();
  ASSERT_TRUE(finished) << "the removal kept retrying the attribute; " << attributeWrites.load() << " writes";

  EXPECT_FALSE(removed);
  EXPECT_EQ(kMaxRemoveAttempts, attempts);
  EXPECT_EQ(1, attributeWrites.load());
  EXPECT_TRUE(PathExists(path));

  // The single clearing belongs to one removal: the next one clears again, this time for real.
  EXPECT_TRUE(RemoveWithRetries(path.c_str(), attempts));
  EXPECT_EQ(1, attempts);
  EXPECT_FALSE(PathExists(path));
}

// ---------------------------------------------------------------------------------------------------------
// RemoveWithRetries: links are removed themselves, never what they point to.

enum class LinkKind { kFileSymbolicLink, kDirectorySymbolicLink, kJunction };

struct LinkCase {
  const char* name;
  LinkKind kind;
};

// Makes `link` a junction to the directory `target` (a full path).
DWORD CreateJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return GetLastError();
  const std::wstring substitute = L"\\??\\" + target;
  const WORD substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD printBytes = static_cast<WORD>(target.size() * sizeof(wchar_t));
  // Mount-point reparse data: four offsets and lengths, then both names, each with a terminator.
  const WORD dataBytes =
      static_cast<WORD>(4 * sizeof(WORD) + substituteBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t));
  std::vector<BYTE> buffer(8 + dataBytes, 0);
  auto* words = reinterpret_cast<WORD*>(buffer.data());
  *reinterpret_cast<DWORD*>(buffer.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  words[2] = dataBytes;
  words[4] = 0;                                                     // substitute name offset
  words[5] = substituteBytes;                                       // substitute name length
  words[6] = static_cast<WORD>(substituteBytes + sizeof(wchar_t));  // print name offset
  words[7] = printBytes;                                            // print name length
  BYTE* names = buffer.data() + 16;
  CopyMemory(names, substitute.c_str(), substituteBytes);
  CopyMemory(names + substituteBytes + sizeof(wchar_t), target.c_str(), printBytes);

  HANDLE directory = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD returned = 0;
  const BOOL set = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                   nullptr, 0, &returned, nullptr);
  const DWORD error = set ? ERROR_SUCCESS : GetLastError();
  CloseHandle(directory);
  return error;
}

DWORD MakeSymbolicLink(const std::wstring& link, const std::wstring& target, DWORD flags) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return ERROR_SUCCESS;
  }
  // Systems before developer mode know no such flag.
  if (GetLastError() == ERROR_INVALID_PARAMETER && CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class RemoveLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(RemoveLinkTest, RemovesTheLinkAndLeavesItsTarget) {
  // Under Wine, CreateSymbolicLinkW reports success and makes nothing, FSCTL_SET_REPARSE_POINT fails with
  // ERROR_NOT_SUPPORTED, and removing a Linux symbolic link through Wine removes its target: there is no
  // link here to remove. RemoveLinkSeamTest below reaches the same rule there through a swapped CreateFileW.
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine cannot make symbolic links or junctions; RemoveLinkSeamTest stands in for this";
  }

  ScratchDirectory scratch;
  wchar_t longPath[MAX_PATH];
  const DWORD length = GetLongPathNameW(scratch.path().c_str(), longPath, MAX_PATH);
  ASSERT_GT(length, 0u) << GetLastError();
  const std::wstring base(longPath, length);
  const std::wstring link = base + L"link";
  const bool toFile = GetParam().kind == LinkKind::kFileSymbolicLink;
  const std::wstring target = base + (toFile ? L"target.exe" : L"target");
  const std::wstring content = toFile ? target : target + L"\\archive.7z";
  if (!toFile) CreateDirectoryOrFail(target);
  CreateFileWithText(content);
  ASSERT_FALSE(HasFatalFailure());

  DWORD error = ERROR_SUCCESS;
  switch (GetParam().kind) {
    case LinkKind::kFileSymbolicLink:
      error = MakeSymbolicLink(link, target, 0);
      break;
    case LinkKind::kDirectorySymbolicLink:
      error = MakeSymbolicLink(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY);
      break;
    case LinkKind::kJunction:
      error = CreateJunction(link, target);
      break;
  }
  if (error == ERROR_PRIVILEGE_NOT_HELD) GTEST_SKIP() << "no privilege to create symbolic links";
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error);
  ASSERT_NE(0u, Attributes(link) & FILE_ATTRIBUTE_REPARSE_POINT);

  int32_t attempts = 0;
  EXPECT_TRUE(RemoveWithRetries(link.c_str(), attempts));
  EXPECT_EQ(1, attempts);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attributes(link));
  EXPECT_TRUE(PathExists(target));
  EXPECT_TRUE(PathExists(content));
}

const LinkCase kLinkCases[] = {
    {"FileSymbolicLink", LinkKind::kFileSymbolicLink},
    {"DirectorySymbolicLink", LinkKind::kDirectorySymbolicLink},
    {"Junction", LinkKind::kJunction},
};

INSTANTIATE_TEST_SUITE_P(, RemoveLinkTest, testing::ValuesIn(kLinkCases),
                         [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------
// RemoveWithRetries and links where none can be made (Wine). CreateFileW is swapped to do what Windows does
// with a link: an open of the link's path without FILE_FLAG_OPEN_REPARSE_POINT reaches the target, one with
// it reaches the link itself, whose handle's attributes say reparse point. A plain file or an empty
// directory stands in for the link. Only the path lookup is pretended; every open, deletion and attribute
// change is Wine's real one on the file it reaches.

struct LinkSeam {
  static inline std::wstring link;
  static inline std::wstring target;
  static inline std::vector<HANDLE> linkHandles;
  static inline decltype(&::CreateFileW) realCreate = nullptr;
  static inline decltype(&::GetFileInformationByHandleEx) realQuery = nullptr;
  static inline bool denyAttributeOpens = false;

  static HANDLE WINAPI Create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (denyAttributeOpens && RefusedAsAttributeOpen(access)) return INVALID_HANDLE_VALUE;
    const bool atLink = CompareStringOrdinal(name, -1, link.c_str(), -1, TRUE) == CSTR_EQUAL;
    const bool followed = atLink && (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    const HANDLE file =
        realCreate(followed ? target.c_str() : name, access, share, security, disposition, flags, templateFile);
    // A handle value comes back after its close: it names the link only while the last open gave it so.
    std::erase(linkHandles, file);
    if (atLink && !followed && file != INVALID_HANDLE_VALUE) linkHandles.push_back(file);
    return file;
  }

  static BOOL WINAPI Query(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (!realQuery(file, kind, info, size)) return FALSE;
    if (std::find(linkHandles.begin(), linkHandles.end(), file) == linkHandles.end()) return TRUE;
    if (kind == FileBasicInfo) static_cast<FILE_BASIC_INFO*>(info)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (kind == FileAttributeTagInfo) {
      auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
      tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      tag->ReparseTag = IO_REPARSE_TAG_SYMLINK;
    }
    return TRUE;
  }
};

struct LinkSeamCase {
  const char* name;
  bool directory;
  DWORD attributes;  // of the link and of its target alike
  // Opens for changing attributes refused, as Wine refuses them for read-only files to users other than root.
  bool attributeOpenDenied;
  bool removed;
};

// Removes the pretended link of `row`; its target must stay as it was.
void RemoveSeamLink(const LinkSeamCase& row) {
  SCOPED_TRACE(row.name);
  ScratchDirectory scratch;
  LinkSeam::link = scratch / L"link";
  LinkSeam::target = scratch / L"target";
  LinkSeam::denyAttributeOpens = row.attributeOpenDenied;
  for (const std::wstring& path : {LinkSeam::link, LinkSeam::target}) {
    if (row.directory) {
      CreateDirectoryOrFail(path);
    } else {
      CreateFileWithText(path);
    }
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), row.attributes)) << GetLastError();
  }
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const DWORD linkAttributes = Attributes(LinkSeam::link);
  const DWORD targetAttributes = Attributes(LinkSeam::target);

  int32_t attempts = 0;
  bool removed = false;
  {
    SWAP_IMPORT("KERNEL32.dll", CreateFileW, &LinkSeam::Create);
    SWAP_IMPORT("KERNEL32.dll", GetFileInformationByHandleEx, &LinkSeam::Query);
    // A removal that followed the link would wait out a hundred denials: the pauses are skipped.
    FirstRemovalPause pause(nullptr);
    LinkSeam::realCreate = swap_CreateFileW.Original<decltype(&::CreateFileW)>();
    LinkSeam::realQuery = swap_GetFileInformationByHandleEx.Original<decltype(&::GetFileInformationByHandleEx)>();
    removed = RemoveWithRetries(LinkSeam::link.c_str(), attempts);
  }
  LinkSeam::linkHandles.clear();
  LinkSeam::denyAttributeOpens = false;
  EXPECT_EQ(row.removed, removed);
  EXPECT_EQ(row.removed ? 1 : kMaxRemoveAttempts, attempts);
  EXPECT_EQ(row.removed ? INVALID_FILE_ATTRIBUTES : linkAttributes, Attributes(LinkSeam::link));
  EXPECT_EQ(targetAttributes, Attributes(LinkSeam::target)) << "the target stays as it was";
}

TEST(RemoveLinkSeamTest, RemovesTheLinkAndLeavesItsTarget) {
  const LinkSeamCase rows[] = {
      {"link to a file", false, FILE_ATTRIBUTE_NORMAL, false, true},
      // An empty target: followed, the removal would delete it.
      {"link to an empty directory", true, FILE_ATTRIBUTE_NORMAL, false, true},
      // Cleared by path, the attribute could be the target's: the link is left, read-only, for good.
      {"read-only link that cannot be opened to clear it", false, FILE_ATTRIBUTE_READONLY, true, false},
  };
  for (const LinkSeamCase& row : rows) RemoveSeamLink(row);
}

TEST(RemoveLinkSeamTest, ClearsTheReadOnlyAttributeOfTheLinkItself) {
  if (!OpensReadOnlyFilesForAttributes()) {
    // Windows lets any user who may change a link's attributes open the link itself to do so; Wine refuses
    // users other than root that open of a read-only file (which stands for the link here), and through
    // the path alone the clearing could reach the target.
    GTEST_SKIP() << "this user cannot open a read-only file to change its attributes under Wine";
  }
  RemoveSeamLink({"read-only link to a read-only file", false, FILE_ATTRIBUTE_READONLY, false, true});
}

// ---------------------------------------------------------------------------------------------------------
// RemoveExtracted. The removals it makes are recorded through CreateFileW, where every open for DELETE alone
// is one of RemoveWithRetries' attempts, and through the delete dispositions set on the held work directory.

constexpr wchar_t kHeldWorkDirectory[] = L"the held work directory";
decltype(&::CreateFileW) realCreateFile = nullptr;
decltype(&::SetFileInformationByHandle) realSetInformation = nullptr;
std::vector<std::wstring>* removalOpens = nullptr;
HANDLE heldWorkDirectory = INVALID_HANDLE_VALUE;

// Each removal opens once more after its disposition is set, to find the path gone: one entry per path.
void NoteRemoval(const std::wstring& what) {
  if (removalOpens != nullptr && (removalOpens->empty() || removalOpens->back() != what)) removalOpens->push_back(what);
}

HANDLE WINAPI RecordRemovalOpens(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (access == DELETE) NoteRemoval(name);
  return realCreateFile(name, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI RecordHeldRemoval(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (kind == FileDispositionInfo && file == heldWorkDirectory) NoteRemoval(kHeldWorkDirectory);
  return realSetInformation(file, kind, info, size);
}

// A work directory made as a run makes it, holding the archive and the setup program as a run leaves them.
struct Extracted {
  ScratchDirectory scratch;
  ScratchDir workDir;
  std::wstring archive;
  std::wstring setup;
  PathBuffer archivePath;
  PathBuffer setupPath;

  Extracted(bool withArchive, bool withSetup) {
    RunOutcome outcome = MakeOutcome(0xBAD);
    EXPECT_TRUE(MakeScratchDir(scratch.path().c_str(), workDir, outcome));
    archive = std::wstring(workDir.path.chars) + L"archive.7z";
    setup = std::wstring(workDir.path.chars) + L"setup.exe";
    CreateFileWithText(archive);
    CreateFileWithText(setup);
    if (withArchive) BoundedCopy(archivePath, archive.c_str());
    if (withSetup) BoundedCopy(setupPath, setup.c_str());
  }
};

// What RemoveExtracted tried to remove, in order: paths, and the held work directory.
std::vector<std::wstring> RemoveExtractedRecorded(Extracted& run, int32_t& maxDeleteAttempts) {
  std::vector<std::wstring> opens;
  SWAP_IMPORT("KERNEL32.dll", CreateFileW, &RecordRemovalOpens);
  SWAP_IMPORT("KERNEL32.dll", SetFileInformationByHandle, &RecordHeldRemoval);
  realCreateFile = swap_CreateFileW.Original<decltype(&::CreateFileW)>();
  realSetInformation = swap_SetFileInformationByHandle.Original<decltype(&::SetFileInformationByHandle)>();
  removalOpens = &opens;
  heldWorkDirectory = run.workDir.handle.Get();
  RemoveExtracted(run.archivePath, run.setupPath, run.workDir, maxDeleteAttempts);
  removalOpens = nullptr;
  heldWorkDirectory = INVALID_HANDLE_VALUE;
  return opens;
}

struct ExtractedCase {
  const char* name;
  bool withArchive;
  bool withSetup;
};

void PrintTo(const ExtractedCase& c, std::ostream* out) { *out << c.name; }

class RemoveExtractedOrderTest : public testing::TestWithParam<ExtractedCase> {};

TEST_P(RemoveExtractedOrderTest, RemovesArchiveThenSetupThenWorkDirectory) {
  const ExtractedCase& c = GetParam();
  Extracted run(c.withArchive, c.withSetup);
  // A file the run does not name is deleted here, so that the work directory can go.
  if (!c.withArchive) {
    ASSERT_TRUE(DeleteFileW(run.archive.c_str()));
  }
  if (!c.withSetup) {
    ASSERT_TRUE(DeleteFileW(run.setup.c_str()));
  }

  int32_t maxDeleteAttempts = 0;
  const std::wstring workDir = run.workDir.path.chars;
  const std::vector<std::wstring> opens = RemoveExtractedRecorded(run, maxDeleteAttempts);

  std::vector<std::wstring> expected;
  if (c.withArchive) expected.push_back(run.archive);
  if (c.withSetup) expected.push_back(run.setup);
  expected.push_back(kHeldWorkDirectory);
  EXPECT_EQ(expected, opens) << "the work directory through its handle, never by its path";
  EXPECT_FALSE(PathExists(workDir));
  EXPECT_FALSE(run.workDir.handle.IsValid());
  // Every removal took one attempt, so a run that started at 0 ends at 1.
  EXPECT_EQ(1, maxDeleteAttempts);
}

const ExtractedCase kExtractedCases[] = {
    {"ArchiveAndSetup", true, true},
    {"NoSetup", true, false},
    {"NoArchive", false, true},
    {"NeitherFile", false, false},
};

INSTANTIATE_TEST_SUITE_P(, RemoveExtractedOrderTest, testing::ValuesIn(kExtractedCases),
                         [](const testing::TestParamInfo<ExtractedCase>& info) { return info.param.name; });

TEST(RemoveExtractedTest, KeepsALargerCountFromEarlier) {
  Extracted run(true, true);
  int32_t maxDeleteAttempts = 42;
  RemoveExtracted(run.archivePath, run.setupPath, run.workDir, maxDeleteAttempts);
  EXPECT_EQ(42, maxDeleteAttempts);
  EXPECT_FALSE(PathExists(run.workDir.path.chars));
}

TEST(RemoveExtractedTest, KeepsTheCountOfAnEarlierRemovalThatWaited) {
  Extracted run(true, true);
  HeldFile holder(run.archive, 600000);
  ASSERT_TRUE(holder.Holding());

  int32_t maxDeleteAttempts = 0;
  {
    FirstRemovalPause pause([&holder] { EXPECT_TRUE(holder.LetGo()); });
    RemoveExtracted(run.archivePath, run.setupPath, run.workDir, maxDeleteAttempts);
  }
  // The setup program and the directory then go at the first attempt: the largest count is the archive's.
  EXPECT_EQ(2, maxDeleteAttempts);
  EXPECT_FALSE(PathExists(run.workDir.path.chars));
}

TEST(RemoveExtractedTest, RemovesTheWorkDirectoryAfterAFailedRemoval) {
  Extracted run(false, true);
  ASSERT_TRUE(DeleteFileW(run.archive.c_str()));
  // A name no file system accepts fails at the first attempt.
  BoundedCopy(run.archivePath, (std::wstring(run.workDir.path.chars) + L"archive|7z").c_str());

  int32_t maxDeleteAttempts = 0;
  const std::wstring workDir = run.workDir.path.chars;
  const std::vector<std::wstring> opens = RemoveExtractedRecorded(run, maxDeleteAttempts);
  EXPECT_EQ((std::vector<std::wstring>{run.archivePath.chars, run.setup, kHeldWorkDirectory}), opens);
  EXPECT_FALSE(PathExists(workDir));
  EXPECT_EQ(1, maxDeleteAttempts);
}

// Wine refuses the delete disposition of a directory that has entries only the first time it is asked
// through a handle: asked again through the same handle it accepts it, and the directory stays after the
// close (measured under Wine 8). Windows refuses it as long as entries remain. This stand-in does as Windows
// does, for the held directory, whose removal asks through one handle again and again.
struct WindowsDirectoryDisposition {
  static inline decltype(&::SetFileInformationByHandle) real = nullptr;
  static inline const ScratchDir* directory = nullptr;
  static BOOL WINAPI Set(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (kind == FileDispositionInfo && static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile &&
        file == directory->handle.Get() && !FolderEntries(directory->path.chars).empty()) {
      SetLastError(ERROR_DIR_NOT_EMPTY);
      return FALSE;
    }
    return real(file, kind, info, size);
  }
};

TEST(RemoveHeldDirectoryTest, WaitsWhileAnEntryRemainsAndKeepsHoldingWhatItCannotRemove) {
  struct {
    const char* shows;
    bool entryGoesAtTheFirstPause;
    bool removed;
    int32_t attempts;
  } const cases[] = {{"the entry goes", true, true, 2}, {"the entry stays", false, false, kMaxRemoveAttempts}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.shows);
    ScratchDirectory scratch;
    ScratchDir workDir;
    RunOutcome outcome = MakeOutcome(0xBAD);
    ASSERT_TRUE(MakeScratchDir(scratch.path().c_str(), workDir, outcome));
    const std::wstring entry = std::wstring(workDir.path.chars) + L"left.txt";
    CreateFileWithText(entry);
    int32_t attempts = 0;
    bool removed = false;
    {
      SWAP_IMPORT("KERNEL32.dll", SetFileInformationByHandle, &WindowsDirectoryDisposition::Set);
      WindowsDirectoryDisposition::real =
          swap_SetFileInformationByHandle.Original<decltype(&::SetFileInformationByHandle)>();
      WindowsDirectoryDisposition::directory = &workDir;
      FirstRemovalPause pause([&] {
        if (row.entryGoesAtTheFirstPause) {
          EXPECT_TRUE(DeleteFileW(entry.c_str()));
        }
      });
      removed = RemoveHeldDirectory(workDir, attempts);
    }
    EXPECT_EQ(row.removed, removed);
    EXPECT_EQ(row.attempts, attempts);
    EXPECT_EQ(!row.removed, workDir.handle.IsValid());
    EXPECT_EQ(!row.removed, PathExists(workDir.path.chars));
    if (!row.removed) {
      EXPECT_TRUE(DeleteFileW(entry.c_str()));
    }
  }
}

}  // namespace
