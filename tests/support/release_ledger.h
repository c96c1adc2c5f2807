#pragma once
// Counting stand-ins for the blocks that the product's system calls hand out for it to free: the argument
// vector (CommandLineToArgvW), the SID text (ConvertSidToStringSidW), the security descriptor
// (ConvertStringSecurityDescriptorToSecurityDescriptorW) and its own LocalAlloc and HeapAlloc blocks.
// Each stand-in forwards to the real function and notes the block it returned; LocalFree and HeapFree
// note what comes back. Only the imports the test binary has are swapped. One ledger at a time; a test's
// own stand-in that hands out a block with LocalAlloc has it noted as a "LocalAlloc" block.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "import_swap.h"

class ReleaseLedger {
 public:
  ReleaseLedger();
  ~ReleaseLedger();
  ReleaseLedger(const ReleaseLedger&) = delete;
  ReleaseLedger& operator=(const ReleaseLedger&) = delete;

  // Success when every block handed out was freed exactly once and nothing else was freed.
  testing::AssertionResult AllFreedOnce() const;
  void Clear();

 private:
  std::unique_ptr<ResolvedSwap> resolved_;
  std::vector<std::unique_ptr<ImportSwap>> swaps_;
};
