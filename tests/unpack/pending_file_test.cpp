#include "unpack/pending_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_swap.h"
#include "process.h"
#include "scratch.h"

namespace {

constexpr DWORD kChunk = 0x800000;

PayloadView ViewOf(const std::vector<uint8_t>& bytes) {
  PayloadView view;
  view.data = bytes.data();
  view.size = bytes.size();
  return view;
}

// Records every WriteFile the product makes and, from a chosen call on, fails it or writes only part of it.
struct WriteRecorder {
  static inline std::vector<DWORD> counts;
  static inline std::vector<const void*> sources;
  static inline size_t failFrom = SIZE_MAX;
  static inline bool shortInsteadOfFail = false;
  static inline decltype(&::WriteFile) real = nullptr;

  static BOOL WINAPI Write(HANDLE file, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    counts.push_back(count);
    sources.push_back(data);
    if (counts.size() > failFrom) {
      if (!shortInsteadOfFail) {
        SetLastError(ERROR_HANDLE_DISK_FULL);
        return FALSE;
      }
      // What a nearly full disk does: part of the chunk goes, and the call still succeeds.
      SetLastError(ERROR_SUCCESS);
      return real(file, data, count / 2, written, overlapped);
    }
    return real(file, data, count, written, overlapped);
  }
  static void Reset(size_t failAfter = SIZE_MAX, bool shortWrite = false) {
    counts.clear();
    sources.clear();
    failFrom = failAfter;
    shortInsteadOfFail = shortWrite;
  }
};

TEST(WritePayloadToFileTest, WritesInChunksOfAtMostEightMegabytesStraightFromTheView) {
  // clang-format off
  struct {
    uint64_t size;
    std::vector<DWORD> writes;
  } const cases[] = {
      {0, {}},
      {1, {1}},
      {kChunk, {kChunk}},
      {kChunk + 1, {kChunk, 1}},
      {2 * uint64_t{kChunk} + 5, {kChunk, kChunk, 5}},
  };
  // clang-format on
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].size << " bytes");
    ScratchDirectory scratch;
    std::vector<uint8_t> bytes(cases[i].size);
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<uint8_t>(b * 7 + b / 4099);
    SWAP_IMPORT("KERNEL32.dll", WriteFile, WriteRecorder::Write);
    WriteRecorder::real = swap_WriteFile.Original<decltype(&::WriteFile)>();
    WriteRecorder::Reset();

    ASSERT_TRUE(WritePayloadToFile(ViewOf(bytes), (scratch / L"payload.bin").c_str()));
    // The chunks pin that no single write is handed more than 8 MiB of a mapped image (Windows may fail
    // such a write for want of working set) and that the bytes go from the image itself, never through a
    // copy the size of the payload.
    EXPECT_EQ(cases[i].writes, WriteRecorder::counts);
    for (size_t w = 0; w < WriteRecorder::sources.size(); ++w) {
      EXPECT_EQ(bytes.data() + w * uint64_t{kChunk}, WriteRecorder::sources[w]) << "never copied: write " << w;
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), FileBytesOrMissing(scratch / L"payload.bin"));
  }
}

// Lets the disposition set at the creation through and fails every later one; fails every close after
// closing for real. What a handle on a volume that goes away mid-write might do.
struct FailingCleanup {
  static inline bool failing = true;
  static inline int dispositions = 0;
  static inline decltype(&::SetFileInformationByHandle) realSet = nullptr;
  static inline decltype(&::CloseHandle) realClose = nullptr;
  static BOOL WINAPI SetInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (kind == FileDispositionInfo && ++dispositions > 1 && failing) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return realSet(file, kind, info, size);
  }
  static BOOL WINAPI Close(HANDLE handle) {
    if (!failing) return realClose(handle);
    realClose(handle);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
};

