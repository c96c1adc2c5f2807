#include "client_state.h"

#include <gtest/gtest.h>

#include <stdio.h>

namespace {

RegistryCallLog* activeLog = nullptr;
// Set by the log's constructor and left set when it ends; Open and Close forward through these
// whether or not a log is active.
decltype(&RegOpenKeyExW) realOpen = nullptr;
decltype(&RegCloseKey) realClose = nullptr;

}  // namespace

std::wstring ClientStatePath(const std::wstring& appGuid) {
  return L"Software\\Nalvex\\Update\\ClientState\\" + appGuid;
}

void CreateClientStateKey(HKEY root, const std::wstring& appGuid) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, ClientStatePath(appGuid).c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr));
  RegCloseKey(key);
}

bool ClientStateKeyExists(HKEY root, const std::wstring& appGuid) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, ClientStatePath(appGuid).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

RawValue MissingValue() { return RawValue{}; }

RawValue TextValue(const std::wstring& text, bool terminated, DWORD type) {
  // L"abc" gives 8 bytes with its terminator and 6 without; c_str() supplies the extra character.
  const size_t characters = text.size() + (terminated ? 1 : 0);
  return TextBytes(text.c_str(), static_cast<DWORD>(characters * sizeof(wchar_t)), type);
}

// The size counts bytes, so an odd one cuts a character in half, and 0 gives a value that is found
// but empty, unlike a missing one.
RawValue TextBytes(const wchar_t* text, DWORD size, DWORD type) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(text);
  return RawValue{true, type, std::vector<BYTE>(bytes, bytes + size)};
}

RawValue NumberValue(uint32_t number) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&number);
  return RawValue{true, REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof(number))};
}

void StoreValue(HKEY root, const std::wstring& appGuid, const wchar_t* name, const RawValue& value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(root, ClientStatePath(appGuid).c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key));
  if (value.found) {
    // Wine adds a terminator when the character after the data is NUL: the bytes after them are not.
    std::vector<BYTE> padded = value.bytes;
    padded.resize(padded.size() + 4, 0xFF);
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, name, 0, value.type, padded.data(), static_cast<DWORD>(value.bytes.size())));
  } else {
    RegDeleteValueW(key, name);  // result not needed: it may not be there
  }
  RegCloseKey(key);
  EXPECT_EQ(value, LoadValue(root, appGuid, name)) << "the registry did not keep the value as given";
}

std::wstring TextOf(const RawValue& value) {
  std::wstring text;
  // Joins two bytes, low one first. Adding 1 to c instead of subtracting from the size keeps empty
  // data from wrapping round, and drops an odd last byte: 3 bytes give one character.
  for (size_t c = 0; c + 1 < value.bytes.size(); c += 2) {
    const wchar_t ch = static_cast<wchar_t>(value.bytes[c] | value.bytes[c + 1] << 8);
    if (ch == L'\0') break;
    text += ch;
  }
  return text;
}

RawValue LoadValue(HKEY root, const std::wstring& appGuid, const wchar_t* name) {
  RawValue value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, ClientStatePath(appGuid).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return value;
  }
  DWORD size = 0;
  // The first query gets only the size, the second the data. A failure of either ends as a plain
  // RawValue, which equals MissingValue().
  if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.bytes.resize(size);
    value.found = RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size) == ERROR_SUCCESS;
    value.bytes.resize(size);
  }
  RegCloseKey(key);
  if (!value.found) value = RawValue{};
  return value;
}

void PrintTo(const RawValue& value, std::ostream* out) {
  if (!value.found) {
    *out << "missing";
    return;
  }
  *out << "type " << value.type << ", " << value.bytes.size() << " bytes:";
  for (BYTE b : value.bytes) {
    char hex[4];
    snprintf(hex, sizeof(hex), " %02x", b);
    *out << hex;
  }
}

RegistryCallLog::RegistryCallLog()
    : open_("ADVAPI32.dll", "RegOpenKeyExW", reinterpret_cast<const void*>(&Open)),
      close_("ADVAPI32.dll", "RegCloseKey", reinterpret_cast<const void*>(&Close)) {
  realOpen = open_.Original<decltype(&RegOpenKeyExW)>();
  realClose = close_.Original<decltype(&RegCloseKey)>();
  activeLog = this;
}

RegistryCallLog::~RegistryCallLog() { activeLog = nullptr; }

size_t RegistryCallLog::Count(bool open) const {
  size_t count = 0;
  for (const RegistryCall& call : calls_) count += call.open == open ? 1 : 0;
  return count;
}

LSTATUS WINAPI RegistryCallLog::Open(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  // Logged before forwarding, so a failed open counts too.
  if (activeLog != nullptr) activeLog->calls_.push_back(RegistryCall{true, root, subKey ? subKey : L"", access});
  return realOpen(root, subKey, options, access, result);
}

LSTATUS WINAPI RegistryCallLog::Close(HKEY key) {
  if (activeLog != nullptr) activeLog->calls_.push_back(RegistryCall{false, key, L"", 0});
  return realClose(key);
}
