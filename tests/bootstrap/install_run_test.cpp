// Whole runs of the product: a copy of the executable with payloads added as resources, started with an
// exact command line, installing with the tests' stand-in setup program. The runs use the prefix's real
// user registry, so this binary's tests run one at a time and put back every value they touch.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "scratch.h"
#include "tests/bootstrap/install_support.h"
#include "tests/launch/launch_support.h"

namespace {

// The leading space lets it follow the closing quote of the program's path directly. Each setup
// command the tests expect ends with the same text.
constexpr wchar_t kTrailing[] = L" --alpha --beta=2";

// Each test gets its own folder with a fresh copy of the product, which has no payloads until the
// test adds them. The guards are members, so they are constructed before SetUp changes the
// registry and destroyed after the test body.
class InstallRunTest : public testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue);  // result not needed: often absent
    // TRUE makes the copy fail if the target exists, and a fatal failure here keeps the test body
    // from running.
    ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"bootstrapper-nosym.exe").c_str(), product.c_str(), TRUE))
        << GetLastError();
    SetClientStateText(L"ap", L"stable");
    ClearReport();  // the guard puts back whatever was there
  }

  // Types with names and files are parallel lists: the first pair goes with the first file. This
  // member hides the free function of the same name, hence the :: in the call. Call it before Run,
  // as it changes the product's file.
  void AddPayloads(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> typesAndNames,
                   std::initializer_list<const wchar_t*> files) {
    ::AddPayloads(product, typesAndNames, files);
  }
  void AddShippedPayloads() {
    AddPayloads({{L"B7", L"BROWSER.PACKED.7Z"}, {L"BL", L"SETUP.EX_"}}, {L"archive.bin", L"standin.cab"});
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed start
  // is still recorded as a failure.
  DWORD Run() {
    const ExactRun run = RunExact(product, L"\"" + product + L"\"" + kTrailing);
    EXPECT_TRUE(run.started) << run.startError;
    return run.exitCode;
  }

  std::wstring StandInSize() { return FileSizeText(BinaryDirectory() + L"setup_standin.exe"); }

  UserValueGuard cleanupValue{kUninstallKey, kCleanupValue};
  ClientStateGuard clientState;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", nullptr};
  ScopedEnvironment patchExit{L"STANDIN_PATCH_EXIT", nullptr};
  ScratchDirectory folder;
  // Initialised from folder, so it must stay declared below it.
  const std::wstring product = folder / L"bootstrapper.exe";
  StandInSetup record;  // its own copy is the installed setup program of the patch route
};

TEST_F(InstallRunTest, ShippedImageInstallsWithTheCabinetsSetupProgramAndCleansUp) {
  AddShippedPayloads();
  EXPECT_EQ(0u, Run());

  const std::vector<StandInRun> runs = record.Runs();
  ASSERT_EQ(1u, runs.size());
  const std::wstring workDir = WorkDirOfCommand(runs[0].at(L"command"), folder.path());
  EXPECT_EQ(L"\"" + workDir + L"setup.exe\" --install-archive=\"" + workDir + L"BROWSER.PACKED.7Z\"" + kTrailing,
            runs[0].at(L"command"));
  EXPECT_EQ(L"70001", runs[0].at(L"file install-archive"));
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
  // The value is stored as decimal text: 0x30000 reads "196608".
  EXPECT_EQ(std::to_wstring(0x30000), ClientStateValue(L"InstallerExtraCode1"));
  EXPECT_EQ(L"<none>", ClientStateValue(L"InstallerResult"));
  EXPECT_FALSE(PathExists(workDir + L"BROWSER.PACKED.7Z"));
  EXPECT_FALSE(PathExists(workDir + L"setup.exe"));
  EXPECT_FALSE(PathExists(workDir));
}

