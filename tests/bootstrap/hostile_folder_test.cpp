// A machine-wide install is often started elevated from the user's Downloads folder, where any program of
// that user, not elevated, can rename and put things, and whose environment (HKCU\Environment) that user
// sets. Each test here is such a program at work while a run goes on: intruder.exe, a process of its own, so
// that the platform's sharing rules decide what it may do. Whatever it does, the setup program gets only
// the run's own files, or the run ends with a code of its catalogue.
#include "bootstrap/run_bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "held_file.h"
#include "import_swap.h"
#include "intruder.h"
#include "machine_root.h"
#include "pretended_start.h"
#include "process.h"
#include "scratch.h"
#include "tests/bootstrap/install_support.h"
#include "tests/launch/launch_support.h"
#include "tests/registry/client_state.h"

namespace {

constexpr wchar_t kAppGuid[] = L"{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";

// An image of the build as the product's own image: loaded as a program's image is, from a file of the
// folder, so that its resources lie in a mapping of that file.
struct Layout {
  const char* name;
  const wchar_t* image;
  const wchar_t* archive;  // the archive's name in the work directory
  const wchar_t* archiveData;
  const wchar_t* setupData;  // what setup.exe must hold
};
const Layout kCabinetLayout = {"cabinet", L"payloads_standin_shipped.dll", L"BROWSER.PACKED.7Z", L"archive.bin",
                               L"standin.exe"};
const Layout kPlainLayout = {"plain", L"payloads_standin_plain.dll", L"BROWSER.PLAIN", L"archive.bin", L"standin.exe"};

// Runs the sequence in this process as if the image lay in a scratch folder, with an intruder that acts at
// a chosen moment of the run: the run is held there by a swapped import until the intruder has done.
class HostileRunTest : public testing::Test {
 protected:
  enum class Moment {
    kArchiveCreated,  // right before the archive's file is made: the work directory exists and is empty
    kSetupReopened,   // right after setup.exe is written and closed, before anything opens it again
    kSetupStarted,    // right before setup.exe is started
  };

  static inline std::wstring binaries;  // taken before any swap hides the test binary's own path
  static inline std::wstring folderPath;
  static inline std::optional<Moment> moment;
  static inline std::function<void()> intrude;
  static inline const Layout* layout = nullptr;
  // What the work directory held when setup.exe was started, and whether it was.
  static inline bool started = false;
  static inline std::string archiveAtStart;
  static inline std::string setupAtStart;
  static inline decltype(&::CreateFileW) realCreateFile = nullptr;
  static inline decltype(&::CreateProcessW) realCreateProcess = nullptr;

  static void SetUpTestSuite() { binaries = BinaryDirectory(); }

  static bool EndsWith(const wchar_t* path, const wchar_t* name) {
    const size_t length = wcslen(path);
    const size_t nameLength = wcslen(name);
    return length >= nameLength && _wcsicmp(path + length - nameLength, name) == 0;
  }

  static void IntrudeAt(Moment now) {
    if (moment != now) return;
    moment.reset();
    intrude();
  }

  static HANDLE WINAPI WatchedCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                          DWORD disposition, DWORD flags, HANDLE model) {
    if (path != nullptr && layout != nullptr && EndsWith(path, layout->archive) && disposition == CREATE_NEW) {
      IntrudeAt(Moment::kArchiveCreated);
    }
    if (path != nullptr && EndsWith(path, L"\\setup.exe") && disposition == OPEN_EXISTING &&
        (access & GENERIC_READ) != 0) {
      IntrudeAt(Moment::kSetupReopened);
    }
    return realCreateFile(path, access, share, security, disposition, flags, model);
  }

  static BOOL WINAPI WatchedCreateProcessW(LPCWSTR application, LPWSTR command, LPSECURITY_ATTRIBUTES process,
                                           LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                           LPCWSTR directory, LPSTARTUPINFOW startup,
                                           LPPROCESS_INFORMATION information) {
    // The work directory's setup.exe, not the installed one that the patch route starts first.
    if (application != nullptr && EndsWith(application, L"\\setup.exe") &&
        std::wstring(application).rfind(folderPath, 0) == 0) {
      IntrudeAt(Moment::kSetupReopened);  // where nothing opened it before its start
      IntrudeAt(Moment::kSetupStarted);
      const std::wstring workDir(application, wcslen(application) - wcslen(L"setup.exe"));
      started = true;
      archiveAtStart = FileBytesOrMissing(workDir + layout->archive);
      setupAtStart = FileBytesOrMissing(application);
    }
    return realCreateProcess(application, command, process, thread, inherit, flags, environment, directory, startup,
                             information);
  }

