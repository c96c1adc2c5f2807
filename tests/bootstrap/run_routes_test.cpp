// The run sequence's routes through real payload images, real children and private registry roots: what
// each route starts, when it trims its working set, what it writes to the ClientState key, what it leaves
// on disk, and that it gives back every block it took.
#include "bootstrap/run_bootstrap.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "failing_split.h"
#include "held_file.h"
#include "import_swap.h"
#include "pretended_start.h"
#include "machine_root.h"
#include "release_ledger.h"
#include "scratch.h"
#include "tests/launch/launch_support.h"
#include "tests/registry/client_state.h"

namespace {

constexpr wchar_t kAppGuid[] = L"{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
constexpr wchar_t kTrailing[] = L" --alpha --beta=2";

struct Start {
  std::wstring application;
  std::wstring commandLine;
  int trimsBefore = 0;
  bool operator==(const Start&) const = default;
};

// A read of "ap" or a write of any value: "read ap", "write ap", "write InstallerResult", ...
struct ValueAccess {
  std::wstring what;
  bool workDirectoryPresent = false;  // whether a work directory lay beside the executable at the time
  bool operator==(const ValueAccess&) const = default;
};

void PrintTo(const Start& start, std::ostream* out) {
  *out << testing::PrintToString(start.application) << " " << testing::PrintToString(start.commandLine) << " after "
       << start.trimsBefore << " trim(s)";
}
void PrintTo(const ValueAccess& access, std::ostream* out) {
  *out << testing::PrintToString(access.what) << (access.workDirectoryPresent ? " (work dir present)" : "");
}

std::wstring Replace(std::wstring text, const std::wstring& placeholder, const std::wstring& value) {
  for (size_t at = text.find(placeholder); at != std::wstring::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// Runs the sequence in this process as if the executable lay in a scratch folder with a chosen command
// line. Processes start for real; recorders note each start and each value access as it happens.
class RunRoutesTest : public testing::Test {
 protected:
  static inline std::wstring binaries;  // taken before any swap hides the test binary's own path
  static inline std::wstring& modulePath = PretendedStart::modulePath;
  static inline std::wstring& commandLine = PretendedStart::commandLine;
  static inline std::wstring besideExecutable;  // where the work directory is made
  static inline bool recording = false;
  static inline int trims = 0;
  static inline std::vector<Start> starts;
  static inline std::vector<ValueAccess> accesses;
  static inline std::wstring workDir;  // seen at the first write
  static inline decltype(&::CreateProcessW) realCreateProcess = nullptr;
  static inline decltype(&::RegSetValueExW) realSetValue = nullptr;
  static inline decltype(&::RegQueryValueExW) realQueryValue = nullptr;

  static void SetUpTestSuite() { binaries = BinaryDirectory(); }

  static BOOL WINAPI CountingSetProcessWorkingSetSize(HANDLE, SIZE_T minimum, SIZE_T maximum) {
    if (minimum == static_cast<SIZE_T>(-1) && maximum == static_cast<SIZE_T>(-1)) ++trims;
    return TRUE;
  }
  static BOOL WINAPI RecordingCreateProcessW(LPCWSTR application, LPWSTR command, LPSECURITY_ATTRIBUTES process,
                                             LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                                             LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                             LPPROCESS_INFORMATION information) {
    if (recording) {
      starts.push_back(
          Start{application != nullptr ? application : L"(none)", command != nullptr ? command : L"(none)", trims});
    }
    return realCreateProcess(application, command, process, thread, inherit, flags, environment, directory, startup,
                             information);
  }
  static void Note(const std::wstring& what) {
    const std::vector<std::wstring> present = FindWorkDirectories(besideExecutable);
    if (workDir.empty() && present.size() == 1) workDir = besideExecutable + present[0] + L"\\";
    accesses.push_back(ValueAccess{what, !present.empty()});
  }
  static LSTATUS WINAPI RecordingRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                                DWORD size) {
    if (recording) Note(L"write " + std::wstring(name != nullptr ? name : L""));
    return realSetValue(key, name, reserved, type, data, size);
  }
  // Reads of "ap" count the calls of the full-installer mark, which writes nothing when the mark is there.
  static LSTATUS WINAPI RecordingRegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                                  LPDWORD size) {
    if (recording && name != nullptr && lstrcmpW(name, L"ap") == 0) Note(L"read ap");
    return realQueryValue(key, name, reserved, type, data, size);
  }

  void SetUp() override {
    realCreateProcess = createSwap.Original<decltype(&::CreateProcessW)>();
    realSetValue = setValueSwap.Original<decltype(&::RegSetValueExW)>();
    realQueryValue = queryValueSwap.Original<decltype(&::RegQueryValueExW)>();
    StartAfresh();
  }

  // Each run begins with an "ap" value and nothing else in the ClientState key, which must exist for the
  // product to write there.
  void StartAfresh() {
    modulePath = folder / L"bootstrapper.exe";
    commandLine = std::wstring(L"bootstrapper.exe") + kTrailing;
    besideExecutable = folder.path();
    trims = 0;
    starts.clear();
    accesses.clear();
    workDir.clear();
    ClearClientState();
    CreateClientStateKey(HKEY_CURRENT_USER, kAppGuid);
    StoreValue(HKEY_CURRENT_USER, kAppGuid, L"ap", TextValue(L"stable"));
  }

  // An installed setup program for the patch route: a stand-in that "UninstallString" names.
  std::wstring InstallStandIn() {
    const std::wstring path = installed / L"setup.exe";
    EXPECT_TRUE(CopyFileW((binaries + L"setup_standin.exe").c_str(), path.c_str(), FALSE)) << GetLastError();
    WriteUninstallString(HKEY_CURRENT_USER, kAppGuid, L"\"" + path + L"\"");
    return path;
  }

  // Wine gives no sign of a block that was never freed, so the release ledger notes each block handed out
  // and each one freed; `failSplit` makes the command line's split fail meanwhile.
  RunOutcome Run(const wchar_t* image, bool failSplit = false) {
    HMODULE module =
        LoadLibraryExW((binaries + image).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    EXPECT_NE(nullptr, module) << GetLastError();
    RunOutcome outcome;
    {
      ReleaseLedger ledger;
      std::optional<FailingCommandLineSplit> failingSplit;
      if (failSplit) failingSplit.emplace();
      recording = true;
      outcome = RunBootstrap(module);
      recording = false;
      EXPECT_TRUE(ledger.AllFreedOnce());
    }
    if (module != nullptr) FreeLibrary(module);
    return outcome;
  }

  RawValue Value(const wchar_t* name) { return LoadValue(HKEY_CURRENT_USER, kAppGuid, name); }

  ScratchDirectory folder;
  ScratchDirectory installed;
  ScratchUserRoot userRoot;
  ScratchMachineRoot machineRoot;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScopedEnvironment recordVariable{L"STANDIN_RECORD", nullptr};
  PretendedStart start;
  ImportSwap trimSwap{"KERNEL32.dll", "SetProcessWorkingSetSize",
                      reinterpret_cast<const void*>(&CountingSetProcessWorkingSetSize)};
  ImportSwap createSwap{"KERNEL32.dll", "CreateProcessW", reinterpret_cast<const void*>(&RecordingCreateProcessW)};
  ImportSwap setValueSwap{"ADVAPI32.dll", "RegSetValueExW", reinterpret_cast<const void*>(&RecordingRegSetValueExW)};
  ImportSwap queryValueSwap{"ADVAPI32.dll", "RegQueryValueExW",
                            reinterpret_cast<const void*>(&RecordingRegQueryValueExW)};
};

// Marked once while the work directory exists; reported once it is gone.
const std::vector<ValueAccess> kSuccessAccesses = {
    {L"read ap", true}, {L"write ap", true}, {L"write InstallerExtraCode1", false}};
const std::vector<ValueAccess> kFailureAccesses = {{L"read ap", true},
                                                   {L"write ap", true},
                                                   {L"write InstallerResult", false},
                                                   {L"write InstallerError", false},
                                                   {L"write InstallerExtraCode1", false}};

TEST_F(RunRoutesTest, EachRouteTrimsOnceBeforeTheLaunchThenRemovesAndReports) {
  // In the expected starts, <W> is the work directory and <I> the installed setup program.
  const std::wstring patch =
      L"\"<I>\" --update-setup-exe=\"<W>SETUP.PATCH.FOR.PREVIOUS.VERSION\" "
      L"--new-setup-exe=\"<W>setup.exe\"" +
      std::wstring(kTrailing);
  // clang-format off
  struct {
    const char* shows;
    const wchar_t* image;
    const wchar_t* patchExit;  // the stand-in's exit code for a patch command, for an install
    const wchar_t* setupExit;
    bool installedSetup;
    RunOutcome expected;
    std::vector<Start> starts;  // a start that fails is noted too
  } const cases[] = {
      {"unpacking fails", L"payloads_bad_cabinet.dll", nullptr, nullptr, false, MakeOutcome(115), {}},
      // Refused before anything is written: the patch step would otherwise delete the new setup program.
      {"patch named like the setup program", L"payloads_patch_named_setup.dll", L"0", L"0", true,
       MakeOutcome(115, ERROR_INVALID_NAME), {}},
      {"cabinet named like the setup program", L"payloads_cabinet_named_setup.dll", nullptr, L"0", false,
       MakeOutcome(115, ERROR_INVALID_NAME), {}},
      // The stand-in payloads' setup.exe is no program: the start fails once everything is unpacked.
      {"setup program cannot start", L"payloads_shipped.dll", nullptr, nullptr, false,
       MakeOutcome(124, ERROR_BAD_EXE_FORMAT),
       {{L"<W>setup.exe", L"\"<W>setup.exe\" --install-archive=\"<W>BROWSER.PACKED.7Z\"" + std::wstring(kTrailing),
         1}}},
      // No installed setup program: the patch is never applied, and the removal still takes it away.
      {"patch step ends before its command", L"payloads_patch.dll", nullptr, nullptr, false,
       MakeOutcome(110, ERROR_FILE_NOT_FOUND), {}},
      {"\"BL\" setup, \"B7\" archive, ending 0", L"payloads_standin_shipped.dll", nullptr, L"0", false,
       MakeOutcome(0),
       {{L"<W>setup.exe", L"\"<W>setup.exe\" --install-archive=\"<W>BROWSER.PACKED.7Z\"" + std::wstring(kTrailing),
         1}}},
      {"\"BN\" setup, \"BN\" archive, ending 3", L"payloads_standin_plain.dll", nullptr, L"3", false, MakeOutcome(3),
       {{L"<W>setup.exe", L"\"<W>setup.exe\" --uncompressed-archive=\"<W>BROWSER.PLAIN\"" + std::wstring(kTrailing),
         1}}},
      {"patch that fails", L"payloads_patch.dll", L"7", L"0", true, MakeOutcome(7), {{L"<I>", patch, 0}}},
      {"patch that succeeds", L"payloads_patch.dll", L"0", L"0", true, MakeOutcome(0),
       {{L"<I>", patch, 0},
        {L"<W>setup.exe", L"\"<W>setup.exe\" --uncompressed-archive=\"<W>BROWSER.7Z\"" + std::wstring(kTrailing),
         1}}},
  };
  // clang-format on
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    StartAfresh();
    const std::wstring installedSetup = row.installedSetup ? InstallStandIn() : L"";
    ScopedEnvironment patchExit(L"STANDIN_PATCH_EXIT", row.patchExit);
    ScopedEnvironment setupExit(L"STANDIN_EXIT", row.setupExit);

    const RunOutcome outcome = Run(row.image);

    EXPECT_EQ(PackOutcome(row.expected), PackOutcome(outcome));
    ASSERT_FALSE(workDir.empty()) << "no work directory seen when \"ap\" was written";
    std::vector<Start> expectedStarts = row.starts;
    for (Start& start : expectedStarts) {
      for (std::wstring* text : {&start.application, &start.commandLine}) {
        *text = Replace(Replace(*text, L"<W>", workDir), L"<I>", installedSetup);
      }
    }
    EXPECT_EQ(expectedStarts, starts);
    EXPECT_EQ(1, trims);
    EXPECT_TRUE(FindWorkDirectories(folder.path()).empty()) << "removed";
    EXPECT_EQ(TextValue(L"stable-full"), Value(L"ap"));
    if (Succeeded(row.expected)) {
      EXPECT_EQ(kSuccessAccesses, accesses);
      EXPECT_EQ(NumberValue(0x30000), Value(L"InstallerExtraCode1"));
      EXPECT_EQ(MissingValue(), Value(L"InstallerResult"));
    } else {
      EXPECT_EQ(kFailureAccesses, accesses);
      EXPECT_EQ(NumberValue(1), Value(L"InstallerResult"));
      EXPECT_EQ(NumberValue(row.expected.exitCode), Value(L"InstallerError"));
      EXPECT_EQ(NumberValue(row.expected.detail), Value(L"InstallerExtraCode1"));
    }
  }
}

BOOL WINAPI RefusedDescriptor(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

TEST_F(RunRoutesTest, EndingsBeforeTheWorkDirectoryExistsLeaveNoTrace) {
  // The image would install: a route that went on too far would leave a work directory, start the setup
  // program and write to the ClientState key. The failures Wine never gives (an unsplittable command line,
  // a refused access list, an own path that cannot be had or is cut) come from stand-ins.
  const std::wstring longFolder = folder.path() + std::wstring(247 - folder.path().size() - 1, L'd') + L"\\";
  struct {
    const char* shows;
    const wchar_t* commandLine;
    std::wstring modulePath;  // empty: the path cannot be had
    std::wstring besideExecutable;
    bool failSplit;
    bool refuseDescriptor;
    RunOutcome expected;
  } const cases[] = {
      {"unsplittable command line", L"bootstrapper.exe --x", folder / L"bootstrapper.exe", folder.path(), true, false,
       MakeOutcome(101, ERROR_NOT_ENOUGH_MEMORY)},
      {"unsupported mode", L"bootstrapper.exe --Cleanup", folder / L"bootstrapper.exe", folder.path(), false, false,
       MakeOutcome(118)},
      {"unsupported mode among other switches", L"bootstrapper.exe --x --TESSIK-FRAME --system-level",
       folder / L"bootstrapper.exe", folder.path(), false, false, MakeOutcome(118)},
      {"own path cannot be had", L"bootstrapper.exe", L"", folder.path(), false, false,
       MakeOutcome(125, ERROR_MOD_NOT_FOUND)},
      {"own path without a backslash", L"bootstrapper.exe", L"bootstrapper.exe", folder.path(), false, false,
       MakeOutcome(125)},
      {"own path cut at 260 characters", L"bootstrapper.exe", L"C:\\" + std::wstring(300, L'p') + L"\\bootstrapper.exe",
       folder.path(), false, false, MakeOutcome(108)},
      {"own path of exactly 260 characters", L"bootstrapper.exe",
       L"C:\\" + std::wstring(240, L'p') + L"\\" + std::wstring(16, L'b'), folder.path(), false, false,
       MakeOutcome(108)},
      {"own path cut", L"bootstrapper.exe", longFolder + std::wstring(20, L'b'), longFolder, false, false,
       MakeOutcome(108)},
      {"work directory's name does not fit", L"bootstrapper.exe", longFolder + L"b.exe", longFolder, false, false,
       MakeOutcome(108)},
      {"work directory cannot be made", L"bootstrapper.exe", folder / L"missing\\bootstrapper.exe",
       folder / L"missing\\", false, false, MakeOutcome(109)},
      {"access list refused", L"bootstrapper.exe", folder / L"bootstrapper.exe", folder.path(), false, true,
       MakeOutcome(117, ERROR_INVALID_PARAMETER)},
  };
  ASSERT_TRUE(CreateDirectoryW(longFolder.c_str(), nullptr)) << GetLastError();
  InstallStandIn();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    commandLine = row.commandLine;
    modulePath = row.modulePath;
    besideExecutable = row.besideExecutable;
    trims = 0;
    starts.clear();
    accesses.clear();
    workDir.clear();
    RunOutcome outcome;
    {
      std::optional<ImportSwap> refusing;
      if (row.refuseDescriptor) {
        refusing.emplace("ADVAPI32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW",
                         reinterpret_cast<const void*>(&RefusedDescriptor));
      }
      outcome = Run(L"payloads_standin_shipped.dll", row.failSplit);
    }
    EXPECT_EQ(PackOutcome(row.expected), PackOutcome(outcome));
    EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
    EXPECT_TRUE(FindWorkDirectories(longFolder).empty());
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(accesses.empty());
    EXPECT_EQ(0, trims);
    EXPECT_EQ(TextValue(L"stable"), Value(L"ap"));
    EXPECT_EQ(MissingValue(), Value(L"InstallerResult"));
    EXPECT_EQ(MissingValue(), Value(L"InstallerExtraCode1"));
  }
}

TEST_F(RunRoutesTest, UnpackedFileHeldOpenAfterTheSetupProgramEndsIsWaitedForAndTheRetryReported) {
  // The stand-in's holder keeps the archive, or the stand-in's own setup.exe, until the removal's first
  // pause lets it go, so the removal fails exactly once however slow the machine. Windows refuses to open a
  // file whose deletion is pending, and Wine opens it and takes the disposition again; with either, a
  // holder with delete sharing keeps the name until it lets go, so the run waits as for a holder without
  // delete sharing. setup.exe is removed after the archive: its retry is reported as the archive's is.
  // The fixture hides the test binary's own path, which the stand-in's own fixture would copy from.
  const std::wstring record = installed / L"record.txt";
  ScopedEnvironment recording(L"STANDIN_RECORD", record.c_str());
  ScopedEnvironment holder(L"STANDIN_HOLDER", (binaries + L"file_holder.exe").c_str());
  ScopedEnvironment hold(L"STANDIN_HOLD_MS", L"600000");  // bounds only a holder left behind
  const struct {
    const char* name;
    const wchar_t* file;
    bool shareDelete;
  } rows[] = {{"the archive, without delete sharing", nullptr, false},
              {"the archive, with delete sharing", nullptr, true},
              {"setup.exe, without delete sharing", L"setup", false},
              {"setup.exe, with delete sharing", L"setup", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StartAfresh();
    DeleteFileW(record.c_str());  // result not needed: absent before the first row
    const std::wstring holderEvent = UniqueName(L"RoutesHolder-");
    HolderRelease release(holderEvent);
    ScopedEnvironment event(L"STANDIN_HOLD_EVENT", holderEvent.c_str());
    ScopedEnvironment file(L"STANDIN_HOLD_FILE", row.file);
    ScopedEnvironment share(L"STANDIN_HOLD_SHARE", row.shareDelete ? L"delete" : nullptr);
    bool letGo = false;
    RunOutcome outcome;
    {
      FirstRemovalPause pause([&] { letGo = release.LetGo(); });
      outcome = Run(L"payloads_standin_shipped.dll");
    }

    EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(outcome));
    EXPECT_TRUE(letGo);
    const std::vector<StandInRun> runs = ReadStandInRuns(record);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(L"started", runs[0].at(L"hold")) << "the file was held when the setup program ended";
    EXPECT_TRUE(FolderEntries(folder.path()).empty()) << "nothing left";
    EXPECT_EQ(NumberValue(0x30001), Value(L"InstallerExtraCode1")) << "one retry";
    EXPECT_EQ(MissingValue(), Value(L"InstallerResult"));
  }
}

TEST_F(RunRoutesTest, PatchedSetupPathThatDoesNotFitEndsAtOnceAndLeavesTheUnpackedFiles) {
  // The executable's directory is as long as it can be while the work directory's payload names still fit
  // ("BROWSER" and "SETUP") and the work directory with "setup.exe" comes to 260 characters.
  const std::wstring longFolder = folder.path() + std::wstring(238 - folder.path().size() - 1, L'd') + L"\\";
  ASSERT_EQ(238u, longFolder.size());
  ASSERT_TRUE(CreateDirectoryW(longFolder.c_str(), nullptr)) << GetLastError();
  modulePath = longFolder + L"bootstrapper.exe";
  besideExecutable = longFolder;
  InstallStandIn();

  const RunOutcome outcome = Run(L"payloads_short_patch.dll");

  EXPECT_EQ(PackOutcome(MakeOutcome(108)), PackOutcome(outcome));
  ASSERT_EQ(251u, workDir.size());
  EXPECT_EQ(L"70001", FileSizeText(workDir + L"BROWSER"));
  EXPECT_EQ(L"100003", FileSizeText(workDir + L"SETUP"));
  EXPECT_TRUE(starts.empty()) << "the installed setup program is not asked to patch";
  EXPECT_EQ(0, trims);
  EXPECT_EQ((std::vector<ValueAccess>{{L"read ap", true}, {L"write ap", true}}), accesses) << "marked, no report";
  EXPECT_EQ(TextValue(L"stable-full"), Value(L"ap"));
  EXPECT_EQ(MissingValue(), Value(L"InstallerResult"));
  EXPECT_EQ(MissingValue(), Value(L"InstallerExtraCode1"));
}

}  // namespace
