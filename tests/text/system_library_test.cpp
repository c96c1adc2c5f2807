#include "text/system_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_swap.h"
#include "scratch.h"
#include "tests/launch/launch_support.h"

namespace {

std::wstring SystemDirectory() {
  wchar_t directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  EXPECT_GT(length, 0u);
  return std::wstring(directory, length);
}

TEST(LoadSystemLibraryTest, LoadsFromTheSystemDirectoryWhateverTheEnvironmentSays) {
  // WINDIR and SYSTEMROOT are the user's to set (HKCU\Environment), also for an elevated run: a folder of
  // the user's with a cabinet.dll planted in its system32 is never looked at, nor is any other value.
  ScratchDirectory planted;
  ASSERT_TRUE(CreateDirectoryW((planted / L"system32").c_str(), nullptr)) << GetLastError();
  CreateFileWithText(planted / L"system32\\cabinet.dll", "planted");
  const std::wstring plantedWindows = planted.path().substr(0, planted.path().size() - 1);
  const std::wstring longValue = L"C:\\" + std::wstring(260, L'w');
  struct {
    const char* shows;
    const wchar_t* windir;  // null: not set
    const wchar_t* systemRoot;
  } const cases[] = {
      {"both name a folder with a planted library", plantedWindows.c_str(), plantedWindows.c_str()},
      {"neither set", nullptr, nullptr},
      {"relative values", L"windows", L"\\windows"},
      {"too long for a path", longValue.c_str(), longValue.c_str()},
  };
  ScopedEnvironment windir(L"WINDIR", nullptr);
  ScopedEnvironment systemRoot(L"SYSTEMROOT", nullptr);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.shows);
    SetEnvironmentVariableW(L"WINDIR", row.windir);
    SetEnvironmentVariableW(L"SYSTEMROOT", row.systemRoot);
    LibraryLoadRecord record;
    HMODULE module = LoadSystemLibrary(L"cabinet.dll");
    EXPECT_NE(nullptr, module);
    if (module != nullptr) FreeLibrary(module);
    EXPECT_EQ(std::vector<std::wstring>{SystemDirectory() + L"\\cabinet.dll"}, LibraryLoadRecord::paths);
    // Its own dependencies are found beside it, in the system directory, and not beside this program.
    EXPECT_EQ(std::vector<DWORD>{LOAD_WITH_ALTERED_SEARCH_PATH}, LibraryLoadRecord::flags);
  }
}

// The system directory as a stand-in gives it: its length, and what it writes when the buffer holds it.
std::wstring givenDirectory;
UINT WINAPI GivenSystemDirectory(LPWSTR buffer, UINT size) {
  if (givenDirectory.empty()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // As Windows does: a buffer too small is left alone, and the size it would need comes back.
  if (givenDirectory.size() >= size) return static_cast<UINT>(givenDirectory.size() + 1);
  givenDirectory.copy(buffer, givenDirectory.size());
  buffer[givenDirectory.size()] = L'\0';
  return static_cast<UINT>(givenDirectory.size());
}

TEST(LoadSystemLibraryTest, SaysWhyNothingLoadedAndTriesNoOtherPlace) {
  struct {
    const char* shows;
    std::wstring directory;  // empty: the call fails
    const wchar_t* fileName;
    DWORD error;
    size_t loads;
  } const cases[] = {
      {"no such library", SystemDirectory(), L"no-such-library.dll", ERROR_MOD_NOT_FOUND, 1},
      {"the system directory cannot be had", L"", L"cabinet.dll", ERROR_NOT_ENOUGH_MEMORY, 0},
      {"a system directory longer than a path", L"C:\\" + std::wstring(300, L's'), L"cabinet.dll",
       ERROR_FILENAME_EXCED_RANGE, 0},
      // 247 characters, "\" and "cabinet.dll" come to 259, the longest path; one more has no room for its
      // terminator.
      {"the longest path, in no real directory", L"C:\\" + std::wstring(244, L's'), L"cabinet.dll", ERROR_MOD_NOT_FOUND,
       1},
      {"no room for the library's name", L"C:\\" + std::wstring(245, L's'), L"cabinet.dll", ERROR_FILENAME_EXCED_RANGE,
       0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.shows);
    givenDirectory = row.directory;
    SWAP_IMPORT("KERNEL32.dll", GetSystemDirectoryW, GivenSystemDirectory);
    LibraryLoadRecord record;
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(nullptr, LoadSystemLibrary(row.fileName));
    EXPECT_EQ(row.error, GetLastError());
    EXPECT_EQ(row.loads, LibraryLoadRecord::paths.size());
  }
}

}  // namespace
