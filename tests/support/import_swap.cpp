#include "import_swap.h"

#include <gtest/gtest.h>

#include "import_slot.h"

namespace {

decltype(&::LoadLibraryExW) realLoadLibraryExW = nullptr;
decltype(&::FreeLibrary) realFreeLibrary = nullptr;

HMODULE WINAPI RecordedLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  LibraryLoadRecord::paths.push_back(name);
  LibraryLoadRecord::flags.push_back(flags);
  HMODULE module = realLoadLibraryExW(name, file, flags);
  if (module != nullptr) LibraryLoadRecord::kept.push_back(module);
  return module;
}

BOOL WINAPI RecordedFreeLibrary(HMODULE module) {
  std::vector<HMODULE>& kept = LibraryLoadRecord::kept;
  // Loading a library twice puts the same handle in the list twice; each free removes one entry,
  // so the list follows the loader's reference count.
  for (auto at = kept.begin(); at != kept.end(); ++at) {
    if (*at == module) {
      kept.erase(at);
      break;
    }
  }
  return realFreeLibrary(module);
}

struct Resolved {
  const char* function;
  const void* replacement;
};

// Innermost last; the lookup under the outermost scope.
std::vector<Resolved> resolved;
decltype(&::GetProcAddress) lookupBeneath = nullptr;

FARPROC WINAPI SwappedGetProcAddress(HMODULE module, LPCSTR name) {
  // A lookup by ordinal carries a number in place of the name pointer, which must not be read as a
  // string.
  if (!IS_INTRESOURCE(name)) {
    for (auto entry = resolved.rbegin(); entry != resolved.rend(); ++entry) {
      if (lstrcmpA(entry->function, name) != 0) continue;
      if (entry->replacement == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
      return reinterpret_cast<FARPROC>(const_cast<void*>(entry->replacement));
    }
  }
  return lookupBeneath(module, name);
}

}  // namespace

bool BinaryImports(const char* dll, const char* function) {
  return FindImportSlot(GetModuleHandleW(nullptr), dll, function) != nullptr;
}

ImportSwap::ImportSwap(const char* dll, const char* function, const void* replacement) {
  slot_ = FindImportSlot(GetModuleHandleW(nullptr), dll, function);
  if (slot_ == nullptr) {
    ADD_FAILURE() << "the test binary does not import " << function << " from " << dll;
    return;
  }
  original_ = *slot_;
  WriteImportSlot(slot_, const_cast<void*>(replacement));
}

ImportSwap::~ImportSwap() {
  if (slot_ != nullptr) WriteImportSlot(slot_, original_);
}

ResolvedSwap::ResolvedSwap(const char* function, const void* replacement)
    : lookup_("KERNEL32.dll", "GetProcAddress", reinterpret_cast<const void*>(&SwappedGetProcAddress)) {
  // Only the outermost scope records the lookup. A nested one finds SwappedGetProcAddress in the
  // slot, and storing that would make the fallback call itself without end.
  if (resolved.empty()) lookupBeneath = lookup_.Original<decltype(&::GetProcAddress)>();
  resolved.push_back(Resolved{function, replacement});
}

ResolvedSwap::~ResolvedSwap() { resolved.pop_back(); }

LibraryLoadRecord::LibraryLoadRecord()
    : load_("KERNEL32.dll", "LoadLibraryExW", reinterpret_cast<const void*>(&RecordedLoadLibraryExW)),
      free_("KERNEL32.dll", "FreeLibrary", reinterpret_cast<const void*>(&RecordedFreeLibrary)) {
  realLoadLibraryExW = load_.Original<decltype(&::LoadLibraryExW)>();
  realFreeLibrary = free_.Original<decltype(&::FreeLibrary)>();
  paths.clear();
  flags.clear();
  kept.clear();
}
