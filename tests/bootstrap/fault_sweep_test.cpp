// Every Win32 call that a successful run makes fails in turn, the first time it comes and the last, with
// the error that call really gives; the run in this process, through a real payload image and the real
// stand-in setup program. Whatever fails, the run ends with a code of its own catalogue, leaves on disk and
// in the ClientState key only what that code allows, and gives back every handle and block it took.
//
// What may stay: after a code that ends before the work directory exists (101, 109, 117, 118, 125),
// nothing, and "ap" as it was. After any other code, no file or directory beside the executable, except the
// work directory of the patch route's 108 (which stops before the removal), or what a failed removal call
// (an open for deletion, a delete disposition) could not delete. Failure values, where written, name the
// outcome; a failed registry call may leave them, or the "-full" mark, unwritten. A run that still ends with
// 0 has handed the setup program the whole archive. Handles are compared as the sets of open handle values
// before and after; blocks through the release ledger.
#include "bootstrap/run_bootstrap.h"
#include "registry/reporting.h"
#include "workdir/remove.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fault_layer.h"
#include "import_swap.h"
#include "pretended_start.h"
#include "machine_root.h"
#include "release_ledger.h"
#include "scratch.h"
#include "tests/launch/launch_support.h"
#include "tests/registry/client_state.h"

namespace {

constexpr wchar_t kAppGuid[] = L"{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";

const std::set<uint32_t> kCatalogue = {0,   101, 105, 107, 108, 109, 110, 111, 112, 115,
                                       116, 117, 118, 119, 120, 121, 122, 123, 124, 125};
const std::set<uint32_t> kBeforeWorkDirectory = {101, 109, 117, 118, 125};

std::wstring binaries;  // taken before any swap hides the test binary's own path
std::wstring& modulePath = PretendedStart::modulePath;
std::wstring& commandLine = PretendedStart::commandLine;

// The process's open handles. Wine's GetProcessHandleCount always gives 0; its handle values are small
// multiples of four, lowest free first, so probing them finds every one.
std::vector<uintptr_t> OpenHandles() {
  constexpr uintptr_t kBeyond = 0x800;
  std::vector<uintptr_t> handles;
  DWORD flags = 0;
  for (uintptr_t value = 4; value < kBeyond; value += 4) {
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) handles.push_back(value);
  }
  EXPECT_TRUE(handles.empty() || handles.back() < kBeyond / 2) << "handles reach " << handles.back();
  return handles;
}

