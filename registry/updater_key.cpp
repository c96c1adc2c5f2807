#include "registry/updater_key.h"

#include "text/bounded_text.h"

namespace {

constexpr wchar_t kClientStatePrefix[] = L"Software\\Nalvex\\Update\\ClientState\\";

}  // namespace

uint32_t OpenUpdaterKey(UpdaterKey& key, bool systemLevel, const wchar_t* appGuid, REGSAM access) {
  PathBuffer path;
  if (!BoundedCopy(path, kClientStatePrefix) || !BoundedAppend(path, appGuid)) return ERROR_BUFFER_OVERFLOW;

  CloseUpdaterKey(key);
  // The updater is a 32-bit program: its keys live in the 32-bit view, also for this 64-bit process.
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExW(systemLevel ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, path.chars, 0,
                                    access | KEY_WOW64_32KEY, &opened);
  // Only a successful open is trusted to have filled the handle.
  if (result == ERROR_SUCCESS) key.handle = opened;
  return static_cast<uint32_t>(result);
}

void CloseUpdaterKey(UpdaterKey& key) {
  if (key.handle != nullptr) {
    RegCloseKey(key.handle);
    key.handle = nullptr;
  }
}

uint32_t ReadStringValue(const UpdaterKey& key, const wchar_t* name, wchar_t* buffer, size_t capacity) {
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(capacity * sizeof(wchar_t));
  const LONG result = RegQueryValueExW(key.handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  if (result != ERROR_SUCCESS) return static_cast<uint32_t>(result);
  // REG_EXPAND_SZ too: its text would need expanding before anyone could use it.
  if (type != REG_SZ) return ERROR_NOT_SUPPORTED;
  if (bytes < sizeof(wchar_t)) {
    buffer[0] = L'\0';
    return ERROR_SUCCESS;
  }
  // An odd trailing byte is half a character and is dropped.
  const size_t received = bytes / sizeof(wchar_t);
  if (buffer[received - 1] == L'\0') return ERROR_SUCCESS;
  // The registry keeps whatever bytes a writer gave, so a text may arrive without its terminator.
  if (received >= capacity) return ERROR_MORE_DATA;
  buffer[received] = L'\0';
  return ERROR_SUCCESS;
}

uint32_t ReadDwordValue(const UpdaterKey& key, const wchar_t* name, uint32_t& number) {
  DWORD type = 0;
  DWORD bytes = sizeof(number);
  const LONG result = RegQueryValueExW(key.handle, name, nullptr, &type, reinterpret_cast<BYTE*>(&number), &bytes);
  if (result != ERROR_SUCCESS) return static_cast<uint32_t>(result);
  if (type != REG_DWORD) return ERROR_NOT_SUPPORTED;
  // Shorter data fill only part of the number.
  if (bytes != sizeof(number)) return ERROR_NO_DATA;
  return ERROR_SUCCESS;
}

uint32_t WriteStringValue(const UpdaterKey& key, const wchar_t* name, const wchar_t* text) {
  const DWORD bytes = static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(wchar_t));
  return static_cast<uint32_t>(RegSetValueExW(key.handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes));
}

uint32_t WriteDwordValue(const UpdaterKey& key, const wchar_t* name, uint32_t number) {
  return static_cast<uint32_t>(
      RegSetValueExW(key.handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)));
}
