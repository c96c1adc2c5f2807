#include "machine_root.h"

#include <gtest/gtest.h>

#include "scratch.h"

ScratchMachineRoot::ScratchMachineRoot() : subKey_(UniqueName(L"Software\\BootstrapperTests\\machine-")) {
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, subKey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key_, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_));
}

ScratchMachineRoot::~ScratchMachineRoot() {
  // The mapping is lifted first, so that the predefined key no longer leads to the key about to be
  // closed and deleted.
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  if (key_ != nullptr) RegCloseKey(key_);
  RegDeleteTreeW(HKEY_CURRENT_USER, subKey_.c_str());
}