struct Route {
  const char* name;
  const wchar_t* image;
  bool patch;                  // an installed setup program patches the new one
  const wchar_t* archiveType;  // the archive's resource
  const wchar_t* archiveName;
  const wchar_t* archiveSwitch;  // as the stand-in records what it was given: "file <switch name>"
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class FaultSweepTest : public testing::TestWithParam<Route> {
 protected:
  static void SetUpTestSuite() { binaries = BinaryDirectory(); }

  void SetUp() override {
    modulePath = folder / L"bootstrapper.exe";
    commandLine = L"bootstrapper.exe --alpha";
    installedSetup = installed / L"setup.exe";
    ASSERT_TRUE(CopyFileW((binaries + L"setup_standin.exe").c_str(), installedSetup.c_str(), FALSE)) << GetLastError();
    module = LoadLibraryExW((binaries + GetParam().image).c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, module) << GetLastError();
    const HRSRC archive = FindResourceW(module, GetParam().archiveName, GetParam().archiveType);
    ASSERT_NE(nullptr, archive) << GetLastError();
    archiveSize = std::to_wstring(SizeofResource(module, archive));
  }
  void TearDown() override {
    if (module != nullptr) FreeLibrary(module);
  }

  // The ClientState key with "ap" alone (and, for the patch route, the installed setup program).
  void StartAfresh() {
    for (const std::wstring& name : FolderEntries(folder.path())) RemoveTree(folder / name);
    DeleteFileW(record.c_str());  // result not needed: absent before the first run
    ClearClientState();
    CreateClientStateKey(HKEY_CURRENT_USER, kAppGuid);
    StoreValue(HKEY_CURRENT_USER, kAppGuid, L"ap", TextValue(L"stable"));
    if (GetParam().patch) WriteUninstallString(HKEY_CURRENT_USER, kAppGuid, L"\"" + installedSetup + L"\"");
  }

  struct Run {
    RunOutcome outcome;
    std::vector<int> calls;
    bool faulted;
    bool faultedRemoval;
    std::vector<uintptr_t> handlesBefore;
    std::vector<uintptr_t> handlesAfter;
    testing::AssertionResult blocks = testing::AssertionSuccess();
  };

  Run RunWith(int function, int occurrence) {
    StartAfresh();
    Run run{};
    ReleaseLedger ledger;
    FaultLayer layer;
    run.handlesBefore = OpenHandles();
    layer.Arm(function, occurrence);
    run.outcome = RunBootstrap(module);
    layer.Disarm();
    run.handlesAfter = OpenHandles();
    run.calls = layer.Calls();
    run.faulted = layer.Faulted();
    run.faultedRemoval = layer.FaultedRemoval();
    run.blocks = ledger.AllFreedOnce();
    return run;
  }

  // Failures are added to the test; true when the case held.
  bool Holds(const Run& run, int function) {
    const int failuresBefore = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const uint32_t code = run.outcome.exitCode;
    const bool registryFault = function >= 0 && FaultLayer::IsRegistryCall(function);
    EXPECT_TRUE(kCatalogue.count(code)) << "exit code " << code;
    EXPECT_EQ(run.handlesBefore, run.handlesAfter) << "handles left or lost";
    EXPECT_TRUE(run.blocks);

    const std::vector<std::wstring> left = FolderEntries(folder.path());
    const bool keepsWorkDirectory = code == 108 && GetParam().patch;
    if (!keepsWorkDirectory && !run.faultedRemoval) {
      EXPECT_TRUE(left.empty()) << left.size() << " entries left, the first " << testing::PrintToString(left[0]);
    }
    if (!left.empty()) {
      EXPECT_EQ(1u, left.size()) << "only the work directory";
      EXPECT_EQ(1u, FindWorkDirectories(folder.path()).size()) << "only the work directory";
    }

    const RawValue ap = LoadValue(HKEY_CURRENT_USER, kAppGuid, L"ap");
    const RawValue result = LoadValue(HKEY_CURRENT_USER, kAppGuid, L"InstallerResult");
    const RawValue error = LoadValue(HKEY_CURRENT_USER, kAppGuid, L"InstallerError");
    const RawValue extra = LoadValue(HKEY_CURRENT_USER, kAppGuid, L"InstallerExtraCode1");
    if (kBeforeWorkDirectory.count(code)) {
      EXPECT_EQ(TextValue(L"stable"), ap);
      EXPECT_EQ(MissingValue(), result);
      EXPECT_EQ(MissingValue(), extra);
    } else {
      if (!registryFault) {
        EXPECT_EQ(TextValue(L"stable-full"), ap);
      }
      if (code == 0) {
        // The setup program's install step ran last, on the whole archive.
        const std::vector<StandInRun> runs = ReadStandInRuns(record);
        const auto handed = runs.empty() ? StandInRun::const_iterator() : runs.back().find(GetParam().archiveSwitch);
        EXPECT_TRUE(!runs.empty() && handed != runs.back().end() && handed->second == archiveSize)
            << "archive of " << archiveSize << " bytes; " << runs.size() << " runs recorded";
        EXPECT_EQ(MissingValue(), result);
        if (!registryFault || extra != MissingValue()) {
          const bool inRange =
              extra.type == REG_DWORD && extra.bytes.size() == 4 &&
              *reinterpret_cast<const uint32_t*>(extra.bytes.data()) >= kSuccessExtraCode &&
              *reinterpret_cast<const uint32_t*>(extra.bytes.data()) <= kSuccessExtraCode + kMaxRemoveAttempts - 1;
          EXPECT_TRUE(inRange) << testing::PrintToString(extra);
        }
      } else if (!keepsWorkDirectory || result != MissingValue()) {
        if (!registryFault || result != MissingValue()) {
          EXPECT_EQ(NumberValue(1), result);
        }
        if (!registryFault || error != MissingValue()) {
          EXPECT_EQ(NumberValue(code), error);
        }
        if (!registryFault || extra != MissingValue()) {
          EXPECT_EQ(NumberValue(run.outcome.detail), extra);
        }
      }
    }
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failuresBefore;
  }

  ScratchDirectory folder;
  ScratchDirectory installed;
  std::wstring installedSetup;
  ScratchUserRoot userRoot;
  ScratchMachineRoot machineRoot;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScratchDirectory records;
  const std::wstring record = records / L"record.txt";
  std::wstring archiveSize;
  ScopedEnvironment recordVariable{L"STANDIN_RECORD", record.c_str()};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", L"0"};
  ScopedEnvironment patchExit{L"STANDIN_PATCH_EXIT", L"0"};
  PretendedStart start;
  HMODULE module = nullptr;
};

TEST_P(FaultSweepTest, EveryFailingCallEndsInACatalogueOutcomeAndLeavesOnlyWhatItAllows) {
  // A first run loads the cabinet library, which stays for the process: the calls counted are those of
  // every later run.
  ASSERT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(RunWith(-1, 0).outcome));
  const Run clean = RunWith(-1, 0);
  ASSERT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(clean.outcome));
  ASSERT_TRUE(Holds(clean, -1));

  int ran = 0;
  int held = 0;
  for (int function = 0; function < FaultLayer::Count(); ++function) {
    const int calls = clean.calls[function];
    std::vector<int> occurrences;
    if (calls >= 1) occurrences.push_back(1);
    // Nearly all allocations come from cabinet.dll's decompressor through the product's callback; Wine's
    // library crashes on its own when one of the last two, for the last block's tables, fails. A middle one
    // stands for the later call there.
    const bool middle = lstrcmpA(FaultLayer::Name(function), "HeapAlloc") == 0;
    if (calls >= 2) occurrences.push_back(middle ? calls / 2 : calls);
    for (const int occurrence : occurrences) {
      SCOPED_TRACE(testing::Message() << FaultLayer::Name(function) << " call " << occurrence << " of " << calls);
      // Named before it runs: a case that crashes the process is the last one printed.
      std::printf("fault: %s call %d of %d\n", FaultLayer::Name(function), occurrence, calls);
      std::fflush(stdout);
      const Run run = RunWith(function, occurrence);
      ++ran;
      EXPECT_TRUE(run.faulted) << "the call did not come again";
      const bool holds = Holds(run, function);
      if (holds) ++held;
      std::printf("  -> %u (detail %u)%s\n", run.outcome.exitCode, run.outcome.detail, holds ? "" : " DOES NOT HOLD");
    }
  }
  std::printf("%s route: %d fault cases ran, %d held\n", GetParam().name, ran, held);
  EXPECT_EQ(ran, held);
}

INSTANTIATE_TEST_SUITE_P(Routes, FaultSweepTest,
                         testing::Values(Route{"install", L"payloads_standin_shipped.dll", false, L"B7",
                                               L"BROWSER.PACKED.7Z", L"file install-archive"},
                                         Route{"patch", L"payloads_patch.dll", true, L"BL", L"BROWSER.7Z",
                                               L"file uncompressed-archive"}),
                         [](const testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
