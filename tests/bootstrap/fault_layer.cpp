/*
 * Makes one chosen call of one system function fail, while the other calls go through to what
 * stood there before. One table drives it: expanded once it gives the indices, expanded again it
 * gives the rows, so a function's index, row, call counter and saved pointer share one number. The
 * constructor copies the rows' failure values into the thunks and installs the swaps. Arm then
 * clears the shared state and starts the count, and the thunks ask CountCall whether to forward or
 * to fail. After Disarm the counts and results stay readable until the next Arm.
 */
#include "fault_layer.h"

#include <ntsecapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <winternl.h>

#include <tuple>
#include <type_traits>

namespace {

// How a chosen call fails. A release call still releases and then reports failure, as a close of a
// handle that the system already dropped does; failing it without releasing would only leak on purpose.
// A wait still waits and then fails: a failed wait for the setup program must not let the run remove the
// work directory while the program still works in it (the stand-in then still writes setup.exe).
enum class Kind { kFail, kReleaseThenFail, kWaitThenFail };

// Every import of the product that can fail, and the functions it looks up, with the value and error of a
// real failure. Left out: the
// harness's own swaps (GetModuleFileNameW, GetCommandLineW), the error word itself, calls that cannot
// fail (GetCurrentProcess, GetProcessHeap, Sleep, lstrcmp*, lstrlenW) and the entry point's own.
#define FAULT_CALLS(X)                                                                                           \
  X("KERNEL32.dll", CloseHandle, FALSE, ERROR_INVALID_HANDLE, kReleaseThenFail)                                  \
  X("KERNEL32.dll", CreateDirectoryW, FALSE, ERROR_ACCESS_DENIED, kFail)                                         \
  X("KERNEL32.dll", CreateFileMappingW, 0, ERROR_NOT_ENOUGH_MEMORY, kFail)                                       \
  X("KERNEL32.dll", CreateFileW, -1, ERROR_ACCESS_DENIED, kFail)                                                 \
  X("KERNEL32.dll", CreateProcessW, FALSE, ERROR_ACCESS_DENIED, kFail)                                           \
  X("KERNEL32.dll", DosDateTimeToFileTime, FALSE, ERROR_INVALID_PARAMETER, kFail)                                \
  X("KERNEL32.dll", DuplicateHandle, FALSE, ERROR_NO_SYSTEM_RESOURCES, kFail)                                    \
  X("KERNEL32.dll", EnumResourceNamesW, FALSE, ERROR_NOT_ENOUGH_MEMORY, kFail)                                   \
  X("KERNEL32.dll", FindResourceW, 0, ERROR_RESOURCE_NAME_NOT_FOUND, kFail)                                      \
  X("KERNEL32.dll", FlushFileBuffers, FALSE, ERROR_DISK_FULL, kFail)                                             \
  X("KERNEL32.dll", FreeLibrary, FALSE, ERROR_INVALID_HANDLE, kReleaseThenFail)                                  \
  X("KERNEL32.dll", GetEnvironmentVariableW, 0, ERROR_ENVVAR_NOT_FOUND, kFail)                                   \
  X("KERNEL32.dll", GetExitCodeProcess, FALSE, ERROR_ACCESS_DENIED, kFail)                                       \
  X("KERNEL32.dll", GetFileAttributesW, INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED, kFail)                     \
  X("KERNEL32.dll", GetFileInformationByHandle, FALSE, ERROR_ACCESS_DENIED, kFail)                               \
  X("KERNEL32.dll", GetFileInformationByHandleEx, FALSE, ERROR_ACCESS_DENIED, kFail)                             \
  X("KERNEL32.dll", GetFileSizeEx, FALSE, ERROR_ACCESS_DENIED, kFail)                                            \
  X("KERNEL32.dll", GetModuleHandleW, 0, ERROR_MOD_NOT_FOUND, kFail)                                             \
  X("KERNEL32.dll", GetProcAddress, 0, ERROR_PROC_NOT_FOUND, kFail)                                              \
  X("KERNEL32.dll", GetSystemDirectoryW, 0, ERROR_NOT_ENOUGH_MEMORY, kFail)                                      \
  X("KERNEL32.dll", GetVolumeInformationW, FALSE, ERROR_ACCESS_DENIED, kFail)                                    \
  X("KERNEL32.dll", GetVolumePathNameW, FALSE, ERROR_ACCESS_DENIED, kFail)                                       \
  X("KERNEL32.dll", HeapAlloc, 0, ERROR_NOT_ENOUGH_MEMORY, kFail)                                                \
  X("KERNEL32.dll", HeapFree, FALSE, ERROR_INVALID_PARAMETER, kReleaseThenFail)                                  \
  X("KERNEL32.dll", LoadLibraryExW, 0, ERROR_MOD_NOT_FOUND, kFail)                                               \
  X("KERNEL32.dll", LoadResource, 0, ERROR_RESOURCE_DATA_NOT_FOUND, kFail)                                       \
  X("KERNEL32.dll", LocalAlloc, 0, ERROR_NOT_ENOUGH_MEMORY, kFail)                                               \
  X("KERNEL32.dll", LocalFileTimeToFileTime, FALSE, ERROR_INVALID_PARAMETER, kFail)                              \
  X("KERNEL32.dll", LocalFree, 0, ERROR_INVALID_HANDLE, kReleaseThenFail)                                        \
  X("KERNEL32.dll", LockResource, 0, ERROR_RESOURCE_DATA_NOT_FOUND, kFail)                                       \
  X("KERNEL32.dll", MapViewOfFile, 0, ERROR_NOT_ENOUGH_MEMORY, kFail)                                            \
  X("KERNEL32.dll", MultiByteToWideChar, 0, ERROR_NO_UNICODE_TRANSLATION, kFail)                                 \
  X("KERNEL32.dll", ReadFile, FALSE, ERROR_ACCESS_DENIED, kFail)                                                 \
  X("KERNEL32.dll", SetFileAttributesW, FALSE, ERROR_ACCESS_DENIED, kFail)                                       \
  X("KERNEL32.dll", SetFileInformationByHandle, FALSE, ERROR_ACCESS_DENIED, kFail)                               \
  X("KERNEL32.dll", SetFilePointer, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, kFail)                        \
  X("KERNEL32.dll", SetProcessWorkingSetSize, FALSE, ERROR_ACCESS_DENIED, kFail)                                 \
  X("KERNEL32.dll", SizeofResource, 0, ERROR_RESOURCE_DATA_NOT_FOUND, kFail)                                     \
  X("KERNEL32.dll", UnmapViewOfFile, FALSE, ERROR_INVALID_ADDRESS, kReleaseThenFail)                             \
  X("KERNEL32.dll", WaitForSingleObject, WAIT_FAILED, ERROR_ACCESS_DENIED, kWaitThenFail)                        \
  X("KERNEL32.dll", WriteFile, FALSE, ERROR_DISK_FULL, kFail)                                                    \
  X("ADVAPI32.dll", ConvertSidToStringSidW, FALSE, ERROR_NOT_ENOUGH_MEMORY, kFail)                               \
  X("ADVAPI32.dll", ConvertStringSecurityDescriptorToSecurityDescriptorW, FALSE, ERROR_NOT_ENOUGH_MEMORY, kFail) \
  X("ADVAPI32.dll", GetTokenInformation, FALSE, ERROR_ACCESS_DENIED, kFail)                                      \
  X("ADVAPI32.dll", OpenProcessToken, FALSE, ERROR_ACCESS_DENIED, kFail)                                         \
  X("ADVAPI32.dll", RegCloseKey, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, kReleaseThenFail)                   \
  X("ADVAPI32.dll", RegOpenKeyExW, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, kFail)                              \
  X("ADVAPI32.dll", RegQueryValueExW, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, kFail)                         \
  X("ADVAPI32.dll", RegSetValueExW, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, kFail)                             \
  X("ADVAPI32.dll", SystemFunction036, FALSE, ERROR_NOT_ENOUGH_MEMORY, kFail)                                    \
  X("SHELL32.dll", CommandLineToArgvW, 0, ERROR_NOT_ENOUGH_MEMORY, kFail)                                        \
  X("ntdll.dll", NtCreateFile, 0xC0000022 /* STATUS_ACCESS_DENIED */, ERROR_ACCESS_DENIED, kFail)

// The libraries whose functions the product looks up instead of importing them: SHELL32, which it loads
// itself, and ntdll, which is in every process.
bool IsLookedUp(const char* dll) { return lstrcmpA(dll, "SHELL32.dll") == 0 || lstrcmpA(dll, "ntdll.dll") == 0; }

#define FAULT_ID(dll, function, failure, error, kind) k##function,
// Numbers the rows from 0 in table order; kFunctionCount, coming after the last row, is their
// number and sizes the arrays below.
enum Id { FAULT_CALLS(FAULT_ID) kFunctionCount };

// What the thunks and the layer's methods share. The thunks are static functions that get nothing
// but the call's own arguments, so this has to be one object for the process and not a member of
// FaultLayer.
struct State {
  bool armed = false;
  DWORD thread = 0;
  // -1 equals no index, so calls are counted and none fails.
  int target = -1;
  // Counts start at 1, so 0 never matches either.
  int occurrence = 0;
  int calls[kFunctionCount] = {};
  bool faulted = false;
  bool faultedRemoval = false;
};
State state;
// Where a thunk forwards to, by Id. An entry stays null for a function that got no swap, whose
// thunk is then never reached.
void* realFunctions[kFunctionCount] = {};

// Removal opens with DELETE alone and then sets the disposition; a half-written payload is dropped by the
// disposition too.
template <typename... Arguments>
bool IsRemovalCall(Arguments...) {
  // Other signatures land here. The two overloads below are plain functions with exact parameter
  // types, so they win over the template for calls of their shape.
  return false;
}
bool IsRemovalCall(LPCWSTR, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  // Equality, not a bit test: an open that asks for DELETE together with reading or writing is no
  // removal.
  return access == DELETE;
}
// GetFileInformationByHandleEx has the same parameter types and comes here as well; only the
// information class tells a removal from the rest.
bool IsRemovalCall(HANDLE, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID, DWORD) { return kind == FileDispositionInfo; }

// Whether this call is the chosen one.
bool CountCall(int id, bool removal) {
  if (!state.armed || GetCurrentThreadId() != state.thread) return false;
  // Counted before the comparison, so the failed call is in the count too. With target ReadFile
  // and occurrence 3, calls 1 and 2 go through, call 3 fails, and call 4 goes through again
  // because the count has moved past 3.
  const int occurrence = ++state.calls[id];
  if (id != state.target || occurrence != state.occurrence) return false;
  state.faulted = true;
  state.faultedRemoval = removal;
  return true;
}

// Turns the table's integer into the function's own return type: -1 becomes INVALID_HANDLE_VALUE
// for CreateFileW, and 0 becomes a null pointer for HeapAlloc or FALSE for ReadFile.
template <typename Result>
Result FailureValue(intptr_t value) {
  // Decided at compile time, because an integer needs reinterpret_cast to become a pointer and
  // static_cast to become another integer; the branch not taken would not compile.
  if constexpr (std::is_pointer_v<Result>) {
    return reinterpret_cast<Result>(value);
  } else {
    return static_cast<Result>(value);
  }
}

template <int id, typename Function>
struct Thunk;
// Splits the function's type into result and parameters, so that one body serves all signatures.
// The id makes a separate Call, with separate statics, for two functions of the same type.
template <int id, typename Result, typename... Arguments>
struct Thunk<id, Result (*)(Arguments...)> {
  static intptr_t failure;
  static DWORD error;
  static Kind kind;
  static Result WINAPI Call(Arguments... arguments) {
    using Real = Result (*)(Arguments...);
    const Real real = reinterpret_cast<Real>(realFunctions[id]);
    if (!CountCall(id, IsRemovalCall(arguments...))) return real(arguments...);
    // The real function is not reached at all, so output parameters keep what the caller had put
    // in them.
    if (kind == Kind::kFail) {
      SetLastError(error);
      return FailureValue<Result>(failure);
    }
    real(arguments...);
    // Set after the real call, which may itself change the thread's last error.
    SetLastError(error);
    // LocalFree reports failure by giving back the handle it was passed, and null means success,
    // so the 0 in its row would read as success. The test is if constexpr because other functions'
    // first argument need not convert to their result.
    if constexpr (id == kLocalFree) return std::get<0>(std::tuple<Arguments...>(arguments...));
    return FailureValue<Result>(failure);
  }
};
template <int id, typename Result, typename... Arguments>
intptr_t Thunk<id, Result (*)(Arguments...)>::failure = 0;
template <int id, typename Result, typename... Arguments>
DWORD Thunk<id, Result (*)(Arguments...)>::error = 0;
template <int id, typename Result, typename... Arguments>
Kind Thunk<id, Result (*)(Arguments...)>::kind = Kind::kFail;

// One table row in a form that a loop can walk: the three pointers lead to the statics of that
// row's thunk, the three values are what the constructor stores there.
struct Entry {
  const char* dll;
  const char* name;
  const void* replacement;
  intptr_t* failure;
  DWORD* error;
  Kind* kind;
  intptr_t failureValue;
  DWORD errorValue;
  Kind kindValue;
};

// The function is named only inside decltype, which takes its type without using it, so a row adds
// no import to the test binary.
#define FAULT_ENTRY(dll, function, failureValue, errorValue, kindValue)             \
  {dll,                                                                             \
   #function,                                                                       \
   reinterpret_cast<const void*>(&Thunk<k##function, decltype(&::function)>::Call), \
   &Thunk<k##function, decltype(&::function)>::failure,                             \
   &Thunk<k##function, decltype(&::function)>::error,                               \
   &Thunk<k##function, decltype(&::function)>::kind,                                \
   static_cast<intptr_t>(failureValue),                                             \
   static_cast<DWORD>(errorValue),                                                  \
   Kind::kindValue},
// Same table and order as Id, so kEntries[kReadFile] is the row of ReadFile.
const Entry kEntries[] = {FAULT_CALLS(FAULT_ENTRY)};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == kFunctionCount);

}  // namespace

