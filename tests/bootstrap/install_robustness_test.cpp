// Whole runs of the product under pressure from outside: several installers from one folder at once, and a
// setup program that leaves the archive or itself open after it ends. Like the other whole runs, they use
// the prefix's real user registry and put back what they touch.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"
#include "tests/bootstrap/install_support.h"
#include "tests/launch/launch_support.h"

namespace {

constexpr DWORD kRunTimeoutMilliseconds = 90000;
constexpr DWORD kSuccessNoRetries = 0x30000;
constexpr DWORD kSuccessMostRetries = 0x30063;

class InstallRobustnessTest : public testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue);  // result not needed: often absent
    ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"bootstrapper-nosym.exe").c_str(), product.c_str(), TRUE))
        << GetLastError();
    AddPayloads(product, {{L"B7", L"BROWSER.PACKED.7Z"}, {L"BL", L"SETUP.EX_"}}, {L"archive.bin", L"standin.cab"});
    SetClientStateText(L"ap", L"stable");
    ClearReport();  // the guard puts back whatever was there
  }

  // The recorded run's command and archive: its own work directory in the folder, the whole archive there.
  std::wstring CheckInstallRun(const StandInRun& run) {
    const std::wstring workDir = WorkDirOfCommand(run.at(L"command"), folder.path());
    EXPECT_EQ(L"\"" + workDir + L"setup.exe\" --install-archive=\"" + workDir + L"BROWSER.PACKED.7Z\" --x",
              run.at(L"command"));
    EXPECT_EQ(archiveSize, run.at(L"file install-archive"));
    return workDir;
  }

  // A success report with a count of removal retries in range (how many is up to the machine's pace), and
  // at least one where a holder made the removal wait.
  void ExpectSuccessReported(bool mustHaveRetried) {
    const std::wstring extraCode = ClientStateValue(L"InstallerExtraCode1");
    const DWORD reported = wcstoul(extraCode.c_str(), nullptr, 10);
    EXPECT_GE(reported, mustHaveRetried ? kSuccessNoRetries + 1 : kSuccessNoRetries) << extraCode;
    EXPECT_LE(reported, kSuccessMostRetries) << extraCode;
    EXPECT_EQ(L"<none>", ClientStateValue(L"InstallerResult"));
  }

  UserValueGuard cleanupValue{kUninstallKey, kCleanupValue};
  ClientStateGuard clientState;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", nullptr};
  ScopedEnvironment patchExit{L"STANDIN_PATCH_EXIT", nullptr};
  ScopedEnvironment holdTime{L"STANDIN_HOLD_MS", nullptr};
  ScopedEnvironment holdShare{L"STANDIN_HOLD_SHARE", nullptr};
  ScopedEnvironment holdFile{L"STANDIN_HOLD_FILE", nullptr};
  ScratchDirectory folder;
  const std::wstring product = folder / L"bootstrapper.exe";
  const std::wstring commandLine = L"\"" + product + L"\" --x";
  const std::wstring archiveSize = FileSizeText(BinaryDirectory() + L"payload-data\\archive.bin");
  StandInSetup record;  // all runs append to its one record file, in turn
};

TEST_F(InstallRobustnessTest, EightInstallersStartedAtOnceFromOneFolderEachSucceedInTheirOwnWorkDirectory) {
  constexpr int kInstallers = 8;
  HANDLE installers[kInstallers] = {};
  int started = 0;
  for (; started < kInstallers; ++started) {
    installers[started] = StartExact(product, commandLine);
    if (installers[started] == nullptr) break;
  }
  EXPECT_EQ(kInstallers, started) << GetLastError();
  const DWORD waited = started == 0 ? WAIT_FAILED
                                    : WaitForMultipleObjects(started, installers, TRUE, kRunTimeoutMilliseconds);
  EXPECT_EQ(WAIT_OBJECT_0, waited) << "all ended";
  for (int i = 0; i < started; ++i) {
    if (waited != WAIT_OBJECT_0) TerminateProcess(installers[i], 1);
    WaitForSingleObject(installers[i], INFINITE);
    DWORD exitCode = 1;
    EXPECT_TRUE(GetExitCodeProcess(installers[i], &exitCode)) << i;
    EXPECT_EQ(0u, exitCode) << "installer " << i;
    CloseHandle(installers[i]);
  }
  ASSERT_EQ(kInstallers, started);

  const std::vector<StandInRun> runs = record.Runs();
  ASSERT_EQ(static_cast<size_t>(kInstallers), runs.size());
  std::set<std::wstring> workDirs;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i);
    workDirs.insert(CheckInstallRun(runs[i]));
  }
  EXPECT_EQ(static_cast<size_t>(kInstallers), workDirs.size()) << "one work directory each";
  EXPECT_EQ(std::vector<std::wstring>{L"bootstrapper.exe"}, FolderEntries(folder.path())) << "nothing left";
  // A success, whoever wrote last; whether a deletion had to wait is up to the machine's pace.
  ExpectSuccessReported(false);
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
}

TEST_F(InstallRobustnessTest, UnpackedFileHeldOpenAfterTheSetupProgramEndsIsWaitedForAndTheRetriesReported) {
  // Windows refuses to open a file whose deletion is pending, and Wine opens it and takes the disposition
  // again; with either, a holder with delete sharing keeps the name until it lets go, and the folder stays
  // unremovable until then, so the run waits as for a holder without delete sharing. The setup program's
  // own file goes last before the folder: its wait shows in the report as the archive's does.
  ScopedEnvironment holder(L"STANDIN_HOLDER", (BinaryDirectory() + L"file_holder.exe").c_str());
  ScopedEnvironment hold(L"STANDIN_HOLD_MS", L"3000");
  const struct {
    const char* name;
    const wchar_t* file;
    const wchar_t* share;
  } rows[] = {{"archive, without delete sharing", nullptr, nullptr},
              {"archive, with delete sharing", nullptr, L"delete"},
              {"setup.exe, without delete sharing", L"setup", nullptr},
              {"setup.exe, with delete sharing", L"setup", L"delete"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment file(L"STANDIN_HOLD_FILE", row.file);
    ScopedEnvironment share(L"STANDIN_HOLD_SHARE", row.share);
    ClearReport();
    record.ClearRuns();

    const ExactRun run = RunExact(product, commandLine, kRunTimeoutMilliseconds);
    EXPECT_TRUE(run.started) << run.startError;
    EXPECT_EQ(0u, run.exitCode);

    const std::vector<StandInRun> runs = record.Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(L"started", runs[0].at(L"hold")) << "the file was held when the setup program ended";
    CheckInstallRun(runs[0]);
    EXPECT_EQ(std::vector<std::wstring>{L"bootstrapper.exe"}, FolderEntries(folder.path())) << "nothing left";
    // The count of pauses depends on the machine's pace; that there were some does not.
    ExpectSuccessReported(true);
  }
}

}  // namespace
