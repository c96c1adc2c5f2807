#pragma once
// The product's split of its command line failing, for the length of a scope.
#include <windows.h>

#include "import_swap.h"

// CommandLineToArgvW never fails on a real string, so a stand-in fails it as an exhausted heap would:
// null, ERROR_NOT_ENOUGH_MEMORY, and junk in the count so that a caller that trusts it shows.
class FailingCommandLineSplit {
 public:
  FailingCommandLineSplit();
  FailingCommandLineSplit(const FailingCommandLineSplit&) = delete;
  FailingCommandLineSplit& operator=(const FailingCommandLineSplit&) = delete;

 private:
  ImportSwap swap_;
};