  void SetUp() override {
    folderPath = folder.path();
    realCreateFile = createFileSwap.Original<decltype(&::CreateFileW)>();
    realCreateProcess = createProcessSwap.Original<decltype(&::CreateProcessW)>();
  }
  void TearDown() override {
    moment.reset();
    intrude = nullptr;
    layout = nullptr;
  }

  // The intruder, run to its end; its exit code is 0 or the error of its action.
  static DWORD Intruder(const std::wstring& arguments) {
    const ExactRun run = RunExact(binaries + L"intruder.exe", L"intruder " + arguments);
    EXPECT_TRUE(run.started) << run.startError;
    return run.exitCode;
  }
  static std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }
  static std::string Data(const wchar_t* name) { return FileBytesOrMissing(binaries + L"payload-data\\" + name); }

  // One run of the layout's image, laid in the folder as installer.dll, with the intruder at `when`.
  RunOutcome Run(const Layout& with, std::optional<Moment> when, std::function<void()> act) {
    layout = &with;
    moment = when;
    intrude = std::move(act);
    started = false;
    archiveAtStart.clear();
    setupAtStart.clear();
    ClearClientState();
    CreateClientStateKey(HKEY_CURRENT_USER, kAppGuid);
    StoreValue(HKEY_CURRENT_USER, kAppGuid, L"ap", TextValue(L"stable"));
    if (!installedSetup.empty()) WriteUninstallString(HKEY_CURRENT_USER, kAppGuid, Quoted(installedSetup));
    const std::wstring image = folder / L"installer.dll";
    EXPECT_TRUE(CopyFileW((binaries + with.image).c_str(), image.c_str(), TRUE)) << GetLastError();
    PretendedStart::modulePath = image;
    PretendedStart::commandLine = L"installer.exe --x";
    HMODULE module = LoadLibraryW(image.c_str());
    EXPECT_NE(nullptr, module) << GetLastError();
    const RunOutcome outcome = module != nullptr ? RunBootstrap(module) : MakeOutcome(0xBAD);
    if (module != nullptr) FreeLibrary(module);
    EXPECT_FALSE(moment.has_value()) << "the run never came to the intruder's moment";
    return outcome;
  }

  // The run's work directory while the run goes on: the one "QZ_*.tmp" of the folder.
  static std::wstring WorkDir() {
    const std::vector<std::wstring> found = FindWorkDirectories(folderPath);
    EXPECT_EQ(1u, found.size());
    return found.empty() ? folderPath + L"QZ_?????.tmp\\" : folderPath + found[0] + L"\\";
  }

  ScratchDirectory folder;
  std::wstring installedSetup;  // for the patch route: "UninstallString" names it
  ScratchUserRoot userRoot;
  ScratchMachineRoot machineRoot;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  StandInSetup record;
  PretendedStart start;
  ImportSwap createFileSwap{"KERNEL32.dll", "CreateFileW", reinterpret_cast<const void*>(&WatchedCreateFileW)};
  ImportSwap createProcessSwap{"KERNEL32.dll", "CreateProcessW", reinterpret_cast<const void*>(&WatchedCreateProcessW)};
};

