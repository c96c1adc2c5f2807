// The executable's entry point. No C run-time start-up runs before it and none is linked, so this file
// also supplies the few routines that the compiler may emit calls to on its own.
#include <stddef.h>
#include <windows.h>

#include "bootstrap/run_bootstrap.h"
#include "text/system_library.h"

// The stack protector's guard (bootstrap/stack_guard.cpp).
extern "C" ULONG_PTR __stack_chk_guard;

namespace {

// IMAGE_LOAD_CONFIG_DIRECTORY64 with the security cookie's field typed as the address it holds, so that
// the linker writes it (with a base relocation) and the record is complete before any code runs.
struct LoadConfiguration {
  DWORD size;
  DWORD timeDateStamp;
  WORD majorVersion;
  WORD minorVersion;
  DWORD globalFlagsClear;
  DWORD globalFlagsSet;
  DWORD criticalSectionDefaultTimeout;
  ULONGLONG deCommitFreeBlockThreshold;
  ULONGLONG deCommitTotalFreeThreshold;
  ULONGLONG lockPrefixTable;
  ULONGLONG maximumAllocationSize;
  ULONGLONG virtualMemoryThreshold;
  ULONGLONG processAffinityMask;
  DWORD processHeapFlags;
  WORD csdVersion;
  WORD dependentLoadFlags;  // Reserved1 in these headers
  ULONGLONG editList;
  const ULONG_PTR* securityCookie;
  ULONGLONG seHandlerTable;
  ULONGLONG seHandlerCount;
};
static_assert(sizeof(LoadConfiguration) == sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64));
static_assert(offsetof(LoadConfiguration, dependentLoadFlags) == offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1));
static_assert(offsetof(LoadConfiguration, securityCookie) == offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, SecurityCookie));

constexpr LoadConfiguration MakeLoadConfig() {
  LoadConfiguration record{};
  record.size = sizeof(record);
  record.dependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32;
  record.securityCookie = &__stack_chk_guard;
  return record;
}

}  // namespace

// GCC turns the byte loops below back into calls of memset and memcpy, that is into calls of themselves,
// unless told not to. Clang never rewrites a loop inside functions of these names, and rejects the option.
#if defined(__clang__)
#define KEEP_BYTE_LOOP
#else
#define KEEP_BYTE_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

extern "C" {

// Directs the loader's search for the static imports' own dependencies to the system directory (loaders
// from Windows 10 on; older ones ignore the field), and names the stack protector's guard as the cookie
// that the loader randomizes. GNU ld does not point the image's load configuration here by itself; the
// build does it after linking (cmake/set-directories.py).
extern __attribute__((used)) constinit const LoadConfiguration _load_config_used = MakeLoadConfig();

// The compiler turns fills and copies of records and buffers into these calls.
KEEP_BYTE_LOOP void* memset(void* destination, int value, size_t count) {
  unsigned char* bytes = static_cast<unsigned char*>(destination);
  while (count-- != 0) *bytes++ = static_cast<unsigned char>(value);
  return destination;
}

KEEP_BYTE_LOOP void* memcpy(void* destination, const void* source, size_t count) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  while (count-- != 0) *to++ = *from++;
  return destination;
}

__attribute__((noreturn)) void BootstrapEntry() {
  // Before anything can load a library: a bootstrapper usually runs from a Downloads folder full of
  // other files, and none of them may be picked up as a DLL, also not by a system library that loads
  // another by its bare name. Looked up rather than imported: Vista and Windows 7 without KB2533623 lack
  // the function, and a missing import would keep the image from loading at all. There the full paths by
  // which the product loads every library itself are the defence.
  const auto setDirectories =
      ResolveExport<decltype(&SetDefaultDllDirectories)>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  if (setDirectories != nullptr) setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const RunOutcome outcome = RunBootstrap(GetModuleHandleW(nullptr));
  ExitProcess(outcome.exitCode);
}

}  // extern "C"