TEST(WritePayloadToFileTest, FailedOrShortWriteLeavesNoFileAndTheWritesError) {
  struct {
    const char* shows;
    bool shortWrite;
    bool cleanupFails;  // the deletion of the partial file and its close fail as well
    DWORD error;
  } const cases[] = {
      {"the second chunk's write fails", false, false, ERROR_HANDLE_DISK_FULL},
      // The call succeeds but takes half the chunk: the file would be cut yet look complete.
      {"the second chunk is written only in part", true, false, ERROR_DISK_FULL},
      {"the write fails, and so do the deletion and the close", false, true, ERROR_HANDLE_DISK_FULL},
      {"the write is short, and the deletion and the close fail", true, true, ERROR_DISK_FULL},
  };
  const std::vector<uint8_t> bytes(kChunk + 100, 0x5A);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    ScratchDirectory scratch;
    SWAP_IMPORT("KERNEL32.dll", WriteFile, WriteRecorder::Write);
    WriteRecorder::real = swap_WriteFile.Original<decltype(&::WriteFile)>();
    WriteRecorder::Reset(1, cases[i].shortWrite);
    SWAP_IMPORT("KERNEL32.dll", SetFileInformationByHandle, FailingCleanup::SetInformation);
    FailingCleanup::realSet = swap_SetFileInformationByHandle.Original<decltype(&::SetFileInformationByHandle)>();
    FailingCleanup::failing = cases[i].cleanupFails;
    FailingCleanup::dispositions = 0;
    {
      SWAP_IMPORT("KERNEL32.dll", CloseHandle, FailingCleanup::Close);
      FailingCleanup::realClose = swap_CloseHandle.Original<decltype(&::CloseHandle)>();

      SetLastError(0xDEADBEEF);
      EXPECT_FALSE(WritePayloadToFile(ViewOf(bytes), (scratch / L"archive.7z").c_str()));
      EXPECT_EQ(cases[i].error, GetLastError()) << "not an error of the deletion or the closing";
    }
    EXPECT_EQ(2u, WriteRecorder::counts.size()) << "nothing more is written after the write that failed";
    if (cases[i].cleanupFails) {
      EXPECT_EQ(2, FailingCleanup::dispositions) << "the deletion was asked for";
    }
    // With the deletion refused, the disposition set at the creation still takes the file.
    EXPECT_FALSE(PathExists(scratch / L"archive.7z"));
  }
}