FaultLayer::FaultLayer() {
  // The functions looked up are reached through the lookup, which is swapped before GetProcAddress's own
  // stand-in goes on top, so that failing the lookup still works.
  for (int i = 0; i < kFunctionCount; ++i) {
    const Entry& entry = kEntries[i];
    *entry.failure = entry.failureValue;
    *entry.error = entry.errorValue;
    *entry.kind = entry.kindValue;
    // Drops the pointer that an earlier layer left; the sweep builds a new layer for every run.
    realFunctions[i] = nullptr;
    if (IsLookedUp(entry.dll)) {
      // GetModuleHandleA loads nothing, so the function is found only in a library that is already
      // in the process. The pointer is saved before the swap exists, since the thunk forwards
      // through it.
      realFunctions[i] = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(entry.dll), entry.name));
      resolved_.push_back(std::make_unique<ResolvedSwap>(entry.name, entry.replacement));
    }
  }
  for (int i = 0; i < kFunctionCount; ++i) {
    const Entry& entry = kEntries[i];
    // A row without an import gets no swap; its count stays 0 and the sweep makes no case of it.
    if (IsLookedUp(entry.dll) || !BinaryImports(entry.dll, entry.name)) continue;
    swaps_.push_back(std::make_unique<ImportSwap>(entry.dll, entry.name, entry.replacement));
    realFunctions[i] = swaps_.back()->Original<void*>();
  }
  Disarm();
}

