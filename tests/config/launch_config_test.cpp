#include "config/launch_config.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "failing_split.h"
#include "import_swap.h"
#include "pretended_start.h"
#include "text/holders.h"
#include "process.h"
#include "scratch.h"

namespace {

// An inherited value of "1" would turn systemLevel on by itself, so a test that checks that flag
// has to bring this variable to a known state first.
constexpr wchar_t kMachineVariable[] = L"NalvexUpdateIsMachine";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";
constexpr wchar_t kCleanupValue[] = L"BrowserInstallerCleanup";

// Owns the configuration's argument vector for the length of a test.
struct LoadedConfig {
  LaunchConfig config;
  // Also runs when an ASSERT leaves the test early, because ASSERT returns from the function and
  // locals are still destroyed.
  ~LoadedConfig() { ResetLaunchConfig(config); }
};

// One command line and the flags it must produce; shows is only the row's label in a failure
// message.
struct SwitchCase {
  const wchar_t* commandLine;
  bool systemLevel;
  bool beta;
  bool unsupported;
  const char* shows;
};

TEST(ParseCommandLineTest, SwitchesMatchWholeInAnyCaseAfterTheProgramName) {
  const SwitchCase cases[] = {
      {L"boot.exe", false, false, false, "no switches"},
      {L"boot.exe --system-level", true, false, false, "system level"},
      {L"boot.exe --SYSTEM-Level", true, false, false, "letter case is ignored"},
      {L"boot.exe --system-level=1", false, false, false, "anything added sets nothing"},
      {L"boot.exe -system-level", false, false, false, "a single dash sets nothing"},
      {L"boot.exe --nalvex-beta", false, true, false, "beta channel"},
      {L"boot.exe --NALVEX-BETA --system-level --system-level", true, true, false, "repeats and order"},
      {L"boot.exe --cleanup", false, false, true, "unsupported mode"},
      {L"boot.exe --TESSIK-FRAME", false, false, true, "the other unsupported mode"},
      {L"boot.exe --cleanupx --tessik-frame=1", false, false, false, "near misses"},
      {L"boot.exe \"--cleanup\"", false, false, true, "quotes are the splitter's"},
      {L"boot.exe --cleanup --system-level --nalvex-beta", true, true, true, "other switches still count"},
      {L"--cleanup --x", false, false, false, "the program's own name is never compared"},
      {L"\"C:\\some dir\\--tessik-frame\" --y", false, false, false, "nor is a quoted one"},
  };
  // Without this the rows expecting systemLevel to be false would depend on the environment the
  // tests were started from.
  SetEnvironmentVariableW(kMachineVariable, nullptr);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const SwitchCase& row = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    LoadedConfig loaded;
    ASSERT_TRUE(ParseCommandLine(loaded.config, row.commandLine));
    EXPECT_EQ(row.commandLine, loaded.config.commandLine);
    EXPECT_EQ(row.systemLevel, loaded.config.systemLevel);
    EXPECT_STREQ(row.beta ? kBetaAppGuid : kStableAppGuid, loaded.config.appGuid);
    EXPECT_EQ(row.unsupported, loaded.config.unsupportedMode);
    // Holds even for the rows with --cleanup: no switch changes removeExtracted. The registry
    // value that can turn it off is exercised through LoadLaunchConfig below.
    EXPECT_TRUE(loaded.config.removeExtracted);
  }
}

