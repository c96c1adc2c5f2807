#include "machine_root.h"

#include <gtest/gtest.h>

namespace {

std::wstring UniqueMachineKeyName() {
  static LONG counter = 0;
  return L"Software\\BootstrapperTests\\machine-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(InterlockedIncrement(&counter)) + L"-" + std::to_wstring(GetTickCount64());
}

}  // namespace

ScratchMachineRoot::ScratchMachineRoot() : subKey_(UniqueMachineKeyName()) {
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, subKey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key_, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_));
}

ScratchMachineRoot::~ScratchMachineRoot() {
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  if (key_ != nullptr) RegCloseKey(key_);
  RegDeleteTreeW(HKEY_CURRENT_USER, subKey_.c_str());
}
