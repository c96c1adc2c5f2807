#pragma once
// The product's split of its command line failing, for the length of a scope.
#include <windows.h>

#include "import_swap.h"

// CommandLineToArgvW never fails on a real string, so a stand-in fails it as an exhausted heap would:
// null, ERROR_NOT_ENOUGH_MEMORY, and junk in the count so that a caller that trusts it shows. The product
// looks the function up in the SHELL32 it loads, so the stand-in is what the lookup hands out.
class FailingCommandLineSplit {
 public:
  FailingCommandLineSplit();
  FailingCommandLineSplit(const FailingCommandLineSplit&) = delete;
  FailingCommandLineSplit& operator=(const FailingCommandLineSplit&) = delete;

 private:
  ResolvedSwap swap_;
};
