#include "launch_support.h"

#include "process.h"

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
  wchar_t saved[2048];
  const DWORD length = GetEnvironmentVariableW(name, saved, 2048);
  // When the value fits, the length leaves out the terminator; when it does not, the call returns
  // the size it needs, which is above 2048. Only a smaller length means that the buffer holds the
  // text.
  if (length > 0 && length < 2048) saved_ = std::wstring(saved, length);
  // Removing a variable that is not set may report failure, so with a null value the result does
  // not matter.
  EXPECT_TRUE(SetEnvironmentVariableW(name, value) || value == nullptr) << GetLastError();
}

ScopedEnvironment::~ScopedEnvironment() { SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }

std::wstring FileSizeText(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return L"missing";
  return std::to_wstring((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

void CopyStandIn(const std::wstring& path) {
  // TRUE makes the copy fail when the target exists, so the path must still be free.
  EXPECT_TRUE(CopyFileW((BinaryDirectory() + L"setup_standin.exe").c_str(), path.c_str(), TRUE)) << GetLastError();
}

// Members are built in the order of their declaration: the folder first, because both paths lie in
// it, and the variable last, because it takes the record's path. They go in reverse, so
// STANDIN_RECORD is restored before the folder object ends.
StandInSetup::StandInSetup()
    : program_(folder_ / L"setup.exe"),
      record_(folder_ / L"record.txt"),
      recordVariable_(L"STANDIN_RECORD", record_.c_str()) {
  CopyStandIn(program_);
}

std::vector<StandInRun> ReadStandInRuns(const std::wstring& record) {
  std::vector<StandInRun> runs;
  const std::string bytes = ReadWholeFile(record).value_or("");
  // The record holds wchar_t text; the division drops an odd last byte. A file that cannot be read
  // gives no bytes and so no runs.
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));

  StandInRun run;
  size_t start = 0;
  // Text after the last newline is not read, and a run without its "end" line is not returned, so
  // a half-written run does not show.
  for (size_t end = text.find(L'\n'); end != std::wstring::npos; start = end + 1, end = text.find(L'\n', start)) {
    const std::wstring line = text.substr(start, end - start);
    if (line == L"end") {
      runs.push_back(run);
      run.clear();
      continue;
    }
    // Only the first "=" separates: command lines and paths may hold more.
    const size_t equals = line.find(L'=');
    // "hold=started" gives the key "hold" with "started"; a line without "=" becomes a key with an
    // empty text, and a repeated key keeps its last value.
    run[line.substr(0, equals)] = equals == std::wstring::npos ? L"" : line.substr(equals + 1);
  }
  return runs;
}

std::vector<StandInRun> StandInSetup::Runs() const { return ReadStandInRuns(record_); }

void StandInSetup::ClearRuns() const { DeleteFileW(record_.c_str()); }

namespace {

// The replacement functions have no object to write to, so the records live here and stay until
// the next ledger clears them.
std::vector<ChildLedger::Start> ledgerStarts;
std::map<HANDLE, int> ledgerCloses;
decltype(&::CreateProcessW) realCreateProcessW = nullptr;
decltype(&::CloseHandle) realCloseHandle = nullptr;

BOOL WINAPI LedgerCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                                 LPSECURITY_ATTRIBUTES threadSecurity, BOOL inheritHandles, DWORD flags,
                                 LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                 LPPROCESS_INFORMATION information) {
  ChildLedger::Start start;
  start.application = application != nullptr ? application : L"(none)";
  // Copied before the call, because CreateProcessW may write into the command line's buffer.
  start.commandLine = commandLine != nullptr ? commandLine : L"(none)";
  start.inheritHandles = inheritHandles;
  start.creationFlags = flags;
  start.environmentGiven = environment != nullptr;
  start.directoryGiven = directory != nullptr;
  start.securityGiven = processSecurity != nullptr || threadSecurity != nullptr;
  if (startup != nullptr) start.startup = *startup;
  const BOOL result = realCreateProcessW(application, commandLine, processSecurity, threadSecurity, inheritHandles,
                                         flags, environment, directory, startup, information);
  // Storing the record may change the thread's last error, which tells the caller why a start
  // failed; it is kept here and put back before returning.
  const DWORD error = GetLastError();
  start.started = result != FALSE;
  if (result) {
    start.process = information->hProcess;
    start.thread = information->hThread;
  }
  ledgerStarts.push_back(start);
  SetLastError(error);
  return result;
}

BOOL WINAPI LedgerCloseHandle(HANDLE handle) {
  // Counted by handle value and before the real call, so a second close of the same handle shows
  // as 2 even if that close fails.
  ++ledgerCloses[handle];
  return realCloseHandle(handle);
}

}  // namespace

ChildLedger::ChildLedger()
    : createSwap_("KERNEL32.dll", "CreateProcessW", reinterpret_cast<const void*>(&LedgerCreateProcessW)),
      closeSwap_("KERNEL32.dll", "CloseHandle", reinterpret_cast<const void*>(&LedgerCloseHandle)) {
  ledgerStarts.clear();
  ledgerCloses.clear();
  realCreateProcessW = createSwap_.Original<decltype(&::CreateProcessW)>();
  realCloseHandle = closeSwap_.Original<decltype(&::CloseHandle)>();
}

ChildLedger::~ChildLedger() = default;

const std::vector<ChildLedger::Start>& ChildLedger::starts() const { return ledgerStarts; }

// A count of 0 means a leaked handle, 2 a double close. Failed starts have no handles and are
// skipped, so a ledger without a started child gives success.
testing::AssertionResult ChildLedger::ChildHandlesClosedOnce() const {
  for (size_t i = 0; i < ledgerStarts.size(); ++i) {
    const Start& start = ledgerStarts[i];
    if (!start.started) continue;
    for (HANDLE handle : {start.process, start.thread}) {
      const auto found = ledgerCloses.find(handle);
      const int count = found == ledgerCloses.end() ? 0 : found->second;
      if (count != 1) {
        return testing::AssertionFailure() << "child " << i << ": a handle closed " << count << " times";
      }
    }
  }
  return testing::AssertionSuccess();
}

namespace {

constexpr wchar_t kClientStatePrefix[] = L"Software\\Nalvex\\Update\\ClientState\\";

}  // namespace

void WriteClientStateValue(HKEY root, const wchar_t* appGuid, const wchar_t* name, DWORD type, const void* bytes,
                           DWORD size) {
  HKEY key = nullptr;
  const std::wstring path = std::wstring(kClientStatePrefix) + appGuid;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                                           &key, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(bytes), size));
  RegCloseKey(key);
}

void WriteUninstallString(HKEY root, const wchar_t* appGuid, const std::wstring& text) {
  // The registry counts bytes, terminator included: "abc" is stored as (3 + 1) * 2 = 8 bytes.
  WriteClientStateValue(root, appGuid, L"UninstallString", REG_SZ, text.c_str(),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void ClearClientState() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, L"Software\\Nalvex\\Update", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
      RegDeleteTreeW(key, L"ClientState");
      RegCloseKey(key);
    }
  }
}
