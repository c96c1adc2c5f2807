#include "bootstrap/run_bootstrap.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <sddl.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "import_swap.h"
#include "pretended_start.h"
#include "release_ledger.h"
#include "scratch.h"

namespace {

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";

// Runs the sequence in this process as if the executable lay in a scratch folder and had been started
// with a chosen command line; the user's registry root is a private copy.
class RunBootstrapTest : public testing::Test {
 protected:
  static inline std::wstring& modulePath = PretendedStart::modulePath;
  static inline std::wstring& commandLine = PretendedStart::commandLine;
  static inline int trims = 0;

  static BOOL WINAPI CountingSetProcessWorkingSetSize(HANDLE, SIZE_T minimum, SIZE_T maximum) {
    if (minimum == static_cast<SIZE_T>(-1) && maximum == static_cast<SIZE_T>(-1)) ++trims;
    return TRUE;
  }

  void SetUp() override {
    SetEnvironmentVariableW(L"NalvexUpdateIsMachine", nullptr);
    modulePath = folder / L"bootstrapper.exe";
    commandLine = L"bootstrapper.exe";
    trims = 0;
  }

  RunOutcome Run() { return RunBootstrap(GetModuleHandleW(nullptr)); }

  ScratchDirectory folder;
  ScratchUserRoot userRoot;
  PretendedStart start;
  ImportSwap trimSwap{"KERNEL32.dll", "SetProcessWorkingSetSize",
                      reinterpret_cast<const void*>(&CountingSetProcessWorkingSetSize)};
};

TEST_F(RunBootstrapTest, UnsupportedModeEndsBeforeAnythingIsCreated) {
  for (const wchar_t* line : {L"bootstrapper.exe --cleanup", L"bootstrapper.exe --x --TESSIK-FRAME --system-level"}) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(line)));
    commandLine = line;
    const RunOutcome outcome = Run();
    EXPECT_EQ(PackOutcome(MakeOutcome(118)), PackOutcome(outcome));
    EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
    EXPECT_EQ(0, trims);
  }
}