TEST_F(HostileRunTest, ImageFileReplacedBeforeThePayloadsAreWrittenGivesTheSetupProgramTheRunningImagesArchive) {
  // Another installer whose payloads have the same sizes as this one's has equal headers: only the
  // archive's bytes differ. On Windows a running program's file cannot be deleted, but it can be renamed
  // away and another put in its place; under Wine, too.
  for (const Layout* with : {&kCabinetLayout, &kPlainLayout}) {
    SCOPED_TRACE(with->name);
    std::string other = FileBytesOrMissing(binaries + with->image);
    const std::string archive = Data(with->archiveData);
    const size_t at = other.find(archive);
    ASSERT_NE(std::string::npos, at);
    for (size_t i = at; i < at + archive.size(); ++i) other[i] = static_cast<char>(~other[i]);
    const std::wstring image = folder / L"installer.dll";
    const std::wstring otherImage = folder / L"other.dll";
    WriteWholeFile(otherImage, other.data(), other.size(), CREATE_NEW);

    DWORD renamed = 0xBAD;
    DWORD replaced = 0xBAD;
    const RunOutcome outcome = Run(*with, Moment::kArchiveCreated, [&] {
      renamed = Intruder(L"move " + Quoted(image) + L" " + Quoted(image + L".away"));
      replaced = Intruder(L"move " + Quoted(otherImage) + L" " + Quoted(image));
    });

    EXPECT_EQ(0u, renamed) << "the running image's file was renamed away";
    EXPECT_EQ(0u, replaced) << "and another put at its path";
    EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(outcome));
    ASSERT_TRUE(started);
    EXPECT_TRUE(archiveAtStart == archive) << "the setup program was handed another installer's archive";
    EXPECT_TRUE(setupAtStart == Data(with->setupData));
    std::vector<std::wstring> left = FolderEntries(folder.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::wstring>{L"installer.dll", L"installer.dll.away"}), left) << "nothing of the run";
    for (const std::wstring& name : left) DeleteFileW((folder / name).c_str());
  }
}

TEST_F(HostileRunTest, WorkDirectoryCannotBeRenamedAwayAndReplacedWhileTheRunLasts) {
  // Renaming the work directory needs only the right to delete entries of the folder it lies in, which the
  // user has in Downloads; another directory of the intruder's at its path would then take the payloads, and
  // the setup program would run from there.
  DWORD renamed = 0xBAD;
  DWORD madeAnother = 0xBAD;
  const RunOutcome outcome = Run(kCabinetLayout, Moment::kArchiveCreated, [&] {
    const std::wstring workDir = WorkDir();
    const std::wstring path = workDir.substr(0, workDir.size() - 1);
    renamed = Intruder(L"move " + Quoted(path) + L" " + Quoted(path + L".away"));
    madeAnother = Intruder(L"mkdir " + Quoted(path));
  });

  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), renamed) << "the work directory was renamed away";
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), madeAnother);
  EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(outcome));
  ASSERT_TRUE(started);
  EXPECT_TRUE(archiveAtStart == Data(kCabinetLayout.archiveData));
  EXPECT_TRUE(setupAtStart == Data(kCabinetLayout.setupData));
  EXPECT_EQ(std::vector<std::wstring>{L"installer.dll"}, FolderEntries(folder.path())) << "nothing of the run";
}

TEST_F(HostileRunTest, FilePlantedUnderAPayloadsNameIsNeitherWrittenOverNorRemoved) {
  // On a volume without access lists, or where the run is not elevated, another program can put files in
  // the work directory. The run makes every payload as a new file, and removes only what it made.
  const struct {
    const char* shows;
    const Layout* layout;
    const wchar_t* name;
    RunOutcome expected;
  } rows[] = {
      {"the archive", &kCabinetLayout, L"BROWSER.PACKED.7Z", MakeOutcome(112, ERROR_FILE_EXISTS)},
      {"the cabinet", &kCabinetLayout, L"SETUP.EX_", MakeOutcome(116, ERROR_FILE_EXISTS)},
      {"the setup program the cabinet expands to", &kCabinetLayout, L"setup.exe", MakeOutcome(115)},
      {"the plain setup program", &kPlainLayout, L"setup.exe", MakeOutcome(116, ERROR_FILE_EXISTS)},
  };
  const std::wstring intruder = binaries + L"intruder.exe";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shows);
    std::wstring workDir;
    DWORD planted = 0xBAD;
    RunOutcome outcome;
    {
      FirstRemovalPause pause(nullptr);  // the planted file keeps the work directory: no waiting for it
      outcome = Run(*row.layout, Moment::kArchiveCreated, [&] {
        workDir = WorkDir();
        planted = Intruder(L"copy " + Quoted(intruder) + L" " + Quoted(workDir + row.name));
      });
    }

    EXPECT_EQ(0u, planted);
    EXPECT_EQ(PackOutcome(row.expected), PackOutcome(outcome));
    EXPECT_FALSE(started) << "no setup program ran";
    EXPECT_EQ(std::vector<std::wstring>{row.name}, FolderEntries(workDir)) << "only the planted file is left";
    EXPECT_TRUE(FileBytesOrMissing(workDir + row.name) == FileBytesOrMissing(intruder)) << "as it was planted";
    RemoveTree(workDir);
    DeleteFileW((folder / L"installer.dll").c_str());
  }
}

