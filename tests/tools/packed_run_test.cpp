// Runs of the installers that installer-tool packs, with the stand-in setup program. The runs use the prefix's
// real user registry, so these tests run one at a time with the others that do and put back what they touch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch.h"
#include "tests/launch/launch_support.h"

#include "tests/tools/tool_test_support.h"

namespace {

constexpr wchar_t kClientState[] = L"Software\\Nalvex\\Update\\ClientState\\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";

// Runs of the installers made: the real ClientState and cleanup values are kept as they were.
class PackedInstallerTest : public InstallerToolTest {
 protected:
  void SetUp() override {
    // Removal on, and no installed setup program: the patch route ends where its lookup does.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, L"BrowserInstallerCleanup");  // often absent
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kClientState, L"UninstallString");           // often absent
  }

  UserValueGuard cleanup{kUninstallKey, L"BrowserInstallerCleanup"};
  UserValueGuard uninstall{kClientState, L"UninstallString"};
  UserValueGuard ap{kClientState, L"ap"};
  UserValueGuard result{kClientState, L"InstallerResult"};
  UserValueGuard error{kClientState, L"InstallerError"};
  UserValueGuard extra{kClientState, L"InstallerExtraCode1"};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", nullptr};
  StandInSetup record;
};

// Each layout: the resources it makes (bytes from the inputs), what inspect says, and what a run of the
// installer hands the setup program.
TEST_F(PackedInstallerTest, EachLayoutPacksInspectsAndInstalls) {
  const std::vector<char> archive = FileBytes(Archive());
  const std::vector<char> setup = FileBytes(SetupProgram());
  const std::wstring longText(471, L'7');
  const std::vector<char> version = Utf16Bytes(L"7.1");
  const std::vector<char> longVersion = Utf16Bytes(longText);
  const std::vector<char> cabinet = {'M', 'S', 'C', 'F'};  // the cabinet's bytes: only its signature here
  const std::wstring icon = folder / L"browser.ico";
  const std::vector<char> iconBytes = IconFile({{32, BitmapImage(32)}});
  WriteWholeFile(icon, iconBytes.data(), iconBytes.size());

  struct Row {
    const char* what;
    std::wstring options;
    std::vector<Resource> resources;
    DWORD exitCode;
    std::wstring archiveSwitch;  // what the setup program is given, empty when it never runs
    std::wstring tail;
  };
  // clang-format off
  const Row rows[] = {
      {"shipped layout", L"", {{L"B7", L"BROWSER.PACKED.7Z", archive}, {L"BL", L"SETUP.EX_", cabinet}}, 0,
       L"--install-archive=", L"BROWSER.PACKED.7Z\""},
      {"plain setup program", L" --setup-form=plain", {{L"B7", L"BROWSER.PACKED.7Z", archive}, {L"BN", L"SETUP.EXE", setup}},
       0, L"--install-archive=", L"BROWSER.PACKED.7Z\""},
      {"archive under BL", L" --archive-type=BL", {{L"BL", L"BROWSER.7Z", archive}, {L"BL", L"SETUP.EX_", cabinet}}, 0,
       L"--uncompressed-archive=", L"BROWSER.7Z\""},
      {"both under BN", L" --archive-type=BN --setup-form=plain",
       {{L"BN", L"BROWSER.7Z", archive}, {L"BN", L"SETUP.EXE", setup}}, 0, L"--uncompressed-archive=", L"BROWSER.7Z\""},
      {"previous version", L" --previous-version=7.1",
       {{L"B7", L"BROWSER.PACKED.7Z", archive}, {L"BL", L"SETUP.EX_", cabinet}, {L"RT_RCDATA", L"1", version}}, 0,
       L"--install-archive=", L"BROWSER.PACKED.7Z\" --previous-version=\"7.1\""},
      {"longest previous version", L" --previous-version=" + longText,
       {{L"B7", L"BROWSER.PACKED.7Z", archive}, {L"BL", L"SETUP.EX_", cabinet}, {L"RT_RCDATA", L"1", longVersion}}, 0,
       L"--install-archive=", L" --previous-version=\"" + longText + L"\""},
      // What Explorer shows changes nothing of what the bootstrapper does.
      {"icon and version information", L" --icon=" + Quoted(icon) + L" --product-name=Nalvex --file-version=1.2.3.4",
       {{L"B7", L"BROWSER.PACKED.7Z", archive}, {L"BL", L"SETUP.EX_", cabinet}}, 0, L"--install-archive=",
       L"BROWSER.PACKED.7Z\""},
      // No installed setup program to patch: the patch route ends with 110 before any setup program runs.
      {"patch", L" --setup-form=patch", {{L"B7", L"BROWSER.PACKED.7Z", archive}, {L"B7", L"SETUP.PATCH", setup}}, 110,
       L"", L""},
  };
  // clang-format on
  const ImageHeader shipped = ReadHeader(ShippedImage());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what);
    ScratchDirectory place;
    const std::wstring installer = place / L"installer.exe";
    record.ClearRuns();

    const ToolRun packed = Pack(Archive(), SetupProgram(), installer, row.options);
    ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
    EXPECT_EQ(std::vector<std::wstring>{L"installer.exe"}, FolderEntries(place.path())) << "only the installer is left";

    const std::vector<Resource> found = PayloadResources(installer);
    ASSERT_EQ(row.resources.size(), found.size());
    for (size_t r = 0; r < found.size(); ++r) {
      EXPECT_EQ(row.resources[r].type, found[r].type) << r;
      EXPECT_EQ(row.resources[r].name, found[r].name) << r;
      if (row.resources[r].bytes == cabinet) {
        EXPECT_TRUE(found[r].bytes.size() > 4 && std::equal(cabinet.begin(), cabinet.end(), found[r].bytes.begin()));
      } else {
        EXPECT_TRUE(row.resources[r].bytes == found[r].bytes) << r << ": bytes differ from the input";
      }
    }
    const ImageHeader header = ReadHeader(installer);
    EXPECT_EQ(shipped.fileAlignment, header.fileAlignment);
    EXPECT_EQ(shipped.dllCharacteristics, header.dllCharacteristics);
    EXPECT_EQ(0u, header.symbolTable);
    // Initialised data, read-only: the resource update would have kept the linker's writable mark.
    EXPECT_EQ(0x40000040u, header.resourceFlags);
    EXPECT_FALSE(header.relocations.empty());
    EXPECT_TRUE(shipped.relocations == header.relocations) << "the base relocations did not move whole";
    EXPECT_EQ(shipped.sectionFlags, header.sectionFlags);
    EXPECT_EQ(shipped.keptDirectories, header.keptDirectories)
        << "the imports, unwind table, debug directory or load configuration moved";

    const ToolRun inspected = RunTool(L"inspect " + Quoted(installer));
    EXPECT_EQ(0u, inspected.exitCode) << testing::PrintToString(inspected.output);

    const ExactRun run = RunExact(installer, Quoted(installer));
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(row.exitCode, run.exitCode);
    const std::vector<StandInRun> runs = record.Runs();
    EXPECT_TRUE(FindWorkDirectories(place.path()).empty()) << "the run removed what it unpacked";
    if (row.archiveSwitch.empty()) {
      EXPECT_TRUE(runs.empty());
      continue;
    }
    ASSERT_EQ(1u, runs.size());
    const std::wstring& command = runs[0].at(L"command");
    EXPECT_NE(std::wstring::npos, command.find(L"setup.exe\" " + row.archiveSwitch)) << testing::PrintToString(command);
    EXPECT_TRUE(command.size() >= row.tail.size() &&
                command.compare(command.size() - row.tail.size(), row.tail.size(), row.tail) == 0)
        << testing::PrintToString(command);
    const std::wstring switchName = row.archiveSwitch.substr(2, row.archiveSwitch.size() - 3);
    EXPECT_EQ(std::to_wstring(archive.size()), runs[0].at(L"file " + switchName));
  }
}

}  // namespace