TEST_F(InstallRunTest, RemovalSwitchedOffKeepsTheFilesAndStillReportsSuccess) {
  AddShippedPayloads();
  // Written after SetUp has deleted the value. The 4 is in bytes: the digit and its terminator,
  // two bytes each.
  WriteUserValue(kUninstallKey, kCleanupValue, REG_SZ, L"0", 4);
  EXPECT_EQ(0u, Run());

  const std::vector<StandInRun> runs = record.Runs();
  ASSERT_EQ(1u, runs.size());
  const std::wstring workDir = WorkDirOfCommand(runs[0].at(L"command"), folder.path());
  EXPECT_EQ(L"70001", FileSizeText(workDir + L"BROWSER.PACKED.7Z"));
  EXPECT_EQ(StandInSize(), FileSizeText(workDir + L"setup.exe"));
  EXPECT_FALSE(PathExists(workDir + L"SETUP.EX_")) << "the cabinet goes once expanded";
  // The cabinet's deletion took one attempt: no retries to report.
  EXPECT_EQ(std::to_wstring(0x30000), ClientStateValue(L"InstallerExtraCode1"));
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
}

TEST_F(InstallRunTest, SetupExitCodeIsPassedOnWholeAndReported) {
  AddShippedPayloads();
  // The second code does not fit a signed 32-bit integer, so a narrowed or signed conversion would
  // show: it must be reported as "3221225477".
  for (const wchar_t* code : {L"3", L"0xC0000005"}) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(code)));
    // Without clearing both, the second pass would find the first one's report and count two runs.
    ClearReport();
    record.ClearRuns();
    ScopedEnvironment exitCode(L"STANDIN_EXIT", code);
    // Base 0 accepts both the decimal and the 0x form.
    const DWORD expected = wcstoul(code, nullptr, 0);

    EXPECT_EQ(expected, Run());

    const std::vector<StandInRun> runs = record.Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_FALSE(PathExists(WorkDirOfCommand(runs[0].at(L"command"), folder.path()))) << "removed";
    EXPECT_EQ(L"1", ClientStateValue(L"InstallerResult"));
    EXPECT_EQ(std::to_wstring(expected), ClientStateValue(L"InstallerError"));
    // A failed setup reports 0 here, not the 0x30000 of a success.
    EXPECT_EQ(L"0", ClientStateValue(L"InstallerExtraCode1"));
  }
}

TEST_F(InstallRunTest, PatchRouteRunsTheInstalledSetupProgramThenTheNewOne) {
  AddPayloads({{L"B7", L"SETUP.PATCH"}, {L"BL", L"BROWSER.7Z"}}, {L"setup.bin", L"archive.bin"});
  // Points the product at the installed setup program, which must be the first one run.
  SetClientStateText(L"UninstallString", L"\"" + record.program() + L"\"");
  EXPECT_EQ(0u, Run());

  const std::vector<StandInRun> runs = record.Runs();
  ASSERT_EQ(2u, runs.size());
  // Taken from the second run, because the first command starts with the installed program, which
  // is outside the work directory.
  const std::wstring workDir = WorkDirOfCommand(runs[1].at(L"command"), folder.path());
  EXPECT_EQ(L"\"" + record.program() + L"\" --update-setup-exe=\"" + workDir + L"SETUP.PATCH\" --new-setup-exe=\"" +
                workDir + L"setup.exe\"" + kTrailing,
            runs[0].at(L"command"));
  EXPECT_EQ(L"100003", runs[0].at(L"file update-setup-exe"));
  // The first run has to create setup.exe in the work directory, since no payload supplies it here
  // and the second run starts that file.
  EXPECT_EQ(L"written", runs[0].at(L"new-setup"));
  EXPECT_EQ(L"\"" + workDir + L"setup.exe\" --uncompressed-archive=\"" + workDir + L"BROWSER.7Z\"" + kTrailing,
            runs[1].at(L"command"));
  EXPECT_EQ(L"70001", runs[1].at(L"file uncompressed-archive"));
  EXPECT_FALSE(PathExists(workDir));
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
  EXPECT_EQ(std::to_wstring(0x30000), ClientStateValue(L"InstallerExtraCode1"));
  EXPECT_EQ(L"<none>", ClientStateValue(L"InstallerResult"));
}

}  // namespace