// The file is delete-pending while it is written; a completion that cannot cancel that is a failure,
// not a success with no file behind it.
TEST(WritePayloadToFileTest, FileThatCannotBeKeptAtTheEndIsAFailedWrite) {
  ScratchDirectory scratch;
  const std::vector<uint8_t> bytes(1000, 0x33);
  SWAP_IMPORT("KERNEL32.dll", SetFileInformationByHandle, FailingCleanup::SetInformation);
  FailingCleanup::realSet = swap_SetFileInformationByHandle.Original<decltype(&::SetFileInformationByHandle)>();
  FailingCleanup::failing = true;
  FailingCleanup::dispositions = 0;
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(WritePayloadToFile(ViewOf(bytes), (scratch / L"setup.exe").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << "the cancellation's error";
  EXPECT_EQ(2, FailingCleanup::dispositions);
  EXPECT_FALSE(PathExists(scratch / L"setup.exe"));
}

struct CreateCounter {
  static inline int calls = 0;
  static HANDLE WINAPI Create(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    ++calls;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
};

TEST(WritePayloadToFileTest, PathWithoutRoomForItsTerminatorTouchesNothing) {
  ScratchDirectory scratch;
  const std::vector<uint8_t> bytes(10, 1);
  const std::wstring fits = scratch.path() + std::wstring(259 - scratch.path().size(), L'f');
  for (size_t length : {260u, 261u, 400u}) {
    SCOPED_TRACE(length);
    const std::wstring path = scratch.path() + std::wstring(length - scratch.path().size(), L'p');
    SWAP_IMPORT("KERNEL32.dll", CreateFileW, CreateCounter::Create);
    CreateCounter::calls = 0;
    EXPECT_FALSE(WritePayloadToFile(ViewOf(bytes), path.c_str()));
    EXPECT_EQ(0, CreateCounter::calls);
  }
  // 259 characters and the terminator: the limit itself is still a path.
  PendingFile file;
  SWAP_IMPORT("KERNEL32.dll", CreateFileW, CreateCounter::Create);
  CreateCounter::calls = 0;
  EXPECT_FALSE(file.Open(fits.c_str()));
  EXPECT_EQ(1, CreateCounter::calls);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << "the creation's error";
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Path().IsEmpty());
}

TEST(PendingFileTest, HeldFileIsClosedToReadersAndWritersButOpenToDeletion) {
  ScratchDirectory scratch;
  const std::wstring path = scratch / L"setup.exe";
  PendingFile file;
  ASSERT_TRUE(file.Open(path.c_str())) << GetLastError();
  EXPECT_STREQ(path.c_str(), file.Path().chars);

  for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    HANDLE other = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, other) << std::hex << access;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
  // Another process fares no better (file_holder opens for reading and exits 3 when it cannot).
  const ExactRun reader =
      RunExact(BinaryDirectory() + L"file_holder.exe", L"file_holder \"" + path + L"\" 0 PendingFileTestNoSuchEvent");
  ASSERT_TRUE(reader.started) << reader.startError;
  EXPECT_EQ(3u, reader.exitCode);

  file.Close();
  EXPECT_TRUE(PathExists(path)) << "a completed file stays";
}

TEST(PendingFileTest, SecondOpenKeepsTheFirstFileAndAnExistingFileIsLeftAsItIs) {
  ScratchDirectory scratch;
  CreateFileWithText(scratch / L"second.bin", "old contents");
  PendingFile file;
  ASSERT_TRUE(file.Open((scratch / L"first.bin").c_str()));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.Handle(), "first", 5, &written, nullptr));
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(file.Open((scratch / L"second.bin").c_str())) << "a file already there is another's";
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Path().IsEmpty());

  EXPECT_EQ("first", FileBytesOrMissing(scratch / L"first.bin"));
  EXPECT_EQ("old contents", FileBytesOrMissing(scratch / L"second.bin"));
  const std::vector<uint8_t> bytes(10, 7);
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(WritePayloadToFile(ViewOf(bytes), (scratch / L"second.bin").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  EXPECT_EQ("old contents", FileBytesOrMissing(scratch / L"second.bin"));
}

struct NoCallExpected {
  static inline int calls = 0;
  static BOOL WINAPI SetInformation(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) {
    ++calls;
    return FALSE;
  }
  static BOOL WINAPI DuplicateHandleCall(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD) {
    ++calls;
    return FALSE;
  }
  static BOOL WINAPI Close(HANDLE) {
    ++calls;
    return FALSE;
  }
};

TEST(PendingFileTest, ClosedFileAnswersWithoutAnySystemCall) {
  SWAP_IMPORT("KERNEL32.dll", SetFileInformationByHandle, NoCallExpected::SetInformation);
  SWAP_IMPORT("KERNEL32.dll", DuplicateHandle, NoCallExpected::DuplicateHandleCall);
  SWAP_IMPORT("KERNEL32.dll", CloseHandle, NoCallExpected::Close);
  NoCallExpected::calls = 0;
  PendingFile file;
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(file.MarkForDeletion());
  EXPECT_EQ(INVALID_HANDLE_VALUE, file.Duplicate());
  file.Close();
  EXPECT_EQ(INVALID_HANDLE_VALUE, file.Handle());
  EXPECT_EQ(0, NoCallExpected::calls);
  EXPECT_EQ(0xDEADBEEFu, GetLastError());
}

TEST(PendingFileTest, MarkedFileVanishesOnceBothHandlesAreClosedInEitherOrder) {
  for (bool duplicateFirst : {true, false}) {
    SCOPED_TRACE(duplicateFirst ? "duplicate closed first" : "own handle closed first");
    ScratchDirectory scratch;
    const std::wstring path = scratch / L"setup.exe";
    PendingFile file;
    ASSERT_TRUE(file.Open(path.c_str()));
    HANDLE duplicate = file.Duplicate();
    ASSERT_NE(INVALID_HANDLE_VALUE, duplicate);
    ASSERT_NE(file.Handle(), duplicate);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(duplicate, "abc", 3, &written, nullptr)) << "the duplicate can write";
    ASSERT_TRUE(file.MarkForDeletion()) << GetLastError();
    if (duplicateFirst) CloseHandle(duplicate);
    file.Close();
    if (!duplicateFirst) CloseHandle(duplicate);
    EXPECT_FALSE(PathExists(path));
  }
}

// A payload image loaded as a module, as the product's own image is loaded: the resource lies in the
// mapped image, and the image's file is there to read it from.
class LoadedImage {
 public:
  explicit LoadedImage(const std::wstring& name) : module_(LoadLibraryW((BinaryDirectory() + name).c_str())) {
    EXPECT_NE(nullptr, module_) << GetLastError();
  }
  ~LoadedImage() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  PayloadView Resource(const wchar_t* type, const wchar_t* name) const {
    PayloadView view;
    HRSRC found = module_ != nullptr ? FindResourceW(module_, name, type) : nullptr;
    if (found == nullptr) return view;
    view.data = static_cast<const uint8_t*>(LockResource(LoadResource(module_, found)));
    view.size = SizeofResource(module_, found);
    return view;
  }

 private:
  HMODULE module_;
};

