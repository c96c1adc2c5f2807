// Whole runs of the product under pressure from outside: several installers from one folder at once, and
// installers ended from outside. Like the other whole runs, they use the prefix's real user registry and
// put back what they touch. (A setup program that leaves the archive open after it ends is a route test,
// in process, where the holder can be let go at the removal's first pause.)
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "registry/reporting.h"
#include "scratch.h"
#include "tests/bootstrap/install_support.h"
#include "tests/launch/launch_support.h"
#include "workdir/remove.h"

namespace {

constexpr DWORD kRunTimeoutMilliseconds = 90000;
constexpr DWORD kSuccessNoRetries = kSuccessExtraCode;
constexpr DWORD kSuccessMostRetries = kSuccessExtraCode + kMaxRemoveAttempts - 1;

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
  const DWORD waited =
      started == 0 ? WAIT_FAILED : WaitForMultipleObjects(started, installers, TRUE, kRunTimeoutMilliseconds);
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

// Whole runs of an installer of the shipped sizes, ended from outside (TerminateProcess, as Task Manager or
// an updater's time limit ends it) at moments spread over the run. Every payload file is delete-pending
// until it is complete, so whatever the moment, the folder holds only complete payload files and the work
// directory. Under Wine as on Windows a disposition set after the creation can be taken back, and the
// files of a killed process go with its handles (measured with a probe under Wine 8): this is the
// platform's real behaviour, not a seam.

constexpr uint64_t kArchiveBytes = 132096694;  // the shipped archive
constexpr uint64_t kSetupBytes = 5407400;      // the shipped setup program, expanded
constexpr DWORD kKilled = 0xDEAD;
constexpr wchar_t kArchiveName[] = L"BROWSER.PACKED.7Z";
constexpr wchar_t kCabinetName[] = L"SETUP.EX_";
constexpr wchar_t kSetupName[] = L"setup.exe";

// Bytes that do not compress, the same every time.
void FillPseudoRandom(std::string& bytes, size_t from, uint32_t seed) {
  uint32_t state = seed;
  for (size_t i = from; i < bytes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
}

// What the test sees of a run from outside, without opening any file (an open would keep a
// delete-pending file alive): the files of the work directory with their sizes, and how many processes
// of the run are alive (the bootstrapper, and the setup program while it runs).
struct Sight {
  DWORD elapsed = 0;  // milliseconds since the start
  bool workDir = false;
  std::map<std::wstring, uint64_t> files;
  DWORD processes = 0;

  bool Has(const wchar_t* name) const { return files.count(name) != 0; }
  uint64_t Size(const wchar_t* name) const { return Has(name) ? files.at(name) : 0; }
};

struct Moment {
  std::string phase;  // what the run is doing; several moments may fall in one
  std::string during;
  std::function<bool(const Sight&)> reached;
  // For a phase a few milliseconds short: from when this holds, a try after the first steps the run.
  std::function<bool(const Sight&)> stepFrom = nullptr;
};

class KilledRunTest : public InstallRobustnessTest {
 protected:
  void SetUp() override {
    InstallRobustnessTest::SetUp();
    ASSERT_NE(nullptr, suspendProcess);
    ASSERT_NE(nullptr, resumeProcess);
    // The 7z signature in front, as installer-tool requires of an archive; the rest does not compress.
    static constexpr char kSevenZipSignature[] = {'7', 'z', '\xBC', '\xAF', '\x27', '\x1C'};
    archive.assign(kSevenZipSignature, kSevenZipSignature + sizeof(kSevenZipSignature));
    archive.resize(kArchiveBytes);
    FillPseudoRandom(archive, sizeof(kSevenZipSignature), 7);
    // The stand-in with bytes after its image, as large as the shipped setup program; it runs as it is.
    setup = ReadWholeFile(BinaryDirectory() + L"setup_standin.exe").value_or("");
    ASSERT_GT(setup.size(), 0u);
    ASSERT_LT(setup.size(), kSetupBytes);
    const size_t standInBytes = setup.size();
    setup.resize(kSetupBytes);
    FillPseudoRandom(setup, standInBytes, 11);
    WriteWholeFile(inputs / L"archive.7z", archive.data(), archive.size());
    WriteWholeFile(inputs / L"setup.exe", setup.data(), setup.size());

    const ExactRun packed =
        RunExact(BinaryDirectory() + L"installer-tool.exe",
                 L"installer-tool pack \"" + inputs / L"archive.7z" + L"\" \"" + inputs / L"setup.exe" + L"\" \"" +
                     installer + L"\" --image=\"" + BinaryDirectory() + L"bootstrapper-nosym.exe\"",
                 120000);
    ASSERT_TRUE(packed.started);
    ASSERT_EQ(0u, packed.exitCode);
    HMODULE image =
        LoadLibraryExW(installer.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, image);
    HRSRC found = FindResourceW(image, kCabinetName, L"BL");
    ASSERT_NE(nullptr, found);
    cabinet.assign(static_cast<const char*>(LockResource(LoadResource(image, found))), SizeofResource(image, found));
    FreeLibrary(image);
  }

  Sight Look(HANDLE job) {
    Sight sight;
    sight.elapsed = GetTickCount() - runStart;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting), nullptr)) {
      sight.processes = accounting.ActiveProcesses;
    }
    if (workDir.empty()) {
      const std::vector<std::wstring> found = FindWorkDirectories(place.path());
      if (found.empty()) return sight;
      workDir = place / found[0] + L"\\";
    }
    if (!PathExists(workDir)) return sight;
    sight.workDir = true;
    for (const FolderEntry& entry : ListFolder(workDir)) sight.files[entry.name] = entry.size;
    return sight;
  }

  // Runs the installer until the moment is reached and ends it there. False when the run ended first.
  // Stepped, from when the moment is near, the installer is held still while the test looks and let go
  // only for as long as the test takes to hold it again. On two busy processors, looks some 10 ms apart,
  // running freely it wrote some 16 MB of the archive between two looks, or the whole 4.9 MB cabinet;
  // stepped, from 2 to 11 MB: the hold takes only after some writes, so a short phase is still missed now
  // and then, and a call under way is always finished first (a size inside one large write is seen only by
  // a free run).
  bool RunAndKill(const Moment& moment, Sight& atKill, bool stepped) {
    workDir.clear();
    runStart = GetTickCount();
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    EXPECT_NE(nullptr, job);
    HANDLE process = StartExact(installer, L"\"" + installer + L"\" --x");
    EXPECT_NE(nullptr, process) << GetLastError();
    if (process == nullptr || job == nullptr) return false;
    // Before the setup program starts (a hundred milliseconds away at least): it then joins the job too.
    EXPECT_TRUE(AssignProcessToJobObject(job, process)) << GetLastError();
    bool killed = false;
    bool held = false;
    seenSizes.clear();
    while (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
      const Sight sight = Look(job);
      for (const auto& [name, size] : sight.files) seenSizes[name].insert(size);
      if (sight.workDir && (shortestStart == 0 || sight.elapsed < shortestStart)) shortestStart = sight.elapsed;
      if (moment.reached(sight)) {
        killed = TerminateProcess(process, kKilled) != FALSE;
        atKill = sight;
        break;
      }
      if (held) resumeProcess(process);
      held = stepped && moment.stepFrom && moment.stepFrom(sight) && suspendProcess(process) == 0;
    }
    WaitForSingleObject(process, 60000);
    DWORD exitCode = 0;
    GetExitCodeProcess(process, &exitCode);
    CloseHandle(process);
    if (killed && exitCode != kKilled) killed = false;  // it had ended by itself meanwhile
    // A setup program that was running goes on to its end; what it leaves is judged after it. Under Wine
    // a child whose parent is killed while CreateProcessW still waits for the child's start can stay
    // alive without ever running (measured: the stand-in, which ends within milliseconds otherwise, was
    // still there after 30 s): such a one is ended too, and counted.
    for (int i = 0; i < 40 && Look(job).processes != 0; ++i) Sleep(50);
    if (Look(job).processes != 0) {
      ++stuckChildren;
      TerminateJobObject(job, kKilled);
      for (int i = 0; i < 100 && Look(job).processes != 0; ++i) Sleep(50);
    }
    CloseHandle(job);
    return killed;
  }

  // Whatever is in the folder must be the installer, the work directory, and complete payload files; says
  // what was left. An empty file is let through: a kill between the creation and the disposition, two
  // calls in a row, leaves one (no payload byte is written before the disposition is set).
  std::string ExpectOnlyCompleteFiles() {
    std::string what;
    for (const std::wstring& name : FolderEntries(place.path())) {
      if (name == L"installer.exe") continue;
      EXPECT_EQ(0u, name.rfind(L"QZ_", 0)) << "left beside the installer: " << testing::PrintToString(name);
    }
    for (const std::wstring& dir : FindWorkDirectories(place.path())) {
      const std::wstring path = place / dir + L"\\";
      what += "work directory";
      for (const std::wstring& name : FolderEntries(path)) {
        const std::string* whole = name == kArchiveName   ? &archive
                                   : name == kCabinetName ? &cabinet
                                   : name == kSetupName   ? &setup
                                                          : nullptr;
        EXPECT_NE(nullptr, whole) << "unknown file " << testing::PrintToString(name);
        const std::string shown(name.begin(), name.end());
        if (FileSizeText(path + name) == L"0") {
          what += ", " + shown + " (empty)";
          ++emptyLeft;
        } else if (whole != nullptr) {
          EXPECT_TRUE(ReadWholeFile(path + name) == *whole)
              << "a partial " << shown << ", " << testing::PrintToString(FileSizeText(path + name)) << " bytes";
          what += ", " + shown;
        }
      }
      // The image of a setup program that has just ended can be held for a moment.
      for (int i = 0; i < 50 && PathExists(path); ++i) {
        RemoveTree(path);
        if (PathExists(path)) Sleep(100);
      }
      EXPECT_FALSE(PathExists(path)) << "the next run would see this work directory";
    }
    return what.empty() ? "nothing" : what;
  }

  ScratchDirectory inputs;
  ScratchDirectory place;  // the installer's folder
  const std::wstring installer = place / L"installer.exe";
  std::string archive;
  std::string setup;
  std::string cabinet;
  std::wstring workDir;
  DWORD runStart = 0;
  DWORD shortestStart = 0;  // the earliest any run was seen with its work directory, in milliseconds
  std::map<std::wstring, std::set<uint64_t>> seenSizes;  // of the last run, each file's sizes as seen
  using ProcessCall = LONG(WINAPI*)(HANDLE);
  static ProcessCall NtdllProcessCall(const char* name) {
    return reinterpret_cast<ProcessCall>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
  }
  const ProcessCall suspendProcess = NtdllProcessCall("NtSuspendProcess");
  const ProcessCall resumeProcess = NtdllProcessCall("NtResumeProcess");
  int stuckChildren = 0;
  int emptyLeft = 0;
};