TEST_F(HostileRunTest, SetupProgramChangedBetweenItsCloseAndItsStartIsNeverStarted) {
  // A writer's handle cannot be narrowed to a reader's: between the close of setup.exe and any later open,
  // another program that can write in the work directory (no access lists, or a run that is not elevated)
  // can replace it or write into it. The run holds it from then on, checks that it is the file written,
  // with the bytes written, and refuses it otherwise.
  const std::wstring intruder = binaries + L"intruder.exe";
  const struct {
    const char* shows;
    std::function<DWORD(const std::wstring&)> change;
    DWORD detail;
    std::vector<std::wstring> left;  // what stays in the work directory: the intruder's
  } changes[] = {
      {"renamed away, another program put in its place",
       [&](const std::wstring& setup) {
         const DWORD moved = Intruder(L"move " + Quoted(setup) + L" " + Quoted(setup + L".away"));
         return moved != 0 ? moved : Intruder(L"copy " + Quoted(intruder) + L" " + Quoted(setup));
       },
       ERROR_FILE_INVALID,
       {L"setup.exe", L"setup.exe.away"}},
      {"written over with another program",
       [&](const std::wstring& setup) { return Intruder(L"overwrite " + Quoted(setup) + L" " + Quoted(intruder)); },
       ERROR_CRC,
       {}},
      {"one byte changed",
       [&](const std::wstring& setup) { return Intruder(L"flip " + Quoted(setup)); },
       ERROR_CRC,
       {}},
  };
  const struct {
    const Layout* layout;
    uint32_t exitCode;
  } layouts[] = {{&kCabinetLayout, 115}, {&kPlainLayout, 116}};
  for (const auto& with : layouts) {
    for (const auto& row : changes) {
      SCOPED_TRACE(testing::Message() << with.layout->name << ": " << row.shows);
      std::wstring workDir;
      DWORD changed = 0xBAD;
      RunOutcome outcome;
      {
        FirstRemovalPause pause(nullptr);  // the intruder's files keep the work directory: no waiting for them
        outcome = Run(*with.layout, Moment::kSetupReopened, [&] {
          workDir = WorkDir();
          changed = row.change(workDir + L"setup.exe");
        });
      }

      EXPECT_EQ(0u, changed);
      EXPECT_EQ(PackOutcome(MakeOutcome(with.exitCode, row.detail)), PackOutcome(outcome));
      EXPECT_FALSE(started) << "the changed setup program ran";
      std::vector<std::wstring> left = FolderEntries(workDir);
      std::sort(left.begin(), left.end());
      EXPECT_EQ(row.left, left) << "the file written goes, another is left alone";
      if (!row.left.empty()) RemoveTree(workDir);
      EXPECT_EQ(std::vector<std::wstring>{L"installer.dll"}, FolderEntries(folder.path()));
      DeleteFileW((folder / L"installer.dll").c_str());
    }
  }
}

TEST_F(HostileRunTest, SetupProgramHeldUntilItsStartCannotBeChangedOrRenamed) {
  // From its check to its start, setup.exe is open for reading with reading shared only: another program
  // can neither write it nor rename it. On the patch route the new setup.exe is the installed setup
  // program's, which the run cannot check; it is held from the end of the patch step.
  ScratchDirectory installed;
  installedSetup = installed / L"setup.exe";
  ASSERT_TRUE(CopyFileW((binaries + L"setup_standin.exe").c_str(), installedSetup.c_str(), TRUE)) << GetLastError();
  const Layout patchLayout = {"patch", L"payloads_patch.dll", L"BROWSER.7Z", L"archive.bin", L"standin.exe"};
  ScopedEnvironment patchExit(L"STANDIN_PATCH_EXIT", L"0");
  const std::wstring intruder = binaries + L"intruder.exe";
  for (const Layout* with : {&kCabinetLayout, &kPlainLayout, &patchLayout}) {
    SCOPED_TRACE(with->name);
    DWORD written = 0xBAD;
    DWORD renamed = 0xBAD;
    const RunOutcome outcome = Run(*with, Moment::kSetupStarted, [&] {
      const std::wstring setup = WorkDir() + L"setup.exe";
      written = Intruder(L"overwrite " + Quoted(setup) + L" " + Quoted(intruder));
      renamed = Intruder(L"move " + Quoted(setup) + L" " + Quoted(setup + L".away"));
    });
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), written);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), renamed);
    EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(outcome));
    ASSERT_TRUE(started);
    EXPECT_TRUE(setupAtStart == Data(with->setupData));
    EXPECT_EQ(std::vector<std::wstring>{L"installer.dll"}, FolderEntries(folder.path())) << "nothing of the run";
    DeleteFileW((folder / L"installer.dll").c_str());
  }
}

