#include "release_ledger.h"

#include <sddl.h>
#include <shellapi.h>

namespace {

// One allocation: frees is 0 while the block is out, 1 after a proper release and higher after
// repeated ones. Entries stay after the free, so a reused address has several.
struct Block {
  const char* what;
  const void* address;
  int frees;
};

std::vector<Block> blocks;
std::vector<std::string> strayFrees;

decltype(&::CommandLineToArgvW) realCommandLineToArgvW = nullptr;
decltype(&::ConvertSidToStringSidW) realConvertSidToStringSidW = nullptr;
decltype(&::ConvertStringSecurityDescriptorToSecurityDescriptorW) realConvertDescriptor = nullptr;
decltype(&::LocalAlloc) realLocalAlloc = nullptr;
decltype(&::LocalFree) realLocalFree = nullptr;
decltype(&::HeapAlloc) realHeapAlloc = nullptr;
decltype(&::HeapFree) realHeapFree = nullptr;

void Note(const char* what, const void* address) {
  // A failed allocation hands out nothing that would need a free, so it leaves no entry.
  if (address != nullptr) blocks.push_back({what, address, 0});
}

// The latest block at this address that is still out: an address can come back from a later allocation.
void NoteFree(const char* how, const void* address) {
  // An address allocated, freed and allocated again has entries with counts 1 and 0. The next free
  // makes them 1 and 1; one more finds no block out, falls through to the loop below and raises
  // the first entry to 2.
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    if (block->address == address && block->frees == 0) {
      ++block->frees;
      return;
    }
  }
  for (Block& block : blocks) {
    if (block.address == address) {
      ++block.frees;  // freed twice
      return;
    }
  }
  strayFrees.push_back(std::string(how) + " of a block never handed out");
}

LPWSTR* WINAPI LedgerCommandLineToArgvW(LPCWSTR commandLine, int* count) {
  LPWSTR* arguments = realCommandLineToArgvW(commandLine, count);
  Note("argument vector", arguments);
  return arguments;
}

BOOL WINAPI LedgerConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  const BOOL converted = realConvertSidToStringSidW(sid, text);
  // The output pointer is read only after success, since a failed conversion leaves no block in it
  // to record.
  if (converted) Note("SID text", *text);
  return converted;
}

BOOL WINAPI LedgerConvertDescriptor(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  const BOOL converted = realConvertDescriptor(text, revision, descriptor, size);
  if (converted) Note("descriptor", *descriptor);
  return converted;
}

HLOCAL WINAPI LedgerLocalAlloc(UINT flags, SIZE_T bytes) {
  HLOCAL block = realLocalAlloc(flags, bytes);
  Note("LocalAlloc", block);
  return block;
}

HLOCAL WINAPI LedgerLocalFree(HLOCAL block) {
  // Freeing null is a permitted no-op, so it must not show up as a stray free.
  if (block != nullptr) NoteFree("LocalFree", block);
  return realLocalFree(block);
}

LPVOID WINAPI LedgerHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  LPVOID block = realHeapAlloc(heap, flags, bytes);
  Note("HeapAlloc", block);
  return block;
}

BOOL WINAPI LedgerHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  if (block != nullptr) NoteFree("HeapFree", block);
  return realHeapFree(heap, flags, block);
}

}  // namespace

ReleaseLedger::ReleaseLedger() {
  Clear();
  const struct {
    const char* dll;
    const char* function;
    const void* replacement;
    void** real;
  } stands[] = {
      {"ADVAPI32.dll", "ConvertSidToStringSidW", reinterpret_cast<const void*>(&LedgerConvertSidToStringSidW),
       reinterpret_cast<void**>(&realConvertSidToStringSidW)},
      {"ADVAPI32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW",
       reinterpret_cast<const void*>(&LedgerConvertDescriptor), reinterpret_cast<void**>(&realConvertDescriptor)},
      {"KERNEL32.dll", "LocalAlloc", reinterpret_cast<const void*>(&LedgerLocalAlloc),
       reinterpret_cast<void**>(&realLocalAlloc)},
      {"KERNEL32.dll", "LocalFree", reinterpret_cast<const void*>(&LedgerLocalFree),
       reinterpret_cast<void**>(&realLocalFree)},
      {"KERNEL32.dll", "HeapAlloc", reinterpret_cast<const void*>(&LedgerHeapAlloc),
       reinterpret_cast<void**>(&realHeapAlloc)},
      {"KERNEL32.dll", "HeapFree", reinterpret_cast<const void*>(&LedgerHeapFree),
       reinterpret_cast<void**>(&realHeapFree)},
  };
  // The product resolves CommandLineToArgvW from the SHELL32 it loads; the real one is the test's import.
  realCommandLineToArgvW = &::CommandLineToArgvW;
  resolved_ =
      std::make_unique<ResolvedSwap>("CommandLineToArgvW", reinterpret_cast<const void*>(&LedgerCommandLineToArgvW));
  for (const auto& stand : stands) {
    if (!BinaryImports(stand.dll, stand.function)) continue;
    swaps_.push_back(std::make_unique<ImportSwap>(stand.dll, stand.function, stand.replacement));
    *stand.real = swaps_.back()->Original<void*>();
  }
}

ReleaseLedger::~ReleaseLedger() {
  // Restored in the reverse order, so that swaps made on top of these in between unwind cleanly.
  while (!swaps_.empty()) swaps_.pop_back();
  // Installed before the import swaps, so taken out after them.
  resolved_.reset();
  Clear();
}

// Call this once the code under test has released everything, because a block still in use counts
// as never freed. The number in the message covers all recorded blocks, including the properly
// freed ones: three blocks with counts 1, 0 and 2 give "3 blocks handed out" and two fault lines.
testing::AssertionResult ReleaseLedger::AllFreedOnce() const {
  bool failed = !strayFrees.empty();
  std::string faults;
  for (const std::string& stray : strayFrees) faults += "\n  " + stray;
  for (const Block& block : blocks) {
    if (block.frees != 1) {
      failed = true;
      faults += "\n  " + std::string(block.what) + (block.frees == 0 ? " never freed" : " freed more than once");
    }
  }
  if (!failed) return testing::AssertionSuccess();
  return testing::AssertionFailure() << blocks.size() << " blocks handed out:" << faults;
}

void ReleaseLedger::Clear() {
  blocks.clear();
  strayFrees.clear();
}
