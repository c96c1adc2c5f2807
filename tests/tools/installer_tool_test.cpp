// installer-tool as a release engineer runs it: packing real files into a copy of the shipped bootstrapper,
// inspecting the result and running the installer it made with the stand-in setup program. The runs use
// the prefix's real user registry, so this binary's tests run one at a time and put back what they touch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"
#include "tests/launch/launch_support.h"

namespace {

constexpr wchar_t kClientState[] = L"Software\\Nalvex\\Update\\ClientState\\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";

// Nothing for a file that is not there.
std::vector<char> FileBytes(const std::wstring& path) {
  const std::string bytes = ReadWholeFile(path).value_or("");
  return std::vector<char>(bytes.begin(), bytes.end());
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

struct ToolRun {
  DWORD exitCode = 0xDEAD;
  std::wstring output;  // stdout and stderr together
};

// Runs installer-tool with arguments and collects what it prints (UTF-8 into a pipe).
ToolRun RunTool(const std::wstring& arguments) {
  ToolRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe " << GetLastError();
    return run;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const std::wstring tool = BinaryDirectory() + L"installer-tool.exe";
  std::wstring command = Quoted(tool) + L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    ADD_FAILURE() << "installer-tool did not start: " << GetLastError();
    CloseHandle(readEnd);
    return run;
  }
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, chunk, sizeof(chunk), &got, nullptr) && got != 0) bytes.append(chunk, got);
  CloseHandle(readEnd);
  WaitForSingleObject(process.hProcess, 60000);
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.output.resize(bytes.size());
  run.output.resize(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), run.output.data(),
                                        static_cast<int>(run.output.size())));
  return run;
}

std::wstring Archive() { return BinaryDirectory() + L"payload-data\\archive.bin"; }
std::wstring SetupProgram() { return BinaryDirectory() + L"setup_standin.exe"; }
std::wstring ShippedImage() { return BinaryDirectory() + L"bootstrapper.exe"; }

ToolRun Pack(const std::wstring& archive, const std::wstring& setup, const std::wstring& output,
             const std::wstring& options = L"") {
  return RunTool(L"pack " + Quoted(archive) + L" " + Quoted(setup) + L" " + Quoted(output) + options);
}

// A copy of the shipped image that carries one resource already.
void ImageWithResource(const std::wstring& path, const wchar_t* type, const wchar_t* name) {
  ASSERT_TRUE(CopyFileW(ShippedImage().c_str(), path.c_str(), FALSE)) << GetLastError();
  HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
  ASSERT_NE(nullptr, update) << GetLastError();
  char byte = 'x';
  EXPECT_TRUE(UpdateResourceW(update, type, name, 0, &byte, 1)) << GetLastError();
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();
}

struct Resource {
  std::wstring type;
  std::wstring name;
  std::vector<char> bytes;
};

// Every entry under the payload types, and RT_RCDATA 1, as loaded from the image.
std::vector<Resource> PayloadResources(const std::wstring& path) {
  std::vector<Resource> found;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load " << testing::PrintToString(path) << ": " << GetLastError();
    return found;
  }
  auto add = [&](const wchar_t* type, const wchar_t* name, const std::wstring& typeText, const std::wstring& nameText) {
    HRSRC info = FindResourceW(module, name, type);
    if (info == nullptr) return;
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, info)));
    found.push_back({typeText, nameText, std::vector<char>(data, data + SizeofResource(module, info))});
  };
  for (const wchar_t* type : {L"B7", L"BL", L"BN"}) {
    std::vector<std::wstring> names;
    EnumResourceNamesW(
        module, type,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR user) -> BOOL {
          reinterpret_cast<std::vector<std::wstring>*>(user)->push_back(IS_INTRESOURCE(name) ? L"#" : name);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&names));
    for (const std::wstring& name : names) add(type, name.c_str(), type, name);
  }
  add(RT_RCDATA, MAKEINTRESOURCEW(1), L"RT_RCDATA", L"1");
  FreeLibrary(module);
  return found;
}

struct ImageHeader {
  DWORD fileAlignment = 0;
  WORD dllCharacteristics = 0;
  DWORD timeStamp = 0;
  DWORD symbolTable = 0;
};

