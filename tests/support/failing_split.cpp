/*
 * Makes lookups of CommandLineToArgvW yield a function that returns null, sets the last error and
 * writes 0x5A5A as count.
 */
#include "failing_split.h"

#include <shellapi.h>

namespace {

LPWSTR* WINAPI FailingCommandLineToArgvW(LPCWSTR, int* count) {
  if (count != nullptr) *count = 0x5A5A;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

}  // namespace

FailingCommandLineSplit::FailingCommandLineSplit()
    : swap_("CommandLineToArgvW",
            reinterpret_cast<const void*>(static_cast<decltype(&::CommandLineToArgvW)>(&FailingCommandLineToArgvW))) {}
