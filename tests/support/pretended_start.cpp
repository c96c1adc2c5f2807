/*
 * Answers the module path and command line calls from two static strings, read at each call, so a
 * test can change them while the swaps are in place.
 */
#include "pretended_start.h"

namespace {

DWORD WINAPI PretendedModuleFileName(HMODULE, LPWSTR buffer, DWORD size) {
  const std::wstring& path = PretendedStart::modulePath;
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The terminator needs room too: a path of 10 characters in a buffer of 10 is cut to 9 and
  // returns 10, while a buffer of 11 takes it whole and also returns 10.
  if (path.size() >= size) {
    path.copy(buffer, size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = L'\0';
  return static_cast<DWORD>(path.size());
}

LPWSTR WINAPI PretendedCommandLine() { return const_cast<LPWSTR>(PretendedStart::commandLine.c_str()); }

}  // namespace

PretendedStart::PretendedStart()
    : moduleSwap_("KERNEL32.dll", "GetModuleFileNameW", reinterpret_cast<const void*>(&PretendedModuleFileName)),
      commandSwap_("KERNEL32.dll", "GetCommandLineW", reinterpret_cast<const void*>(&PretendedCommandLine)) {}

std::wstring PretendedStart::RealBinaryDirectory() const {
  wchar_t path[MAX_PATH];
  const DWORD length = moduleSwap_.Original<decltype(&::GetModuleFileNameW)>()(nullptr, path, MAX_PATH);
  const std::wstring binary(path, length);
  return binary.substr(0, binary.find_last_of(L'\\') + 1);
}
