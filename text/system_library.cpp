#include "text/system_library.h"

#include "text/bounded_text.h"

namespace {

const wchar_t* const kSystemDirectories[] = {
    L"%WINDIR%\\system32\\",
    L"%SYSTEMROOT%\\system32\\",
    L"C:\\Windows\\system32\\",
};

// A drive letter, a colon and a backslash.
bool IsPathFromDrive(const wchar_t* path) {
  const wchar_t drive = static_cast<wchar_t>(path[0] | 0x20);
  return drive >= L'a' && drive <= L'z' && path[1] == L':' && path[2] == L'\\';
}

}  // namespace

HMODULE LoadSystemLibrary(const wchar_t* fileName) {
  PathBuffer path;
  HMODULE module = nullptr;
  for (const wchar_t* directory : kSystemDirectories) {
    const DWORD needed = ExpandEnvironmentStringsW(directory, path.chars, static_cast<DWORD>(path.capacity));
    // A relative path would be searched for, from the current directory on: exactly what this avoids.
    if (needed == 0 || needed > path.capacity || !IsPathFromDrive(path.chars) || !BoundedAppend(path, fileName)) {
      continue;
    }
    // The altered search path finds the library's own dependencies beside it, not beside this program.
    module = LoadLibraryExW(path.chars, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module != nullptr) break;
  }
  return module;
}
