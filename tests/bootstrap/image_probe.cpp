// The product's entry point and link (link_as_product), with a stand-in for the run that shows what the
// image as laid out gives a running program. The first argument chooses:
//
//   guard FILE   writes the stack protector's guard as the entry found it (8 bytes) to the new file FILE;
//                exits 0 when the load configuration names the guard as its cookie, kGuardNotNamed if not
//   smash        overruns a local array of a protected function: the check must end the process, and
//                kReturnedPastGuard says that it went on
//   smash-old    the same on a system without the fast-fail interrupt (before Windows 8): this image's
//                own import of IsProcessorFeaturePresent answers no for it
//   unwind       walks the stack from a few calls deep through the image's unwind table, as a debugger or
//                an exception's dispatch does, and exits with the count of frames found in the image
#include <windows.h>

#include "bootstrap/run_bootstrap.h"
#include "import_slot.h"
#include "text/bounded_text.h"
#include "text/holders.h"

extern "C" ULONG_PTR __stack_chk_guard;

namespace {

// Customer codes (bit 29), which no Windows error or status has.
constexpr uint32_t kUsage = 0xE0000001;
constexpr uint32_t kGuardNotNamed = 0xE0000002;
constexpr uint32_t kReturnedPastGuard = 0xE0000003;
constexpr uint32_t kNotWritten = 0xE0000004;

uint32_t WriteGuard(const wchar_t* path) {
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  const auto* record = reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY64*>(base + directory.VirtualAddress);
  const ULONG_PTR guard = __stack_chk_guard;

  FileHolder file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  DWORD written = 0;
  if (!file.IsValid() || !WriteFile(file.Get(), &guard, sizeof(guard), &written, nullptr) || written != sizeof(guard)) {
    return kNotWritten;
  }
  const bool named =
      directory.VirtualAddress != 0 && record->SecurityCookie == reinterpret_cast<ULONGLONG>(&__stack_chk_guard);
  return named ? 0 : kGuardNotNamed;
}

// Volatile, the pointer and what it points to: the compiler can neither see where the writes go nor
// drop them.
__attribute__((noinline)) void OverrunLocalArray() {
  char bytes[16];
  volatile char* volatile at = bytes;
  for (int i = 0; i < 64; ++i) at[i] = 'A';
}

decltype(&IsProcessorFeaturePresent) g_isFeaturePresent = nullptr;

BOOL WINAPI NoFastFail(DWORD feature) { return feature == PF_FASTFAIL_AVAILABLE ? FALSE : g_isFeaturePresent(feature); }

__attribute__((noinline)) uint32_t CountFramesInImage() {
  CONTEXT context;
  RtlCaptureContext(&context);
  const auto image = reinterpret_cast<DWORD64>(GetModuleHandleW(nullptr));
  uint32_t frames = 0;
  // A bound, so that unwind information that leads nowhere ends the walk instead of going round for ever.
  while (frames < 100) {
    DWORD64 base = 0;
    RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
    if (function == nullptr || base != image) return frames;
    ++frames;
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Rip, function, &context, &handlerData, &establisher, nullptr);
  }
  return frames;
}

// Each level's call is followed by more of its own work, so none becomes a jump.
__attribute__((noinline)) uint32_t WalkFrom(int depth) {
  const uint32_t frames = depth == 0 ? CountFramesInImage() : WalkFrom(depth - 1);
  __asm__ volatile("" : : : "memory");
  return frames;
}

}  // namespace

RunOutcome RunBootstrap(HMODULE) {
  const wchar_t* mode = AfterProgramName(GetCommandLineW());
  while (*mode == L' ') ++mode;
  if (StartsWithNoCase(mode, L"guard ")) return MakeOutcome(WriteGuard(mode + 6));
  if (lstrcmpW(mode, L"smash-old") == 0) {
    void** slot = FindImportSlot(GetModuleHandleW(nullptr), "KERNEL32.dll", "IsProcessorFeaturePresent");
    if (slot == nullptr) return MakeOutcome(kUsage);
    g_isFeaturePresent = reinterpret_cast<decltype(&IsProcessorFeaturePresent)>(*slot);
    WriteImportSlot(slot, reinterpret_cast<void*>(&NoFastFail));
  }
  if (lstrcmpW(mode, L"smash") == 0 || lstrcmpW(mode, L"smash-old") == 0) {
    OverrunLocalArray();
    return MakeOutcome(kReturnedPastGuard);
  }
  // Frames: CountFramesInImage, three of WalkFrom, this function, the entry.
  if (lstrcmpW(mode, L"unwind") == 0) return MakeOutcome(WalkFrom(2));
  return MakeOutcome(kUsage);
}
