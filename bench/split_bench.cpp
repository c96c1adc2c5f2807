// The product with a clock on its calls: the same run, the same entry and link, but the calls that open
// each step of the run pass through stamps first. At the end it writes the stamps to the file named by
// SPLIT_BENCH_LOG, and bench/run-peer-bench turns them into where the installer's time goes. Packed
// with `installer-tool pack --image=`, so it carries its payloads exactly as the shipped image does.
#include <windows.h>

#include <stdint.h>

#include "import_slot.h"

extern "C" __attribute__((noreturn)) void BootstrapEntry();

namespace {

// What bench/run-peer-bench reads; keep the two in step.
enum EventKind : uint32_t {
  kCreateFile = 1,  // tag: the file's name
  kLoadLibraryCalled,
  kLoadLibraryReturned,
  kTrimWorkingSet,
  kCreateProcess,
  kWaitReturned,
  kOpenKey,
  kExitProcess,
};

constexpr size_t kTagChars = 12;
constexpr uint32_t kMaxEvents = 256;

struct Event {
  uint32_t kind;
  wchar_t tag[kTagChars];
  int64_t ticks;
};

struct Log {
  uint32_t magic;
  uint32_t count;
  int64_t frequency;
  int64_t entryTicks;
  uint64_t entryTime;  // FILETIME: 100 ns since 1601, the clock the benchmark's own stamps can be put on
  Event events[kMaxEvents];
};

Log g_log;

struct Originals {
  decltype(&CreateFileW) createFile;
  decltype(&LoadLibraryExW) loadLibrary;
  decltype(&SetProcessWorkingSetSize) trim;
  decltype(&CreateProcessW) createProcess;
  decltype(&WaitForSingleObject) wait;
  decltype(&RegOpenKeyExW) openKey;
  decltype(&ExitProcess) exitProcess;
} g_original;

int64_t Now() {
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  return ticks.QuadPart;
}

void Stamp(uint32_t kind, const wchar_t* path = nullptr) {
  if (g_log.count == kMaxEvents) return;
  Event& event = g_log.events[g_log.count++];
  event.kind = kind;
  event.ticks = Now();
  if (path == nullptr) return;
  const wchar_t* name = path;
  for (const wchar_t* at = path; *at != L'\0'; ++at) {
    if (*at == L'\\' || *at == L'/') name = at + 1;
  }
  for (size_t i = 0; i + 1 < kTagChars && name[i] != L'\0'; ++i) event.tag[i] = name[i];
}

HANDLE WINAPI StampedCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
  Stamp(kCreateFile, path);
  return g_original.createFile(path, access, share, security, disposition, flags, templateFile);
}

HMODULE WINAPI StampedLoadLibrary(LPCWSTR path, HANDLE file, DWORD flags) {
  Stamp(kLoadLibraryCalled, path);
  HMODULE module = g_original.loadLibrary(path, file, flags);
  Stamp(kLoadLibraryReturned);
  return module;
}

BOOL WINAPI StampedTrim(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
  Stamp(kTrimWorkingSet);
  return g_original.trim(process, minimum, maximum);
}

BOOL WINAPI StampedCreateProcess(LPCWSTR application, LPWSTR command, LPSECURITY_ATTRIBUTES process,
                                 LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                 LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
  Stamp(kCreateProcess);
  return g_original.createProcess(application, command, process, thread, inherit, flags, environment, directory,
                                  startup, information);
}

DWORD WINAPI StampedWait(HANDLE handle, DWORD milliseconds) {
  const DWORD result = g_original.wait(handle, milliseconds);
  Stamp(kWaitReturned);
  return result;
}

LSTATUS WINAPI StampedOpenKey(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY key) {
  Stamp(kOpenKey, subKey);
  return g_original.openKey(root, subKey, options, access, key);
}

// The run is over: the stamps go out before the process does, through the real calls.
__attribute__((noreturn)) void WINAPI StampedExit(UINT code) {
  Stamp(kExitProcess);
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"SPLIT_BENCH_LOG", path, MAX_PATH);
  if (length != 0 && length < MAX_PATH) {
    HANDLE file = g_original.createFile(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      const DWORD size = static_cast<DWORD>(reinterpret_cast<const BYTE*>(&g_log.events[g_log.count]) -
                                            reinterpret_cast<const BYTE*>(&g_log));
      WriteFile(file, &g_log, size, &written, nullptr);  // a short log shows as a short file
      CloseHandle(file);
    }
  }
  g_original.exitProcess(code);
  __builtin_unreachable();
}

template <typename Function>
void Hook(const char* dll, const char* name, Function replacement, Function& original) {
  void** slot = FindImportSlot(GetModuleHandleW(nullptr), dll, name);
  // A call the product no longer makes is a call the split no longer sees; the benchmark says so.
  if (slot == nullptr) return;
  original = reinterpret_cast<Function>(*slot);
  WriteImportSlot(slot, reinterpret_cast<void*>(replacement));
}

}  // namespace

extern "C" __attribute__((noreturn)) void SplitEntry() {
  g_log.magic = 0x544C5053;  // "SPLT"
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_log.frequency = frequency.QuadPart;
  g_log.entryTicks = Now();
  FILETIME entryTime;
  GetSystemTimePreciseAsFileTime(&entryTime);
  g_log.entryTime = static_cast<uint64_t>(entryTime.dwHighDateTime) << 32 | entryTime.dwLowDateTime;

  g_original.createFile = &CreateFileW;
  g_original.exitProcess = &ExitProcess;
  Hook("KERNEL32.dll", "CreateFileW", &StampedCreateFile, g_original.createFile);
  Hook("KERNEL32.dll", "LoadLibraryExW", &StampedLoadLibrary, g_original.loadLibrary);
  Hook("KERNEL32.dll", "SetProcessWorkingSetSize", &StampedTrim, g_original.trim);
  Hook("KERNEL32.dll", "CreateProcessW", &StampedCreateProcess, g_original.createProcess);
  Hook("KERNEL32.dll", "WaitForSingleObject", &StampedWait, g_original.wait);
  Hook("ADVAPI32.dll", "RegOpenKeyExW", &StampedOpenKey, g_original.openKey);
  Hook("KERNEL32.dll", "ExitProcess", &StampedExit, g_original.exitProcess);
  BootstrapEntry();
}
