#pragma once
// Swaps one import of the test binary for the length of a scope. The product's code is linked into the
// test binary and calls Win32 through the binary's import table, so this reaches failures that the
// platform will not produce on demand without any test-only indirection in the product.
#include <windows.h>

#include <string>
#include <vector>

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

// Swaps what GetProcAddress hands out for one function name, for the length of a scope: the seam for
// functions that the product looks up at run time instead of importing them (CommandLineToArgvW from the
// SHELL32 it loads itself). A null replacement is a function the library lacks: the lookup fails with
// ERROR_PROC_NOT_FOUND. Scopes may nest; a name that none of them swaps goes to the GetProcAddress that
// was in place when the first began, so a swap of GetProcAddress itself that is to see these lookups
// goes on top of them.
class ResolvedSwap {
 public:
  ResolvedSwap(const char* function, const void* replacement);
  ~ResolvedSwap();
  ResolvedSwap(const ResolvedSwap&) = delete;
  ResolvedSwap& operator=(const ResolvedSwap&) = delete;

 private:
  ImportSwap lookup_;
};

// Notes the path and the flags of every library the product loads with LoadLibraryExW, for the length of a
// scope, and loads it; and which of the modules so loaded are not freed again. One at a time.
class LibraryLoadRecord {
 public:
  LibraryLoadRecord();
  LibraryLoadRecord(const LibraryLoadRecord&) = delete;
  LibraryLoadRecord& operator=(const LibraryLoadRecord&) = delete;

  static inline std::vector<std::wstring> paths;
  static inline std::vector<DWORD> flags;  // one for each path
  static inline std::vector<HMODULE> kept;

 private:
  ImportSwap load_;
  ImportSwap free_;
};

// Whether the test binary imports `function` from `dll`, for helpers that swap what is there.
bool BinaryImports(const char* dll, const char* function);

// Declares a swap whose replacement has the exact type of the real function.
#define SWAP_IMPORT(dll, function, replacement) \
  ImportSwap swap_##function(dll, #function,    \
                             reinterpret_cast<const void*>(static_cast<decltype(&::function)>(replacement)))
