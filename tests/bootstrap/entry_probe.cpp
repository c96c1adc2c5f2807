// The product's entry point (bootstrap/entry.cpp, linked as it is) with a stand-in for the run: what the
// entry did before the run began shows in how a library lying beside this program loads. The exit code is
// 0 when it loads by its bare name (the program's folder was searched), the load's error when it does not,
// and kNoSign when it does not load even by its full path (no sign either way).
#include <windows.h>

#include "bootstrap/run_bootstrap.h"
#include "text/bounded_text.h"

namespace {

constexpr wchar_t kBesideProgram[] = L"config_version.dll";
// No Windows error has the customer bit (0x20000000) set, so this cannot be mistaken for the load's error.
constexpr uint32_t kNoSign = 0xE0000002;

}  // namespace

RunOutcome RunBootstrap(HMODULE module) {
  HMODULE planted = LoadLibraryExW(kBesideProgram, nullptr, 0);
  if (planted != nullptr) {
    FreeLibrary(planted);
    return MakeOutcome(0);
  }
  const DWORD error = GetLastError();

  PathBuffer path;
  const DWORD length = GetModuleFileNameW(module, path.chars, static_cast<DWORD>(path.capacity));
  if (length == 0 || length >= path.capacity) return MakeOutcome(kNoSign);
  *AfterLastBackslash(path.chars, length) = L'\0';
  if (!BoundedAppend(path, kBesideProgram)) return MakeOutcome(kNoSign);
  HMODULE byPath = LoadLibraryExW(path.chars, nullptr, 0);
  if (byPath == nullptr) return MakeOutcome(kNoSign);
  FreeLibrary(byPath);
  return MakeOutcome(error);
}
