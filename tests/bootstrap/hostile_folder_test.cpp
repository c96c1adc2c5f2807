// A machine-wide install is often started elevated from the user's Downloads folder, where any program of
// that user, not elevated, can rename and put things, and whose environment (HKCU\Environment) that user
// sets. Each test here is such a program at work while a run goes on: intruder.exe, a process of its own, so
// that the platform's sharing rules decide what it may do. Whatever it does, the setup program gets only
// the run's own files, or the run ends with a code of its catalogue.
#include <gtest/gtest.h>

#include <string>

#include "intruder.h"
#include "process.h"
#include "scratch.h"
#include "tests/bootstrap/install_support.h"
#include "tests/launch/launch_support.h"

namespace {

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