// The product, with the stand-in setup program in a cabinet, started with arguments: it loads SHELL32 to
// split its command line and cabinet.dll to expand the setup program, each by a full path of its own making.
// The environment names a folder of the intruder's as the Windows folder, with both libraries planted in its
// system32. Wine loads its built-in library for such a name whatever file the path names, unless told to
// prefer the file; it is told so for this program's name alone, as Windows always loads the file named.
class PlantedLibraryTest : public testing::Test {
 protected:
  static constexpr wchar_t kVictim[] = L"planted-library-victim.exe";
  static constexpr wchar_t kProbe[] = L"planted-library-probe.exe";

  void SetUp() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue);  // result not needed: often absent
    ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"bootstrapper-nosym.exe").c_str(), product.c_str(), TRUE))
        << GetLastError();
    AddPayloads(product, {{L"B7", L"BROWSER.PACKED.7Z"}, {L"BL", L"SETUP.EX_"}}, {L"archive.bin", L"standin.cab"});
    ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"intruder.exe").c_str(), probe.c_str(), TRUE)) << GetLastError();
    SetClientStateText(L"ap", L"stable");
    ClearReport();
    ASSERT_TRUE(CreateDirectoryW((windows / L"system32").c_str(), nullptr)) << GetLastError();
    for (const wchar_t* name : {L"shell32.dll", L"cabinet.dll"}) {
      ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"planted_library.dll").c_str(),
                            (windows / L"system32\\" + name).c_str(), TRUE))
          << GetLastError();
      for (const wchar_t* program : {kVictim, kProbe}) {
        WriteUserValue(Overrides(program).c_str(), name == std::wstring(L"shell32.dll") ? L"shell32" : L"cabinet",
                       REG_SZ, L"native,builtin", sizeof(L"native,builtin"));
      }
    }
  }

  static std::wstring Overrides(const wchar_t* program) {
    return std::wstring(L"Software\\Wine\\AppDefaults\\") + program + L"\\DllOverrides";
  }

  UserValueGuard cleanupValue{kUninstallKey, kCleanupValue};
  ClientStateGuard clientState;
  UserValueGuard overrides[4] = {{Overrides(kVictim).c_str(), L"shell32"},
                                 {Overrides(kVictim).c_str(), L"cabinet"},
                                 {Overrides(kProbe).c_str(), L"shell32"},
                                 {Overrides(kProbe).c_str(), L"cabinet"}};
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", nullptr};
  ScratchDirectory folder;
  ScratchDirectory windows;  // the intruder's
  const std::wstring product = folder / kVictim;
  const std::wstring probe = folder / kProbe;
  StandInSetup record;
};

TEST_F(PlantedLibraryTest, WindirAndSystemrootNamingPlantedLibrariesAreNeverLoadedFrom) {
  const std::wstring planted = windows.path().substr(0, windows.path().size() - 1);
  ScopedEnvironment windir(L"WINDIR", planted.c_str());
  ScopedEnvironment systemRoot(L"SYSTEMROOT", planted.c_str());
  // The planted library does run where a program of this setting loads it by its path.
  const ExactRun loaded = RunExact(probe, L"probe load \"" + windows / L"system32\\shell32.dll\"");
  ASSERT_TRUE(loaded.started) << loaded.startError;
  ASSERT_EQ(kPlantedLibraryLoaded, loaded.exitCode) << "Wine did not take the planted file";

  const ExactRun run = RunExact(product, L"\"" + product + L"\" --x");
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(0u, run.exitCode) << std::hex << "0x" << run.exitCode << " (0xbadd11: a planted library ran)";
  EXPECT_EQ(1u, record.Runs().size()) << "the setup program ran";
  EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
}

}  // namespace