ImageHeader ReadHeader(const std::wstring& path) {
  const std::vector<char> bytes = FileBytes(path);
  ImageHeader header;
  if (bytes.size() < 4096) return header;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  header.fileAlignment = nt->OptionalHeader.FileAlignment;
  header.dllCharacteristics = nt->OptionalHeader.DllCharacteristics;
  header.timeStamp = nt->FileHeader.TimeDateStamp;
  header.symbolTable = nt->FileHeader.PointerToSymbolTable;
  return header;
}

std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (lstrcmpW(found.cFileName, L".") != 0 && lstrcmpW(found.cFileName, L"..") != 0) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

class InstallerToolTest : public testing::Test {
 protected:
  ScratchDirectory folder;
  const std::wstring output = folder / L"installer.exe";
};

// Every refusal: a clear reason, exit 1 (2 for a command line the tool does not take), and no output:
// neither a new file, nor a change to one that was there, nor a temporary file beside it.
TEST_F(InstallerToolTest, RefusalsSayWhyAndLeaveNoOutput) {
  const std::wstring empty = folder / L"empty.bin";
  CreateFileWithText(empty, "");
  const std::wstring archiveCopy = folder / L"browser.7z";
  ASSERT_TRUE(CopyFileW(Archive().c_str(), archiveCopy.c_str(), FALSE));
  const std::wstring archiveLink = folder / L"link-to-browser.7z";
  const bool linked = CreateHardLinkW(archiveLink.c_str(), archiveCopy.c_str(), nullptr);
  EXPECT_TRUE(linked) << GetLastError();
  const std::wstring imageCopy = folder / L"image.exe";
  ASSERT_TRUE(CopyFileW(ShippedImage().c_str(), imageCopy.c_str(), FALSE));
  const std::wstring withPacked = folder / L"with-b7.exe";
  ImageWithResource(withPacked, L"B7", L"OTHER");
  const std::wstring withPlain = folder / L"with-bn.exe";
  ImageWithResource(withPlain, L"BN", L"SETUP.EXE");
  const std::wstring withVersion = folder / L"with-version.exe";
  ImageWithResource(withVersion, RT_RCDATA, MAKEINTRESOURCEW(1));
  // 2 GiB without the disk space: a sparse file.
  const std::wstring huge = folder / L"huge.7z";
  {
    HANDLE file = CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    LARGE_INTEGER size;
    size.QuadPart = 0x80000000LL;
    EXPECT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file)) << GetLastError();
    CloseHandle(file);
  }
  const std::wstring longText(472, L'7');
  const std::wstring patchText(260, L'7');

  struct Row {
    const char* what;
    std::wstring archive, setup, output, options;
    DWORD exitCode;
    std::wstring says;
  };
  const std::wstring a = Archive(), s = SetupProgram(), o = output;
  const Row rows[] = {
      {"missing archive", folder / L"none.7z", s, o, L"", 1, L"cannot open the archive"},
      {"empty archive", empty, s, o, L"", 1, L"archive " + empty + L" is empty"},
      {"empty setup program", a, empty, o, L"", 1, L"setup program " + empty + L" is empty"},
      {"archive past 2 GiB", huge, s, o, L"", 1, L"2,147,483,648 bytes; an installer and each of its parts stay below 2,147,418,112"},
      {"missing image", a, s, o, L" --image=" + Quoted(folder / L"none.exe"), 1, L"cannot open the bootstrapper image"},
      {"image not a program", a, s, o, L" --image=" + Quoted(a), 1, L"is not an x64 Windows program"},
      {"image with a symbol table", a, s, o, L" --image=" + Quoted(s), 1, L"COFF symbol table: strip it first"},
      {"image with a B7 entry", a, s, o, L" --image=" + Quoted(withPacked), 1, L"already carries resources of type B7"},
      {"image with a BN entry", a, s, o, L" --image=" + Quoted(withPlain), 1, L"already carries resources of type BN"},
      {"image with RT_RCDATA 1", a, s, o, L" --image=" + Quoted(withVersion), 1, L"already carries an RT_RCDATA 1"},
      {"output is the archive", archiveCopy, s, archiveCopy, L"", 1, L"is the archive"},
      {"output is the archive, other case", archiveCopy, s, folder / L"BROWSER.7Z", L"", 1, L"is the archive"},
      {"output is a hard link to the archive", archiveCopy, s, archiveLink, L"", 1, L"is the same file as the archive"},
      {"output is the image", a, s, imageCopy, L" --image=" + Quoted(imageCopy), 1, L"is the bootstrapper image"},
      {"output is a folder", a, s, folder.path().substr(0, folder.path().size() - 1), L"", 1, L"is a folder"},
      {"output folder missing", a, s, folder / L"no\\such\\installer.exe", L"", 1, L"cannot make a file in"},
      {"version with a line break", a, s, o, L" \"--previous-version=1.2\n3\"", 1, L"not one line of text: character 4 is U+000A"},
      {"version with a tab", a, s, o, L" \"--previous-version=1.2\t3\"", 1, L"not one line of text: character 4 is U+0009"},
      {"version with a quote", a, s, o, L" \"--previous-version=1.2\\\"3\"", 1, L"holds a quote (character 4)"},
      {"empty version", a, s, o, L" --previous-version=", 1, L"previous-version text is empty"},
      {"version past the command line", a, s, o, L" --previous-version=" + longText, 1, L"has 472 characters; the setup program's command line holds 471"},
      {"patch version past UninstallString", a, s, o, L" --setup-form=patch --previous-version=" + patchText, 1, L"UninstallString, which holds 259"},
      {"unknown option", a, s, o, L" --compress=lzx", 2, L"unknown option --compress=lzx"},
      {"unknown setup form", a, s, o, L" --setup-form=zip", 2, L"--setup-form is cabinet, plain or patch"},
      {"unknown archive type", a, s, o, L" --archive-type=B8", 2, L"--archive-type is B7, BL or BN"},
      {"option given twice", a, s, o, L" --archive-type=BL --archive-type=BN", 2, L"--archive-type is given twice"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    if (!linked && row.output == archiveLink) continue;
    const bool outputExisted = PathExists(row.output);
    const bool outputFolderExists = PathExists(row.output.substr(0, row.output.find_last_of(L'\\') + 1));
    // A row whose output is not there runs twice: once so, once over an old installer that must survive.
    for (int existing = outputExisted ? 1 : 0; existing < (outputFolderExists ? 2 : 1); ++existing) {
      SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what << (existing ? ", over an existing file" : ""));
      if (existing && !outputExisted) CreateFileWithText(row.output, "old installer");
      const std::vector<char> before = FileBytes(row.output);
      const std::vector<std::wstring> filesBefore = FilesIn(folder.path());

      const ToolRun run = Pack(row.archive, row.setup, row.output, row.options);

      EXPECT_EQ(row.exitCode, run.exitCode) << testing::PrintToString(run.output);
      EXPECT_NE(std::wstring::npos, run.output.find(row.says)) << testing::PrintToString(run.output);
      EXPECT_EQ(filesBefore, FilesIn(folder.path())) << "nothing made beside the output";
      if (existing) {
        EXPECT_EQ(before, FileBytes(row.output)) << "the existing file is left as it was";
      } else {
        EXPECT_FALSE(PathExists(row.output));
      }
      if (existing && !outputExisted) DeleteFileW(row.output.c_str());
    }
  }
}