TEST_F(KilledRunTest, RunEndedFromOutsideAtAnyMomentLeavesOnlyCompletePayloadFiles) {
  // The moments are phases of the run as the test sees them, never times of the clock: a machine's pace
  // and load decide how long each lasts, not whether it comes. Inside the start, which shows nothing, they
  // are thirds of its shortest length in the runs before. A short phase can pass between two looks: a
  // moment the run passed first is tried again, stepped near the phases that last a few milliseconds, and
  // a phase that no run was ended in gets more tries.
  constexpr int kTriesPerMoment = 4;
  constexpr int kMoreTriesPerPhase = 8;
  const uint64_t cabinetBytes = cabinet.size();
  std::vector<Moment> moments;
  const auto always = [](const Sight&) { return true; };
  moments.push_back({"work directory", "work directory made, still empty",
                     [](const Sight& s) { return s.workDir && s.files.empty(); }, always});
  for (int third = 0; third <= 2; ++third) {
    moments.push_back({"start", "start, " + std::to_string(third) + "/3 of the way to the work directory",
                       [this, third](const Sight& s) { return s.elapsed >= shortestStart * third / 3 && !s.workDir; }});
  }
  // The archive's write is long enough to be caught at every eighth: each is a phase of its own.
  for (int eighth = 1; eighth <= 7; ++eighth) {
    const std::string written = "archive write, " + std::to_string(eighth) + "/8 written";
    moments.push_back({written, written,
                       [eighth](const Sight& s) {
                         const uint64_t size = s.Size(kArchiveName);
                         return size >= kArchiveBytes * eighth / 8 && size < kArchiveBytes;
                       },
                       [](const Sight& s) { return s.Has(kArchiveName); }});
  }
  const auto archiveNearlyWhole = [](const Sight& s) { return s.Size(kArchiveName) * 8 >= kArchiveBytes * 7; };
  moments.push_back({"archive whole", "archive at its full size, no cabinet yet",
                     [](const Sight& s) { return s.Size(kArchiveName) == kArchiveBytes && !s.Has(kCabinetName); },
                     archiveNearlyWhole});
  for (int half = 0; half <= 1; ++half) {
    moments.push_back({"cabinet write", "cabinet write, " + std::to_string(half) + "/2 written",
                       [half, cabinetBytes](const Sight& s) {
                         const uint64_t size = s.Size(kCabinetName);
                         return s.Has(kCabinetName) && size >= cabinetBytes * half / 2 && size < cabinetBytes &&
                                !s.Has(kSetupName);
                       },
                       archiveNearlyWhole});
  }
  for (int quarter = 0; quarter <= 3; ++quarter) {
    moments.push_back({"expansion", "expansion of setup.exe, " + std::to_string(quarter) + "/4 written",
                       [quarter](const Sight& s) {
                         const uint64_t size = s.Size(kSetupName);
                         return s.Has(kSetupName) && size >= kSetupBytes * quarter / 4 && size < kSetupBytes;
                       },
                       [](const Sight& s) { return s.Has(kCabinetName); }});
  }
  moments.push_back({"setup whole", "setup.exe whole, the cabinet still there",
                     [](const Sight& s) { return s.Size(kSetupName) == kSetupBytes && s.Has(kCabinetName); },
                     [](const Sight& s) { return s.Has(kSetupName); }});
  moments.push_back(
      {"cabinet removed", "setup.exe whole, the cabinet removed",
       [](const Sight& s) { return s.Size(kSetupName) == kSetupBytes && !s.Has(kCabinetName) && s.processes < 2; },
       [](const Sight& s) { return s.Has(kSetupName); }});
  for (int again = 0; again < 4; ++again) {
    moments.push_back({"setup running", "setup program running", [](const Sight& s) { return s.processes >= 2; }});
  }
  moments.push_back({"removal", "removal, the archive gone",
                     [](const Sight& s) { return s.workDir && !s.Has(kArchiveName) && s.Has(kSetupName); },
                     [](const Sight& s) { return s.Size(kSetupName) == kSetupBytes && !s.Has(kCabinetName); }});

  int runs = 0;
  int killed = 0;
  int killedWriting = 0;  // while a payload file was short of its size
  std::map<std::string, int> killedInPhase;
  std::string log;
  // One run aimed at the moment; true when it was ended there.
  const auto tryMoment = [&](const Moment& moment, int tries) {
    SCOPED_TRACE(moment.during);
    Sight atKill;
    ++runs;
    const bool landed = RunAndKill(moment, atKill, tries > 1);
    const std::string left = ExpectOnlyCompleteFiles();
    if (!landed) {
      log += moment.during + ": the run passed it first; seen:";
      for (const auto& [name, sizes] : seenSizes) {
        log += " " + std::string(name.begin(), name.end()) + " at " + std::to_string(sizes.size()) + " sizes, " +
               std::to_string(*sizes.begin()) + " to " + std::to_string(*sizes.rbegin()) + ";";
      }
      log += "\n";
      return false;
    }
    ++killed;
    ++killedInPhase[moment.phase];
    const bool writing = (atKill.Has(kArchiveName) && atKill.Size(kArchiveName) < kArchiveBytes) ||
                         (atKill.Has(kCabinetName) && atKill.Size(kCabinetName) < cabinetBytes) ||
                         (atKill.Has(kSetupName) && atKill.Size(kSetupName) < kSetupBytes);
    if (writing) ++killedWriting;
    log += moment.during + ": killed at " + std::to_string(atKill.elapsed) + " ms" +
           (tries > 1 ? " (try " + std::to_string(tries) + ")" : "") + "; left: " + left + "\n";
    return true;
  };
  for (const Moment& moment : moments) {
    for (int tries = 1; tries <= kTriesPerMoment && !tryMoment(moment, tries); ++tries) {
    }
  }
  // A phase that no run was ended in yet (a short one, on a loaded machine: the hold takes only after a few
  // writes there) gets more tries, its moments in turn.
  std::set<std::string> phases;
  for (const Moment& moment : moments) phases.insert(moment.phase);
  for (const std::string& phase : phases) {
    std::vector<const Moment*> inPhase;
    for (const Moment& moment : moments) {
      if (moment.phase == phase) inPhase.push_back(&moment);
    }
    for (int more = 0; more < kMoreTriesPerPhase && killedInPhase[phase] == 0; ++more) {
      tryMoment(*inPhase[more % inPhase.size()], kTriesPerMoment + 1 + more / static_cast<int>(inPhase.size()));
    }
  }
  log += "killed " + std::to_string(killed) + " of " + std::to_string(moments.size()) + " moments in " +
         std::to_string(runs) + " runs, " + std::to_string(killedWriting) +
         " while a payload file was partial; empty files left: " + std::to_string(emptyLeft) +
         "; setup programs that never ran after the kill: " + std::to_string(stuckChildren);
  std::cout << log << "\n";
  for (const std::string& phase : phases) {
    EXPECT_GT(killedInPhase[phase], 0) << "no run was ended in the phase \"" << phase << "\"\n" << log;
  }
}

}  // namespace
