#pragma once
// The application's ClientState key of the product's updater: "Software\Nalvex\Update\ClientState\" plus
// the application GUID, under the machine or the user root, always in the 32-bit registry view. Every
// result is a Windows error code, 0 for success.
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// One open key, or none. The operation that declares one closes it before it returns, on every path.
struct UpdaterKey {
  HKEY handle = nullptr;
};

// 111 (ERROR_BUFFER_OVERFLOW) when the key path does not fit 260 characters, before any registry call;
// otherwise RegOpenKeyExW's result. A key already held is closed first.
uint32_t OpenUpdaterKey(UpdaterKey& key, bool systemLevel, const wchar_t* appGuid, REGSAM access);
void CloseUpdaterKey(UpdaterKey& key);

// A REG_SZ text into buffer (capacity in characters, terminator included). 50 (ERROR_NOT_SUPPORTED) for
// another type, 234 (ERROR_MORE_DATA) for a text with no room for its terminator.
uint32_t ReadStringValue(const UpdaterKey& key, const wchar_t* name, wchar_t* buffer, size_t capacity);
// A REG_DWORD; 50 for another type, 232 (ERROR_NO_DATA) for data that are not exactly 4 bytes.
uint32_t ReadDwordValue(const UpdaterKey& key, const wchar_t* name, uint32_t& number);
// Stores the text with its terminator.
uint32_t WriteStringValue(const UpdaterKey& key, const wchar_t* name, const wchar_t* text);
uint32_t WriteDwordValue(const UpdaterKey& key, const wchar_t* name, uint32_t number);
