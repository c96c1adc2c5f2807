#pragma once
// Swaps one import of the test binary for the length of a scope. The product's code is linked into the
// test binary and calls Win32 through the binary's import table, so this reaches failures that the
// platform will not produce on demand without any test-only indirection in the product.
#include <windows.h>

class ImportSwap {
 public:
  // dll is matched without regard to case ("KERNEL32.dll"); the swap fails the current test when the
  // binary does not import the function.
  ImportSwap(const char* dll, const char* function, const void* replacement);
  ~ImportSwap();
  ImportSwap(const ImportSwap&) = delete;
  ImportSwap& operator=(const ImportSwap&) = delete;

  // The real function, for replacements that record and then forward.
  template <typename Function>
  Function Original() const {
    return reinterpret_cast<Function>(original_);
  }
  bool Installed() const { return slot_ != nullptr; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// Whether the test binary imports `function` from `dll`, for helpers that swap what is there.
bool BinaryImports(const char* dll, const char* function);

// Declares a swap whose replacement has the exact type of the real function.
#define SWAP_IMPORT(dll, function, replacement)                                                      \
  ImportSwap swap_##function(dll, #function, reinterpret_cast<const void*>(                          \
                                                 static_cast<decltype(&::function)>(replacement)))
