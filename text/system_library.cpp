#include "text/system_library.h"

#include "text/bounded_text.h"

HMODULE LoadSystemLibrary(const wchar_t* fileName) {
  PathBuffer path;
  // The length without the terminator; one of the capacity or more is the size a longer one would need.
  const UINT length = GetSystemDirectoryW(path.chars, static_cast<UINT>(path.capacity));
  if (length == 0) return nullptr;
  if (length >= path.capacity || !BoundedAppend(path, L"\\") || !BoundedAppend(path, fileName)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  return LoadLibraryExW(path.chars, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