// Takes the swaps off in the reverse of the order they went on, imports before lookups. The loops
// are explicit because a vector does not promise to destroy its elements from the back.
FaultLayer::~FaultLayer() {
  Disarm();
  while (!swaps_.empty()) swaps_.pop_back();
  while (!resolved_.empty()) resolved_.pop_back();
}

int FaultLayer::Count() { return kFunctionCount; }
// No range check: function must be from 0 to Count() - 1, so the -1 that Arm accepts must not come
// here or to IsRegistryCall.
const char* FaultLayer::Name(int function) { return kEntries[function].name; }
bool FaultLayer::IsRegistryCall(int function) {
  // Library and prefix together pick RegCloseKey, RegOpenKeyExW, RegQueryValueExW and
  // RegSetValueExW, and leave out ADVAPI32 rows such as OpenProcessToken. The sweep allows report
  // values to be missing after a fault in one of these.
  return lstrcmpA(kEntries[function].dll, "ADVAPI32.dll") == 0 && kEntries[function].name[0] == 'R' &&
         kEntries[function].name[1] == 'e' && kEntries[function].name[2] == 'g';
}

// Must be called on the thread that will run the product, as that thread's id is the one kept.
void FaultLayer::Arm(int function, int occurrence) {
  // Clears the counts and both results of the previous run, so these must be read before arming
  // again.
  state = State{};
  state.target = function;
  state.occurrence = occurrence;
  state.thread = GetCurrentThreadId();
  state.armed = true;
}

// Leaves counts and results alone: the sweep disarms right after the run, so that its own handle
// check is not counted, and reads them afterwards.
void FaultLayer::Disarm() { state.armed = false; }

// A copy, indexed like Name; a later Arm does not change it.
std::vector<int> FaultLayer::Calls() const { return std::vector<int>(state.calls, state.calls + kFunctionCount); }
bool FaultLayer::Faulted() const { return state.faulted; }
bool FaultLayer::FaultedRemoval() const { return state.faultedRemoval; }