// The same inputs give the same bytes, whatever the files' times and wherever the output goes: nothing
// of the clock enters the cabinet or the resource update.
TEST_F(InstallerToolTest, PackingTwiceGivesTheSameBytes) {
  const std::wstring setup = folder / L"setup.exe";
  ASSERT_TRUE(CopyFileW(SetupProgram().c_str(), setup.c_str(), FALSE));
  ScratchDirectory otherFolder;
  const std::wstring second = otherFolder / L"other-name.exe";

  ASSERT_EQ(0u, Pack(Archive(), setup, output, L" --previous-version=7.0.1").exitCode);
  {
    HANDLE file = CreateFileW(setup.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    FILETIME later = {0x12345678, 0x01DA0000};  // some day in 2023
    EXPECT_TRUE(SetFileTime(file, &later, &later, &later)) << GetLastError();
    CloseHandle(file);
  }
  Sleep(1100);  // a clock that entered the output would now differ by a second at least
  ASSERT_EQ(0u, Pack(Archive(), setup, second, L" --previous-version=7.0.1").exitCode);

  const std::vector<char> first = FileBytes(output);
  ASSERT_GT(first.size(), 70001u);
  EXPECT_TRUE(first == FileBytes(second)) << "the two installers differ";
  EXPECT_EQ(0u, ReadHeader(output).timeStamp);
}

// inspect judges with the bootstrapper's own rules: images carrying each arrangement of payloads.
TEST_F(InstallerToolTest, InspectJudgesPayloadsAsTheBootstrapperDoes) {
  struct Row {
    const wchar_t* image;
    DWORD exitCode;
    const wchar_t* says;
  };
  const Row rows[] = {
      {L"payloads_standin_shipped.dll", 0, L"MSZIP, 1 file, the first expanded: setup.exe"},
      {L"payloads_patch.dll", 0, L"patch for the installed setup program"},
      {L"payloads_integer_and_empty.dll", 0, L"BROWSER.SKIPPED                   70,001 bytes  not seen: the bootstrapper's pass"},
      {L"payloads_none.dll", 1, L"no archive"},
      {L"payloads_archive_only.dll", 1, L"no setup payload (a non-empty entry named \"setup...\" under B7, BL or BN): "
                                        L"the bootstrapper ends with 115"},
      {L"payloads_stray_beside_archive.dll", 1, L"B7 \"X-SETUP.EXE\" has a name that begins with neither"},
      {L"payloads_two_archives_two_types.dll", 1, L"BN \"BROWSER.B\" is a second payload of its role: the "
                                                  L"bootstrapper ends with 115"},
      {L"payloads_long_setup_name.dll", 1, L"has a name of 260 characters or more"},
      {L"payloads_bad_cabinet.dll", 1, L"BL \"SETUP.EX_\" is not one whole cabinet"},
      {L"config_odd.dll", 1, L"RT_RCDATA 1 is not a whole, terminated UTF-16 text"},
      {L"payload-data\\archive.bin", 1, L"cannot be loaded as an image"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << testing::PrintToString(std::wstring(rows[i].image)));
    const ToolRun run = RunTool(L"inspect " + Quoted(BinaryDirectory() + rows[i].image));
    EXPECT_EQ(rows[i].exitCode, run.exitCode) << testing::PrintToString(run.output);
    EXPECT_NE(std::wstring::npos, run.output.find(rows[i].says)) << testing::PrintToString(run.output);
    EXPECT_NE(std::wstring::npos, run.output.find(rows[i].exitCode == 0 ? L"rules: satisfied" : L"rules: NOT"));
  }
}

// Runs of the installers made: the real ClientState and cleanup values are kept as they were.
class PackedInstallerTest : public InstallerToolTest {
 protected:
  void SetUp() override {
    // Removal on, and no installed setup program: the patch route ends where its lookup does.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, L"BrowserInstallerCleanup");  // often absent
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kClientState, L"UninstallString");          // often absent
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
  const std::vector<char> version = {'7', 0, '.', 0, '1', 0, 0, 0};
  std::vector<char> longVersion;
  for (wchar_t c : longText + L'\0') longVersion.insert(longVersion.end(), {static_cast<char>(c), 0});
  const std::vector<char> cabinet = {'M', 'S', 'C', 'F'};  // the cabinet's bytes: only its signature here

  struct Row {
    const char* what;
    std::wstring options;
    std::vector<Resource> resources;
    DWORD exitCode;
    std::wstring archiveSwitch;  // what the setup program is given, empty when it never runs
    std::wstring tail;
  };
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
      // No installed setup program to patch: the patch route ends with 110 before any setup program runs.
      {"patch", L" --setup-form=patch", {{L"B7", L"BROWSER.PACKED.7Z", archive}, {L"B7", L"SETUP.PATCH", setup}}, 110,
       L"", L""},
  };
  const ImageHeader shipped = ReadHeader(ShippedImage());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what);
    ScratchDirectory place;
    const std::wstring installer = place / L"installer.exe";
    record.ClearRuns();

    const ToolRun packed = Pack(Archive(), SetupProgram(), installer, row.options);
    ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
    EXPECT_EQ(std::vector<std::wstring>{L"installer.exe"}, FilesIn(place.path())) << "only the installer is left";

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
    EXPECT_TRUE(command.size() >= row.tail.size() && command.compare(command.size() - row.tail.size(), row.tail.size(),
                                                                     row.tail) == 0)
        << testing::PrintToString(command);
    const std::wstring switchName = row.archiveSwitch.substr(2, row.archiveSwitch.size() - 3);
    EXPECT_EQ(std::to_wstring(archive.size()), runs[0].at(L"file " + switchName));
  }
}

}  // namespace
