#include "text/system_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_swap.h"
#include "tests/launch/launch_support.h"

namespace {

TEST(LoadSystemLibraryTest, TriesOnlyAbsoluteSystemDirectoriesInTheirOrder) {
  // A variable that is not set stays in the text, and "%WINDIR%\system32\cabinet.dll" would then be
  // searched for from the current directory on: it is skipped, never loaded.
  const std::wstring longValue = L"C:\\" + std::wstring(260, L'w');
  struct {
    const char* shows;
    const wchar_t* windir;  // null: not set
    const wchar_t* systemRoot;
    std::vector<std::wstring> loads;
  } const cases[] = {
      {"both set", L"C:\\windows", L"C:\\windows", {L"C:\\windows\\system32\\cabinet.dll"}},
      {"WINDIR unset", nullptr, L"C:\\windows", {L"C:\\windows\\system32\\cabinet.dll"}},
      {"neither set", nullptr, nullptr, {L"C:\\Windows\\system32\\cabinet.dll"}},
      {"relative values", L"windows", L"\\windows", {L"C:\\Windows\\system32\\cabinet.dll"}},
      {"a missing directory first",
       L"C:\\no-such-windows",
       nullptr,
       {L"C:\\no-such-windows\\system32\\cabinet.dll", L"C:\\Windows\\system32\\cabinet.dll"}},
      {"too long for a path", longValue.c_str(), nullptr, {L"C:\\Windows\\system32\\cabinet.dll"}},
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
    EXPECT_EQ(row.loads, LibraryLoadRecord::paths);
    EXPECT_TRUE(LibraryLoadRecord::kept.empty()) << "the failed loads hold nothing";
  }
}

TEST(LoadSystemLibraryTest, SaysWhyNothingLoaded) {
  ScopedEnvironment windir(L"WINDIR", L"C:\\no-such-windows");
  ScopedEnvironment systemRoot(L"SYSTEMROOT", L"relative");
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(nullptr, LoadSystemLibrary(L"no-such-library.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

}  // namespace
