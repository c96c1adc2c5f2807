#pragma once
// Test helpers for the application's ClientState keys under the private roots: raw values, exactly as
// stored, and a log of the key opens and closes the product makes.
#include <windows.h>

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "import_swap.h"

std::wstring ClientStatePath(const std::wstring& appGuid);

// Every helper goes through the 32-bit view, where the product looks, whatever the root makes of it.
void CreateClientStateKey(HKEY root, const std::wstring& appGuid);
bool ClientStateKeyExists(HKEY root, const std::wstring& appGuid);

struct RawValue {
  bool found = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
  bool operator==(const RawValue&) const = default;
};

RawValue MissingValue();
RawValue TextValue(const std::wstring& text, bool terminated = true, DWORD type = REG_SZ);
RawValue NumberValue(uint32_t number);
// The first `size` bytes of `text`.
RawValue TextBytes(const wchar_t* text, DWORD size, DWORD type = REG_SZ);

// Stores the value's bytes exactly (a missing one is deleted); fails the test when the registry keeps
// anything else.
void StoreValue(HKEY root, const std::wstring& appGuid, const wchar_t* name, const RawValue& value);
RawValue LoadValue(HKEY root, const std::wstring& appGuid, const wchar_t* name);
// The text a reader of a REG_SZ value sees: whole characters up to the first NUL.
std::wstring TextOf(const RawValue& value);

// For failure messages.
void PrintTo(const RawValue& value, std::ostream* out);

struct RegistryCall {
  bool open = false;   // else a close
  HKEY key = nullptr;  // the root of an open, the key closed
  std::wstring subKey;
  REGSAM access = 0;
};

// Records every RegOpenKeyExW and RegCloseKey of the test binary while it lives, and forwards them.
class RegistryCallLog {
 public:
  RegistryCallLog();
  ~RegistryCallLog();
  RegistryCallLog(const RegistryCallLog&) = delete;
  RegistryCallLog& operator=(const RegistryCallLog&) = delete;

  const std::vector<RegistryCall>& calls() const { return calls_; }
  size_t Count(bool open) const;
  void Clear() { calls_.clear(); }

 private:
  static LSTATUS WINAPI Open(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
  static LSTATUS WINAPI Close(HKEY key);

  std::vector<RegistryCall> calls_;
  ImportSwap open_;
  ImportSwap close_;
};
