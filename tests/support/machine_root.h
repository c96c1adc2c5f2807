#pragma once
// A private HKEY_LOCAL_MACHINE for in-process tests, the machine-root companion of ScratchUserRoot.
#include <windows.h>

#include <string>

// Redirects HKEY_LOCAL_MACHINE of this process into a fresh key for the length of a scope, so that tests
// need no administrator rights and never touch the prefix's real machine keys. The key lives under
// HKEY_CURRENT_USER (the private one when a ScratchUserRoot is active at construction; RAII order keeps
// destruction under the same root) and is deleted afterwards.
class ScratchMachineRoot {
 public:
  ScratchMachineRoot();
  ~ScratchMachineRoot();
  ScratchMachineRoot(const ScratchMachineRoot&) = delete;
  ScratchMachineRoot& operator=(const ScratchMachineRoot&) = delete;

 private:
  std::wstring subKey_;
  HKEY key_ = nullptr;
};