LPWSTR* WINAPI FailingCommandLineToArgvW(LPCWSTR, int*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST_F(RunBootstrapTest, UnsplittableCommandLineEndsWithTheErrorInTheHighHalf) {
  // CommandLineToArgvW never fails on a real string, so the failure comes from a stand-in.
  ResolvedSwap failing("CommandLineToArgvW", reinterpret_cast<const void*>(&FailingCommandLineToArgvW));
  commandLine = L"bootstrapper.exe --x";
  const RunOutcome outcome = Run();
  EXPECT_EQ((uint64_t{ERROR_NOT_ENOUGH_MEMORY} << 32) | 101, PackOutcome(outcome));
  EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
}

TEST_F(RunBootstrapTest, UnusableOwnPathEndsWithAFailureCode) {
  // GetModuleFileNameW is a stand-in here: the test binary's real path is neither missing nor cut.
  struct {
    const char* shows;
    std::wstring path;  // empty: the call fails
    RunOutcome expected;
  } const cases[] = {
      {"path cannot be had", L"", MakeOutcome(125, ERROR_MOD_NOT_FOUND)},
      {"path cut at 260 characters", L"C:\\" + std::wstring(300, L'p') + L"\\bootstrapper.exe", MakeOutcome(108)},
      {"path of exactly 260 characters", L"C:\\" + std::wstring(240, L'p') + L"\\" + std::wstring(16, L'b'),
       MakeOutcome(108)},
      {"path without a backslash", L"bootstrapper.exe", MakeOutcome(125)},
      {"directory that does not exist", L"C:\\no-such-folder-here\\bootstrapper.exe", MakeOutcome(109)},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    modulePath = cases[i].path;
    const RunOutcome outcome = Run();
    EXPECT_EQ(PackOutcome(cases[i].expected), PackOutcome(outcome));
    EXPECT_EQ(0, trims);
  }
}

TEST_F(RunBootstrapTest, ImageWithoutPayloadsEndsWith112AndRemovesItsWorkDirectory) {
  // The test binary carries no payload resources: the unpacking finds no archive.
  commandLine = L"bootstrapper.exe --system-level --nalvex-beta";
  const RunOutcome outcome = Run();
  EXPECT_EQ(PackOutcome(MakeOutcome(112, ERROR_FILE_NOT_FOUND)), PackOutcome(outcome));
  EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
  EXPECT_EQ(1, trims);
}

TEST_F(RunBootstrapTest, RemovalSwitchedOffLeavesTheWorkDirectoryBesideTheExecutable) {
  WriteUserValue(kUninstallKey, L"BrowserInstallerCleanup", REG_SZ, L"0", 4);
  const RunOutcome outcome = Run();
  EXPECT_EQ(PackOutcome(MakeOutcome(112, ERROR_FILE_NOT_FOUND)), PackOutcome(outcome));
  const std::vector<std::wstring> left = FindWorkDirectories(folder.path());
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(12u, left[0].size());
  EXPECT_EQ(1, trims);
}

BOOL WINAPI RefusedDescriptor(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

TEST_F(RunBootstrapTest, EveryRouteFreesWhatItTook) {
  // Wine gives no sign of a block that was never freed, so counting stand-ins note each block handed out
  // (the argument vector, the token buffer, the SID text, the descriptor, the cabinet's buffers) and
  // each one freed.
  const std::set<std::string> beforeWorkDir = {"argument vector"};
  const std::set<std::string> withWorkDir = {"argument vector", "LocalAlloc", "SID text", "descriptor"};
  const std::set<std::string> unpacked = {"argument vector", "LocalAlloc", "SID text", "descriptor", "HeapAlloc"};
  struct {
    const char* shows;
    const wchar_t* commandLine;
    bool ownPath;             // false: the path cannot be had
    const wchar_t* folder;    // where the executable lies; null: the scratch folder
    const wchar_t* image;     // an image of the build to run as; null: the test binary (no payloads)
    const char* dll;          // with `failing`: the import that fails; null: a function the product looks up
    const char* failing;
    const void* replacement;
    RunOutcome expected;
    std::set<std::string> handedOut;
  } const cases[] = {
      {"unsplittable command line", L"bootstrapper.exe --x", true, nullptr, nullptr, nullptr, "CommandLineToArgvW",
       reinterpret_cast<const void*>(&FailingCommandLineToArgvW), MakeOutcome(101, ERROR_NOT_ENOUGH_MEMORY), {}},
      {"unsupported mode", L"bootstrapper.exe --cleanup", true, nullptr, nullptr, nullptr, nullptr, nullptr,
       MakeOutcome(118), beforeWorkDir},
      {"own path cannot be had", L"bootstrapper.exe --x", false, nullptr, nullptr, nullptr, nullptr, nullptr,
       MakeOutcome(125, ERROR_MOD_NOT_FOUND), beforeWorkDir},
      {"no work directory", L"bootstrapper.exe --x", true, L"C:\\no-such-folder-here\\", nullptr, nullptr, nullptr,
       nullptr, MakeOutcome(109), withWorkDir},
      {"access list refused", L"bootstrapper.exe --x", true, nullptr, nullptr, "ADVAPI32.dll",
       "ConvertStringSecurityDescriptorToSecurityDescriptorW", reinterpret_cast<const void*>(&RefusedDescriptor),
       MakeOutcome(117, ERROR_INVALID_PARAMETER), {"argument vector", "LocalAlloc", "SID text"}},
      {"no payloads", L"bootstrapper.exe --nalvex-beta", true, nullptr, nullptr, nullptr, nullptr, nullptr,
       MakeOutcome(112, ERROR_FILE_NOT_FOUND), withWorkDir},
      // The stand-in payloads' setup.exe is no program: the start fails once everything is unpacked.
      {"setup program cannot start", L"bootstrapper.exe --x", true, nullptr, L"payloads_shipped.dll", nullptr,
       nullptr, nullptr, MakeOutcome(124, ERROR_BAD_EXE_FORMAT), unpacked},
      // No installed setup program: the patch is never applied, and the removal still takes it away.
      {"patch step ends before its command", L"bootstrapper.exe --x", true, nullptr, L"payloads_patch.dll", nullptr,
       nullptr, nullptr, MakeOutcome(110, ERROR_FILE_NOT_FOUND), withWorkDir},
      {"whole run", L"bootstrapper.exe --x", true, nullptr, L"payloads_standin_shipped.dll", nullptr, nullptr,
       nullptr, MakeOutcome(0), unpacked},
      // Nothing after the program's name: no argument vector is made at all.
      {"whole run without arguments", L"\"C:\\some dir\\bootstrapper.exe\"  ", true, nullptr,
       L"payloads_standin_shipped.dll", nullptr, nullptr, nullptr, MakeOutcome(0),
       {"LocalAlloc", "SID text", "descriptor", "HeapAlloc"}},
  };
  // The build's images lie beside the test binary, whose own path the fixture's stand-in hides.
  const std::wstring binaryDirectory = start.RealBinaryDirectory();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    commandLine = row.commandLine;
    modulePath = !row.ownPath ? L"" : (row.folder != nullptr ? std::wstring(row.folder) : folder.path()) +
                                          L"bootstrapper.exe";
    HMODULE image = GetModuleHandleW(nullptr);
    if (row.image != nullptr) {
      image = LoadLibraryExW((binaryDirectory + row.image).c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
      ASSERT_NE(nullptr, image) << GetLastError();
    }
    RunOutcome outcome;
    std::set<std::string> handedOut;
    {
      ReleaseLedger ledger;
      std::optional<ImportSwap> failing;
      std::optional<ResolvedSwap> failingLookedUp;
      if (row.failing != nullptr && row.dll != nullptr) failing.emplace(row.dll, row.failing, row.replacement);
      if (row.failing != nullptr && row.dll == nullptr) failingLookedUp.emplace(row.failing, row.replacement);
      outcome = RunBootstrap(image);
      handedOut = ledger.HandedOut();
      EXPECT_TRUE(ledger.AllFreedOnce());
    }
    if (row.image != nullptr) FreeLibrary(image);
    EXPECT_EQ(PackOutcome(row.expected), PackOutcome(outcome));
    EXPECT_EQ(row.handedOut, handedOut);
    EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
  }
}

}  // namespace
