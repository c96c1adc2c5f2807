#pragma once
// Runs the product's run sequence in a test process as if the executable lay at a chosen path and had been
// started with a chosen command line: the test binary's GetModuleFileNameW and GetCommandLineW are swapped
// for the length of the scope.
#include <windows.h>

#include <string>

#include "import_swap.h"

class PretendedStart {
 public:
  PretendedStart();
  PretendedStart(const PretendedStart&) = delete;
  PretendedStart& operator=(const PretendedStart&) = delete;

  // Empty: the call fails with ERROR_MOD_NOT_FOUND. A path that does not fit is cut, as Windows does.
  static inline std::wstring modulePath;
  static inline std::wstring commandLine;

  // The folder of the test binary itself, ending in a backslash, through the real call.
  std::wstring RealBinaryDirectory() const;

 private:
  ImportSwap moduleSwap_;
  ImportSwap commandSwap_;
};