// The rows "10" and "11" begin with the right character but must not count, so comparing just the
// first character would fail here. An empty value and an unset variable both mean no machine
// install.
TEST(ParseCommandLineTest, MachineInstallVariableMeansExactlyOne) {
  struct {
    const wchar_t* value;  // null: not set
    bool systemLevel;
  } const cases[] = {
      {L"1", true}, {L"0", false}, {L"", false}, {L"10", false}, {L"11", false}, {L"2", false}, {nullptr, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": variable "
                                    << (cases[i].value != nullptr ? testing::PrintToString(std::wstring(cases[i].value))
                                                                  : std::string("not set")));
    // A null value deletes the variable. The call's result is not insisted on in that case, since
    // all the row needs is that the variable is absent.
    ASSERT_TRUE(SetEnvironmentVariableW(kMachineVariable, cases[i].value) || cases[i].value == nullptr);
    LoadedConfig loaded;
    ASSERT_TRUE(ParseCommandLine(loaded.config, L"boot.exe"));
    EXPECT_EQ(cases[i].systemLevel, loaded.config.systemLevel);
  }
  SetEnvironmentVariableW(kMachineVariable, nullptr);
}

// The variable can add a machine install but cannot take one away: "0" alone gives false in the
// test above, yet with the switch the result is true.
TEST(ParseCommandLineTest, MachineInstallSwitchHoldsWhateverTheVariableSays) {
  // The cast gives all four elements the same type; a bare nullptr would keep the compiler from
  // deducing the list's element type.
  for (const wchar_t* value : {L"0", L"1", L"x", static_cast<const wchar_t*>(nullptr)}) {
    SCOPED_TRACE(testing::Message() << "variable "
                                    << (value != nullptr ? testing::PrintToString(std::wstring(value))
                                                         : std::string("not set")));
    ASSERT_TRUE(SetEnvironmentVariableW(kMachineVariable, value) || value == nullptr);
    LoadedConfig loaded;
    ASSERT_TRUE(ParseCommandLine(loaded.config, L"boot.exe --system-level"));
    EXPECT_TRUE(loaded.config.systemLevel);
  }
  SetEnvironmentVariableW(kMachineVariable, nullptr);
}

// Stands in for LoadLibraryExW. The signature and calling convention must match the real function
// exactly, because the address is handed over as an untyped pointer and the compiler cannot check
// it. It sets the last error so that the test can see that very code reach the caller.
HMODULE WINAPI RefusedLoadLibraryExW(LPCWSTR, HANDLE, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

// Gives the full path a load from the system directory must use. It checks with EXPECT because
// ASSERT can only be used in functions that return void.
std::wstring SystemLibraryPath(const wchar_t* name) {
  wchar_t directory[MAX_PATH];
  EXPECT_NE(0u, GetSystemDirectoryW(directory, MAX_PATH));
  return std::wstring(directory) + L"\\" + name;
}

// CommandLineToArgvW itself supplies the expected split for each line, so the table lists inputs
// only and needs no hand-written results.
TEST(ParseCommandLineTest, SplitsAsCommandLineToArgvWAndLoadsShell32OnlyForMoreThanTheName) {
  // The product's own reading of where the program's name ends must agree with SHELL32's on every form of
  // name: where it says "nothing more", it gives one argument and never asks SHELL32.
  const wchar_t* const lines[] = {
      L"",
      L"   ",
      L" \t ",
      L"boot.exe",
      L"boot.exe  \t ",
      L"boot.exe --x",
      L"boot.exe\t--x",
      L" boot.exe",               // a blank first: the name is empty, boot.exe an argument
      L"C:\\some dir\\boot.exe",  // unquoted: the name ends at the blank
      L"\"C:\\some dir\\boot.exe\"",
      L"\"C:\\some dir\\boot.exe\" \t",
      L"\"C:\\some dir\\boot.exe\" --x \"y z\"",
      L"\"C:\\some dir\\boot.exe\"--x",  // text right after the closing quote
      L"\"C:\\some dir\\boot.exe\"\"",   // a quote right after it
      L"\"unterminated name --x",        // the name runs to the end
      L"\"\"",
      L"\"\" --x",
      L"boot\"a b\".exe",  // a quote inside an unquoted name does not group
      L"boot.exe \"\"",    // an empty argument still counts
  };
  SetEnvironmentVariableW(kMachineVariable, nullptr);
  for (const wchar_t* line : lines) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(line)));
    int expectedCount = 0;
    // The reference split is made before the load record below exists, so that the record covers
    // only what ParseCommandLine does. The API returns pointers and text in one block, and
    // expectedArguments points into it, so expected must stay alive through the comparisons.
    LocalHolder expected(CommandLineToArgvW(line, &expectedCount));
    ASSERT_NE(nullptr, expected.Get());
    auto* const expectedArguments = static_cast<wchar_t**>(expected.Get());

    // A new record for each line: the checks below expect either no load or exactly one, so loads
    // from an earlier line must not be carried over.
    LibraryLoadRecord record;
    LoadedConfig loaded;
    ASSERT_TRUE(ParseCommandLine(loaded.config, line));

    EXPECT_EQ(expectedCount, loaded.config.argumentCount);
    // With only the program's name the count is 1 but the vector stays null, so code that reads
    // arguments must check the count first. The empty line belongs here too: CommandLineToArgvW
    // answers it with the executable's own path as a single argument.
    if (expectedCount == 1) {
      EXPECT_EQ(nullptr, loaded.config.arguments);
      EXPECT_TRUE(LibraryLoadRecord::paths.empty()) << "SHELL32 loaded for nothing to split";
    } else {
      ASSERT_NE(nullptr, loaded.config.arguments);
      // Bounded by both counts, because a mismatch reported by the EXPECT above does not stop the
      // test and the loop must not run past the shorter vector.
      for (int i = 0; i < expectedCount && i < loaded.config.argumentCount; ++i) {
        EXPECT_STREQ(expectedArguments[i], loaded.config.arguments[i]) << "argument " << i;
      }
      // Exactly one load, by full path. With LOAD_WITH_ALTERED_SEARCH_PATH the library's own
      // dependencies are searched for from its directory rather than from the executable's.
      EXPECT_EQ(std::vector<std::wstring>{SystemLibraryPath(L"shell32.dll")}, LibraryLoadRecord::paths);
      EXPECT_EQ(std::vector<DWORD>{LOAD_WITH_ALTERED_SEARCH_PATH}, LibraryLoadRecord::flags);
      EXPECT_TRUE(LibraryLoadRecord::kept.empty()) << "SHELL32 kept after the split";
    }
  }
}

