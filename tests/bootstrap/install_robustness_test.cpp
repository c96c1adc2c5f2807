// Whole runs of the product under pressure from outside: several installers from one folder at once. Like
// the other whole runs, they use the prefix's real user registry and put back what they touch. (A setup
// program that leaves the archive open after it ends is a route test, in process, where the holder can be
// let go at the removal's first pause.)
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

  // A success report with a count of removal retries in range: how many is up to the machine's pace.
  void ExpectSuccessReported() {
    const std::wstring extraCode = ClientStateValue(L"InstallerExtraCode1");
    const DWORD reported = wcstoul(extraCode.c_str(), nullptr, 10);
    EXPECT_GE(reported, kSuccessNoRetries) << extraCode;
    EXPECT_LE(reported, kSuccessMostRetries) << extraCode;
    EXPECT_EQ(L"<none>", ClientStateValue(L"InstallerResult"));
  }

  UserValueGuard cleanupValue{kUninstallKey, kCleanupValue};
  ClientStateGuard clientState;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", nullptr};
  ScopedEnvironment patchExit{L"STANDIN_PATCH_EXIT", nullptr};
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
  ExpectSuccessReported();
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
}

}  // namespace