// What the writer finds when it opens the loaded image's file by its path (a ".dll": the writer opens
// nothing else of that name): refused; another file, a copy of the same bytes, as when the running image
// was renamed away and an installer of the same sizes put in its place; or the image's file whose reads
// fail, or come short, from a chosen one on.
struct ImageFileFaults {
  enum class Open { kAsIs, kRefused, kCopy };
  static inline Open open = Open::kAsIs;
  static inline std::wstring copy;
  static inline size_t failReadFrom = SIZE_MAX;
  static inline bool shortRead = false;
  static inline size_t reads = 0;
  static inline decltype(&::CreateFileW) realCreate = nullptr;
  static inline decltype(&::ReadFile) realRead = nullptr;
  static HANDLE WINAPI Create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE model) {
    const size_t length = wcslen(path);
    if (length > 4 && _wcsicmp(path + length - 4, L".dll") == 0) {
      if (open == Open::kRefused) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
      if (open == Open::kCopy) path = copy.c_str();
    }
    return realCreate(path, access, share, security, disposition, flags, model);
  }
  static BOOL WINAPI Read(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
    if (reads++ >= failReadFrom) {
      if (shortRead) return realRead(file, buffer, count - 1, read, overlapped);
      SetLastError(ERROR_CRC);
      return FALSE;
    }
    return realRead(file, buffer, count, read, overlapped);
  }
};

TEST(WritePayloadToFileTest, ReadsAPayloadFromTheImagesOwnFileOnlyAndFallsBackToTheViewAlike) {
  constexpr DWORD kStream = kStreamBytes;
  const std::string expected = FileBytesOrMissing(BinaryDirectory() + L"payload-data\\large.bin");
  ASSERT_GT(expected.size(), size_t{3} * kStream);
  const DWORD tail = static_cast<DWORD>(expected.size() - size_t{3} * kStream);
  ScratchDirectory scratch;
  ImageFileFaults::copy = scratch / L"payloads_large.dll";
  ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"payloads_large.dll").c_str(), ImageFileFaults::copy.c_str(), TRUE));
  // Each write as (where its bytes came from: -1 for the read buffer, else the offset in the view, count).
  using Writes = std::vector<std::pair<int64_t, DWORD>>;
  using Open = ImageFileFaults::Open;
  struct {
    const char* shows;
    Open open;
    size_t failReadFrom;
    bool shortRead;
    Writes writes;
  } const cases[] = {
      // The image's pages of the payload are never touched: no write takes its bytes from the view.
      {"streamed through the buffer",
       Open::kAsIs,
       SIZE_MAX,
       false,
       {{-1, kStream}, {-1, kStream}, {-1, kStream}, {-1, tail}}},
      {"the image's file cannot be opened", Open::kRefused, SIZE_MAX, false, {{0, 3 * kStream + tail}}},
      // The same bytes, but not the image's file: by its path it could as well hold another archive.
      {"another file at the image's path", Open::kCopy, SIZE_MAX, false, {{0, 3 * kStream + tail}}},
      {"a read fails half-way", Open::kAsIs, 1, false, {{-1, kStream}, {kStream, 2 * kStream + tail}}},
      {"a read comes short half-way",
       Open::kAsIs,
       2,
       true,
       {{-1, kStream}, {-1, kStream}, {2 * kStream, kStream + tail}}},
  };
  LoadedImage image(L"payloads_large.dll");
  const PayloadView view = image.Resource(L"B7", L"BROWSER.PACKED.7Z");
  ASSERT_EQ(expected.size(), view.size);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    const std::wstring output = scratch / (L"payload" + std::to_wstring(i));
    Writes writes;
    {
      SWAP_IMPORT("KERNEL32.dll", WriteFile, WriteRecorder::Write);
      WriteRecorder::real = swap_WriteFile.Original<decltype(&::WriteFile)>();
      WriteRecorder::Reset();
      SWAP_IMPORT("KERNEL32.dll", CreateFileW, ImageFileFaults::Create);
      SWAP_IMPORT("KERNEL32.dll", ReadFile, ImageFileFaults::Read);
      ImageFileFaults::realCreate = swap_CreateFileW.Original<decltype(&::CreateFileW)>();
      ImageFileFaults::realRead = swap_ReadFile.Original<decltype(&::ReadFile)>();
      ImageFileFaults::open = cases[i].open;
      ImageFileFaults::failReadFrom = cases[i].failReadFrom;
      ImageFileFaults::shortRead = cases[i].shortRead;
      ImageFileFaults::reads = 0;

      ASSERT_TRUE(WritePayloadToFile(view, output.c_str())) << GetLastError();
      for (size_t w = 0; w < WriteRecorder::counts.size(); ++w) {
        const auto* source = static_cast<const uint8_t*>(WriteRecorder::sources[w]);
        const bool inView = source >= view.data && source < view.data + view.size;
        writes.emplace_back(inView ? source - view.data : -1, WriteRecorder::counts[w]);
      }
    }
    EXPECT_EQ(cases[i].writes, writes);
    EXPECT_TRUE(expected == FileBytesOrMissing(output)) << "the payload's bytes, whichever way";
  }
}

}  // namespace