TEST(ParseCommandLineTest, UnsplittableCommandLineFailsBeforeAnythingIsExamined) {
  // None of these failures happens under Wine (CommandLineToArgvW never returns null for a real string):
  // each comes from a stand-in.
  enum class Failing { kLibrary, kFunction, kSplit };
  struct {
    const char* shows;
    Failing failing;
    DWORD error;
  } const cases[] = {
      {"SHELL32 does not load", Failing::kLibrary, ERROR_ACCESS_DENIED},
      {"SHELL32 lacks CommandLineToArgvW", Failing::kFunction, ERROR_PROC_NOT_FOUND},
      {"the split fails", Failing::kSplit, ERROR_NOT_ENOUGH_MEMORY},
  };
  // Were the variable examined, the configuration would be a machine install.
  ASSERT_TRUE(SetEnvironmentVariableW(kMachineVariable, L"1"));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.shows);
    std::optional<ImportSwap> library;
    if (row.failing == Failing::kLibrary) {
      library.emplace("KERNEL32.dll", "LoadLibraryExW", reinterpret_cast<const void*>(&RefusedLoadLibraryExW));
    }
    std::optional<ResolvedSwap> missing;
    if (row.failing == Failing::kFunction) missing.emplace("CommandLineToArgvW", nullptr);
    std::optional<FailingCommandLineSplit> failingSplit;
    if (row.failing == Failing::kSplit) failingSplit.emplace();
    LoadedConfig loaded;
    // A marker that no row expects, so the error check passes only if the failing call leaves its
    // own code behind.
    SetLastError(0xDEADBEEF);
    // Both switches are present and the variable is "1", so if anything were examined before the
    // split failed, one of the flags below would be true.
    EXPECT_FALSE(ParseCommandLine(loaded.config, L"boot.exe --cleanup --system-level"));
    EXPECT_EQ(row.error, GetLastError());
    EXPECT_EQ(nullptr, loaded.config.arguments);
    EXPECT_FALSE(loaded.config.unsupportedMode);
    EXPECT_FALSE(loaded.config.systemLevel);
  }
  SetEnvironmentVariableW(kMachineVariable, nullptr);

  FailingCommandLineSplit failingSplit;
  PretendedStart start;
  // LoadLaunchConfig takes no command line, so the pretended start provides it. The --x matters: a
  // name alone is never split, and the failing split would not be reached.
  PretendedStart::commandLine = L"boot.exe --x";
  ScratchUserRoot userRoot;  // the executable's tests write the prefix's real one meanwhile
  LoadedConfig loaded;
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(LoadLaunchConfig(loaded.config, GetModuleHandleW(nullptr)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
}

// One registry value as it is to be stored. The byte count is separate from the text so that a row
// can leave out the terminator: a wide character takes 2 bytes, so L"0" with 4 bytes includes it.
struct StoredValue {
  const char* shows;
  bool createKey;
  const wchar_t* name;  // the value's name; another name leaves the cleanup value missing
  DWORD type;
  const wchar_t* text;  // stored bytes, read as wide characters
  DWORD bytes;
  bool removeExtracted;
};

// Removal stays on unless the value reads as exactly "0", so a missing key, a wrong type or text
// that does not fit all leave it on. "01" in 4 bytes fills both characters of the buffer and
// leaves no room for a terminator, so that read fails and the result is true.
TEST(LoadLaunchConfigTest, CleanupValueSwitchesRemovalOffOnlyForTextZero) {
  // "0X": stored as 2 bytes, the character after the given count is not NUL, so nothing adds a terminator.
  const StoredValue cases[] = {
      {"\"0\" with terminator", true, kCleanupValue, REG_SZ, L"0", 4, false},
      {"\"0\" without terminator", true, kCleanupValue, REG_SZ, L"0X", 2, false},
      {"\"1\"", true, kCleanupValue, REG_SZ, L"1", 4, true},
      {"empty text", true, kCleanupValue, REG_SZ, L"", 2, true},
      {"no bytes at all", true, kCleanupValue, REG_SZ, L"", 0, true},
      {"\"00\": too long for two characters", true, kCleanupValue, REG_SZ, L"00", 6, true},
      {"\"01\" without terminator: no room for one", true, kCleanupValue, REG_SZ, L"01X", 4, true},
      {"REG_DWORD 0", true, kCleanupValue, REG_DWORD, L"\0\0", 4, true},
      {"REG_EXPAND_SZ \"0\"", true, kCleanupValue, REG_EXPAND_SZ, L"0", 4, true},
      {"missing value", true, L"SomethingElse", REG_SZ, L"0", 4, true},
      {"missing key", false, kCleanupValue, REG_SZ, L"0", 4, true},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const StoredValue& row = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    // A fresh root for each row; otherwise a "0" written by an earlier row could still be there
    // for the rows that need the key or value to be missing.
    ScratchUserRoot userRoot;
    if (row.createKey) WriteUserValue(kUninstallKey, row.name, row.type, row.text, row.bytes);
    LoadedConfig loaded;
    // The load must succeed in every row, including those where the key or value is absent.
    ASSERT_TRUE(LoadLaunchConfig(loaded.config, GetModuleHandleW(nullptr)));
    EXPECT_EQ(row.removeExtracted, loaded.config.removeExtracted);
  }
}

TEST(ReadRegistryStringTest, TerminatesWhatFitsAndRefusesWhatDoesNot) {
  // bytes is what the registry stores, while capacity counts characters. Storing 18 bytes
  // therefore needs 9 characters and does not fit a capacity of 8, while 4 bytes in a capacity of
  // 8 leave index 2 free for the terminator.
  struct {
    const wchar_t* text;
    DWORD bytes;
    size_t capacity;
    bool result;
    const wchar_t* read;
  } const cases[] = {
      {L"0X", 2, 2, true, L"0"},             // no terminator stored: written at index 1
      {L"01X", 4, 2, false, nullptr},        // two characters and no room for a terminator
      {L"ab", 6, 8, true, L"ab"},            // terminated already
      {L"abX", 4, 8, true, L"ab"},           // room behind the text
      {L"", 0, 8, true, L""},                // nothing stored
      {L"abcdefgh", 18, 8, false, nullptr},  // larger than the buffer
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].bytes << " bytes of "
                                    << testing::PrintToString(std::wstring(cases[i].text)) << " into capacity "
                                    << cases[i].capacity);
    ScratchUserRoot userRoot;
    WriteUserValue(L"Software\\Probe", L"value", REG_SZ, cases[i].text, cases[i].bytes);
    // One element more than the largest capacity in the table, so that buffer[capacity] is a valid
    // guard position in every row.
    wchar_t buffer[9];
    // The filler exposes a missing terminator as well as an overrun: unterminated text would run
    // on into '#' and fail the comparison.
    for (wchar_t& c : buffer) c = L'#';
    const bool result = ReadRegistryString(HKEY_CURRENT_USER, L"Software\\Probe", L"value", buffer, cases[i].capacity);
    EXPECT_EQ(cases[i].result, result);
    // After a refused read the buffer's content is left unchecked; only the guard element must be
    // untouched.
    if (cases[i].read != nullptr) {
      EXPECT_STREQ(cases[i].read, buffer);
    }
    EXPECT_EQ(L'#', buffer[cases[i].capacity]) << "wrote past the capacity";
  }
}

// A size is accepted only if it is a whole number of wide characters ending in a terminator: 8
// bytes hold "7.0" and its terminator, while 3 bytes split a character. A lone terminator gives an
// empty version, which is not the same as none.
TEST(LoadLaunchConfigTest, PreviousVersionIsTakenOnlyWhenWholeAndTerminated) {
  // Tells a resource that does not exist from one that exists with size 0.
  constexpr DWORD kNone = 0xFFFFFFFF;
  // clang-format off
  struct {
    const wchar_t* image;
    DWORD bytes;             // the fixture's RT_RCDATA 1 as built, or kNone
    const wchar_t* version;  // null: none taken
  } const cases[] = {
      {L"config_version.dll", 8, L"7.0"},
      {L"config_lone_terminator.dll", 2, L""},
      {L"config_empty.dll", 0, nullptr},
      {L"config_odd.dll", 3, nullptr},
      {L"config_unterminated.dll", 6, nullptr},
      {L"config_other_id.dll", kNone, nullptr},
  };
  // clang-format on
  ScratchUserRoot userRoot;  // the executable's tests write the prefix's real one meanwhile
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << testing::PrintToString(std::wstring(cases[i].image)));
    const std::wstring path = BinaryDirectory() + cases[i].image;
    // Maps the fixture for reading resources only; its code is not run.
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, image) << GetLastError();
    HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), RT_RCDATA);
    // Checks the fixture itself first, so that a wrongly built image is not mistaken for a fault
    // in the configuration code.
    EXPECT_EQ(cases[i].bytes, resource != nullptr ? SizeofResource(image, resource) : kNone) << "fixture";
    LoadedConfig loaded;
    // Having no usable version is not an error: the load succeeds and previousVersion stays null.
    EXPECT_TRUE(LoadLaunchConfig(loaded.config, image));
    if (cases[i].version == nullptr) {
      EXPECT_EQ(nullptr, loaded.config.previousVersion);
    } else {
      ASSERT_NE(nullptr, loaded.config.previousVersion);
      EXPECT_STREQ(cases[i].version, loaded.config.previousVersion);
    }
    // Resource memory goes away with the image, so the version is compared before this. The
    // configuration is reset only afterwards, when loaded leaves scope.
    FreeLibrary(image);
  }
}

}  // namespace
