// installer-tool pack: what it refuses and leaves, how it replaces an output, and the same bytes from the same
// inputs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/launch/launch_support.h"
#include "tests/tools/tool_test_support.h"

namespace {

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
  // Files of a size without the disk space: sparse, of zeros past what they held.
  auto grow = [](const std::wstring& path, LONGLONG bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    LARGE_INTEGER size;
    size.QuadPart = bytes;
    EXPECT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file)) << GetLastError();
    CloseHandle(file);
  };
  const std::wstring huge = folder / L"huge.7z";
  grow(huge, 0x80000000LL);
  const std::wstring longText(472, L'7');
  const std::wstring patchText(260, L'7');
  // Inputs that pack but can never install: a text file or a DLL as the setup program, a text file or a
  // checkout's Git LFS pointer as the archive, and one file as both.
  const std::wstring text = folder / L"notes.txt";
  CreateFileWithText(text, "Release notes\r\n");
  const std::wstring dll = BinaryDirectory() + L"payloads_none.dll";
  // The stand-in setup program with one field of its file header changed: the machine, the characteristics.
  auto changedProgram = [&](const wchar_t* name, size_t field, uint16_t value) {
    std::vector<char> bytes = FileBytes(SetupProgram());
    const size_t header = static_cast<size_t>(reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data())->e_lfanew) + 4;
    Put16(bytes, header + field, value);
    WriteWholeFile(folder / name, bytes.data(), bytes.size());
    return folder / name;
  };
  const std::wstring arm = changedProgram(L"arm64.exe", offsetof(IMAGE_FILE_HEADER, Machine), IMAGE_FILE_MACHINE_ARM64);
  const std::wstring notExecutable = changedProgram(L"not-executable.exe", offsetof(IMAGE_FILE_HEADER, Characteristics),
                                                    IMAGE_FILE_LARGE_ADDRESS_AWARE);
  // The 7z signature's first two bytes only.
  const std::wstring halfSignature = folder / L"half.7z";
  CreateFileWithText(halfSignature, "7z archive, or not");
  const std::wstring lfsPointer = folder / L"pointer.7z";
  CreateFileWithText(lfsPointer, "version https://git-lfs.github.com/\noid sha256:4d7a2146\nsize 132096694\n");
  // Two inputs, each well below the limit, whose sum is above it: sparse files, and the setup program
  // plain, so that nothing is compressed.
  const std::wstring bigArchive = folder / L"big.7z";
  const std::wstring bigSetup = folder / L"big-setup.exe";
  ASSERT_TRUE(CopyFileW(Archive().c_str(), bigArchive.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(SetupProgram().c_str(), bigSetup.c_str(), FALSE));
  for (const std::wstring& path : {bigArchive, bigSetup}) grow(path, 1100LL << 20);
  // Folders whose paths leave too little room: for the output's name, and for the 11-character name of the
  // file it is made in beside it. The second is longer than CreateDirectoryW takes without \\?\.
  const std::wstring deep = folder / std::wstring(200, L'd') + L"\\";
  ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  const std::wstring deeper = deep + std::wstring(252 - deep.size(), L'e') + L"\\";
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deeper).c_str(), nullptr)) << GetLastError();
  const std::wstring tooLong = deep + std::wstring(60, L'n') + L".exe";
  const std::wstring aFolder = folder / L"a-folder";
  ASSERT_TRUE(CreateDirectoryW(aFolder.c_str(), nullptr));
  // Icon files, each with one fault; goodIcon has none.
  const std::vector<char> good = IconFile({{16, BitmapImage(16)}});
  auto iconFile = [&](const wchar_t* name, const std::vector<char>& bytes) {
    WriteWholeFile(folder / name, bytes.data(), bytes.size());
    return L" --icon=" + Quoted(folder / name);
  };
  const std::wstring goodIcon = iconFile(L"good.ico", good);
  const std::wstring bigIcon = folder / L"big.ico";
  WriteWholeFile(bigIcon, good.data(), good.size());
  grow(bigIcon, 16LL << 20);
  std::vector<char> cursor = good;
  Put16(cursor, 2, 2);
  std::vector<char> noImages = good;
  Put16(noImages, 4, 0);
  std::vector<char> shortDirectory = good;
  Put16(shortDirectory, 4, 2);
  shortDirectory.resize(30);
  std::vector<char> cutImage = good;
  cutImage.resize(good.size() - 1);
  const std::wstring withIcon = folder / L"with-icon.exe";
  ImageWithResource(withIcon, RT_GROUP_ICON, MAKEINTRESOURCEW(7));
  const std::wstring withVersionInfo = folder / L"with-version-info.exe";
  ImageWithResource(withVersionInfo, RT_VERSION, MAKEINTRESOURCEW(1));

  struct Row {
    const char* what;
    std::wstring archive, setup, output, options;
    DWORD exitCode;
    std::wstring says;
  };
  const std::wstring a = Archive(), s = SetupProgram(), o = output;
  const Row rows[] = {
      {"missing archive", folder / L"none.7z", s, o, L"", 1, L"there is no archive " + folder / L"none.7z"},
      {"missing archive, named as given", L"no-such-archive.7z", s, o, L"", 1,
       L"there is no archive no-such-archive.7z\n"},
      {"archive is a folder", aFolder, s, o, L"", 1, L"the archive " + aFolder + L" is a folder, not a file"},
      {"setup program is a folder", a, aFolder, o, L"", 1, L"the setup program " + aFolder + L" is a folder"},
      {"empty archive", empty, s, o, L"", 1, L"archive " + empty + L" is empty"},
      {"empty setup program", a, empty, o, L"", 1, L"setup program " + empty + L" is empty"},
      {"archive past 2 GiB", huge, s, o, L"", 1,
       L"2,147,483,648 bytes; an installer and each of its parts stay below 2,147,418,112"},
      {"missing image", a, s, o, L" --image=" + Quoted(folder / L"none.exe"), 1, L"there is no bootstrapper image"},
      {"image not a program", a, s, o, L" --image=" + Quoted(a), 1, L"is not an x64 Windows program"},
      {"image with a symbol table", a, s, o, L" --image=" + Quoted(s), 1, L"COFF symbol table: strip it first"},
      {"image with a B7 entry", a, s, o, L" --image=" + Quoted(withPacked), 1, L"already carries resources of type B7"},
      {"image with a BN entry", a, s, o, L" --image=" + Quoted(withPlain), 1, L"already carries resources of type BN"},
      {"image with RT_RCDATA 1", a, s, o, L" --image=" + Quoted(withVersion), 1, L"already carries an RT_RCDATA 1"},
      {"output is the archive", archiveCopy, s, archiveCopy, L"", 1, L"is the archive"},
      {"output is the archive, other case", archiveCopy, s, folder / L"BROWSER.7Z", L"", 1, L"is the archive"},
      {"output is a hard link to the archive", archiveCopy, s, archiveLink, L"", 1, L"is the same file as the archive"},
      {"output is the image", a, s, imageCopy, L" --image=" + Quoted(imageCopy), 1, L"is the bootstrapper image"},
      {"setup program is a text file", a, text, o, L"", 1, L"setup program " + text + L" is no Windows program"},
      {"setup program is a DLL", a, dll, o, L"", 1, L"setup program " + dll + L" is a DLL, not a program"},
      {"plain setup program is a DLL", a, dll, o, L" --setup-form=plain", 1, L"is a DLL, not a program"},
      {"archive is a text file", text, s, o, L"", 1, L"archive " + text + L" is no 7z archive"},
      {"setup program for another processor", a, arm, o, L"", 1,
       L"is a program for another processor, not Windows x64"},
      {"setup program not marked executable", a, notExecutable, o, L"", 1, L"is an image marked as not executable"},
      {"archive with the signature's first bytes only", halfSignature, s, o, L"", 1, L"is no 7z archive"},
      {"archive is a Git LFS pointer", lfsPointer, s, o, L"", 1, L"is a Git LFS pointer, not the archive itself"},
      {"archive and setup program one file", archiveCopy, archiveCopy, o, L"", 1, L"are the same file"},
      {"archive and setup program linked", archiveCopy, archiveLink, o, L"", 1, L"are the same file"},
      {"two inputs past 2 GiB together", bigArchive, bigSetup, o, L" --setup-form=plain", 1,
       L"the installer would hold about 2,30"},
      {"output is a folder", a, s, folder.path().substr(0, folder.path().size() - 1), L"", 1, L"is a folder"},
      {"output folder missing", a, s, folder / L"no\\such\\installer.exe", L"", 1,
       L"the folder of the output " + folder / L"no\\such\\installer.exe does not exist"},
      // Outputs that Windows cannot hold, which Wine would make or open all the same.
      {"output named as a device", a, s, folder / L"NUL.exe", L"", 1, L"is named as a device of Windows (NUL.exe)"},
      {"output with a colon", a, s, L"a:b.exe", L"", 1,
       L"the output a:b.exe holds a colon, which Windows takes only after a drive letter"},
      {"output ending in a dot", a, s, folder / L"trailing.", L"", 1, L"ends in a dot, which Windows drops"},
      {"output ending in a space", a, s, folder / L"trailing ", L"", 1, L"ends in a space"},
      {"output past MAX_PATH", a, s, tooLong, L"", 1,
       L"is too long a path for Windows: " + std::to_wstring(tooLong.size()) + L" characters"},
      {"output's folder too long for the file beside it", a, s, deeper + L"a.exe", L"", 1,
       L"lies in too long a folder for Windows: its path leaves no room for the file of 11 characters"},
      {"icon missing", a, s, o, L" --icon=" + Quoted(folder / L"none.ico"), 1,
       L"there is no icon " + folder / L"none.ico"},
      {"icon is a folder", a, s, o, L" --icon=" + Quoted(aFolder), 1, L"the icon " + aFolder + L" is a folder"},
      {"icon not an icon file", a, s, o, L" --icon=" + Quoted(a), 1, L"is not an icon file (no .ico header)"},
      {"icon file of a cursor", a, s, o, iconFile(L"cursor.ico", cursor), 1, L"is a cursor file, not an icon"},
      {"icon without images", a, s, o, iconFile(L"no-images.ico", noImages), 1, L"holds no image"},
      {"icon directory cut short", a, s, o, iconFile(L"short.ico", shortDirectory), 1,
       L"is cut short: its directory of 2 images needs 38 bytes, the file has 30"},
      {"icon image past the end", a, s, o, iconFile(L"cut.ico", cutImage), 1,
       L"is damaged: image 1 of 1 (bytes 22 to 1150) lies outside"},
      {"icon image neither PNG nor bitmap", a, s, o,
       iconFile(L"neither.ico", IconFile({{16, BitmapImage(16)}, {32, std::vector<char>(64, 'z')}})), 1,
       L"image 2 of 2 is neither a PNG nor a bitmap"},
      {"image with an icon", a, s, o, L" --image=" + Quoted(withIcon) + goodIcon, 1, L"already carries an icon"},
      {"image with version information", a, s, o, L" --image=" + Quoted(withVersionInfo) + L" --product-name=Nalvex", 1,
       L"already carries version information"},
      {"file version not numbers", a, s, o, L" --file-version=1.2.x", 1,
       L"--file-version is one to four numbers from 0 to 65535 between dots (1.2.3.4), not \"1.2.x\""},
      {"product version of five parts", a, s, o, L" --product-version=1.2.3.4.5", 1,
       L"--product-version is one to four"},
      {"version part past 65535", a, s, o, L" --file-version=1.65536", 1, L"--file-version is one to four"},
      {"version with an empty part", a, s, o, L" --file-version=1..2", 1, L"--file-version is one to four"},
      {"company on two lines", a, s, o, L" \"--company=Nalvex\nLtd\"", 1,
       L"--company is not one line of text: character 7 is U+000A"},
      {"company with a C1 control character", a, s, o, L" \"--company=Nalvex\u0085Ltd\"", 1,
       L"--company is not one line of text: character 7 is U+0085"},
      {"icon file of 16 MiB", a, s, o, L" --icon=" + Quoted(bigIcon), 1,
       L"the icon " + bigIcon + L" has 16,777,216 bytes; an icon file stays below 16,777,216"},
      {"description too long", a, s, o, L" --description=" + std::wstring(256, L'd'), 1,
       L"--description has 256 characters; version information holds 255"},
      {"version with a line break", a, s, o, L" \"--previous-version=1.2\n3\"", 1,
       L"not one line of text: character 4 is U+000A"},
      {"version with a tab", a, s, o, L" \"--previous-version=1.2\t3\"", 1,
       L"not one line of text: character 4 is U+0009"},
      {"version with a quote", a, s, o, L" \"--previous-version=1.2\\\"3\"", 1, L"holds a quote (character 4)"},
      {"empty version", a, s, o, L" --previous-version=", 1, L"previous-version text is empty"},
      {"version ending in a backslash", a, s, o, L" --previous-version=C:\\dir\\", 1, L"ends in a backslash"},
      {"version past the command line", a, s, o, L" --previous-version=" + longText, 1,
       L"has 472 characters; the setup program's command line holds 471"},
      {"patch version past UninstallString", a, s, o, L" --setup-form=patch --previous-version=" + patchText, 1,
       L"UninstallString, which holds 259"},
      {"unknown option", a, s, o, L" --compress=lzx", 2, L"unknown option --compress=lzx"},
      {"unknown setup form", a, s, o, L" --setup-form=zip", 2, L"--setup-form is cabinet, plain or patch"},
      {"unknown archive type", a, s, o, L" --archive-type=B8", 2, L"--archive-type is B7, BL or BN"},
      {"option given twice", a, s, o, L" --archive-type=BL --archive-type=BN", 2, L"--archive-type is given twice"},
      {"option given twice, once without =", a, s, o, L" --archive-type BL --archive-type=BN", 2,
       L"--archive-type is given twice"},
      {"empty product name", a, s, o, L" --product-name=", 2, L"--product-name needs a value"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    if (!linked && (row.output == archiveLink || row.setup == archiveLink)) continue;
    const bool outputExisted = PathExists(row.output);
    const bool outputFolderExists = PathExists(row.output.substr(0, row.output.find_last_of(L'\\') + 1));
    // A row whose output is not there runs twice: once so, once over an old installer that must survive.
    for (int existing = outputExisted ? 1 : 0; existing < (outputFolderExists ? 2 : 1); ++existing) {
      SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what
                                      << (existing ? ", over an existing file" : ""));
      if (existing && !outputExisted) CreateFileWithText(row.output, "old installer");
      const std::vector<char> before = FileBytes(row.output);
      const std::vector<std::wstring> filesBefore = FolderEntries(folder.path());

      const ToolRun run = Pack(row.archive, row.setup, row.output, row.options);

      EXPECT_EQ(row.exitCode, run.exitCode) << testing::PrintToString(run.output);
      EXPECT_NE(std::wstring::npos, run.output.find(row.says)) << testing::PrintToString(run.output);
      EXPECT_EQ(std::wstring::npos, run.output.find(L"%1")) << "a system message's insert left in";
      EXPECT_EQ(filesBefore, FolderEntries(folder.path())) << "nothing made beside the output";
      if (existing) {
        EXPECT_EQ(before, FileBytes(row.output)) << "the existing file is left as it was";
      } else {
        EXPECT_FALSE(PathExists(row.output));
      }
      if (existing && !outputExisted) DeleteFileW(row.output.c_str());
    }
  }
}

// An existing output is replaced in one step, by a rename over it: a second name (a hard link) of the old
// file keeps the old bytes whole, where a rewrite in place would have changed them. When that rename
// fails, at the very end (a reader holds the output open), the pack fails with the old bytes intact.
// Either way no temporary file is left, beside the output or in the temporary folder (the test's own).
TEST_F(InstallerToolTest, ReplacesAnExistingOutputInOneStepAndLeavesNoTemporaryFile) {
  ScratchDirectory temp;
  ScopedEnvironment tmp{L"TMP", temp.path().c_str()};
  ScopedEnvironment tempVariable{L"TEMP", temp.path().c_str()};
  const std::vector<char> old = {'o', 'l', 'd'};
  const std::wstring oldName = folder / L"old-name.exe";

  CreateFileWithText(output, "old");
  ASSERT_TRUE(CreateHardLinkW(oldName.c_str(), output.c_str(), nullptr)) << GetLastError();
  const ToolRun packed = Pack(Archive(), SetupProgram(), output);
  EXPECT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
  const std::vector<char> now = FileBytes(output);
  EXPECT_TRUE(now.size() > 70001 && now[0] == 'M' && now[1] == 'Z') << "the installer is at the output";
  EXPECT_EQ(old, FileBytes(oldName)) << "the old file was rewritten in place";
  EXPECT_EQ((std::vector<std::wstring>{L"installer.exe", L"old-name.exe"}), FolderEntries(folder.path()));
  EXPECT_TRUE(FolderEntries(temp.path()).empty()) << "nothing left in the temporary folder";
  DeleteFileW(oldName.c_str());
  DeleteFileW(output.c_str());

  CreateFileWithText(output, "old");
  HANDLE reader =
      CreateFileW(output.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader) << GetLastError();
  const ToolRun failed = Pack(Archive(), SetupProgram(), output);
  CloseHandle(reader);
  EXPECT_EQ(1u, failed.exitCode) << testing::PrintToString(failed.output);
  EXPECT_NE(std::wstring::npos, failed.output.find(L"cannot put the installer at"))
      << testing::PrintToString(failed.output);
  EXPECT_EQ(old, FileBytes(output)) << "the old output is left as it was";
  EXPECT_EQ(std::vector<std::wstring>{L"installer.exe"}, FolderEntries(folder.path())) << "nothing beside the output";
  EXPECT_TRUE(FolderEntries(temp.path()).empty()) << "nothing left in the temporary folder";
}

// The DOS date, time and attributes of the cabinet's one file entry.
struct CabinetEntryStamp {
  unsigned date = 0xFFFF;
  unsigned time = 0xFFFF;
  unsigned attributes = 0xFFFF;
};

CabinetEntryStamp FirstEntryStamp(const std::vector<char>& cabinet) {
  const auto byte = [&](size_t at) { return at < cabinet.size() ? static_cast<unsigned char>(cabinet[at]) : 0u; };
  const auto word = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
  const size_t entry = word(16) | static_cast<size_t>(word(18)) << 16;  // coffFiles
  CabinetEntryStamp stamp;
  if (entry + 16 > cabinet.size()) return stamp;
  stamp.date = word(entry + 10);
  stamp.time = word(entry + 12);
  stamp.attributes = word(entry + 14);
  return stamp;
}

// The file date in the fixed part of the image's version resource; none without one.
std::optional<uint64_t> VersionFileDate(const std::wstring& path) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return std::nullopt;
  std::optional<uint64_t> date;
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION);
  const auto* bytes = info == nullptr ? nullptr : static_cast<const BYTE*>(LockResource(LoadResource(module, info)));
  const DWORD size = info == nullptr ? 0 : SizeofResource(module, info);
  // The fixed part follows the root's header and key, 32-bit aligned: found by its signature.
  for (DWORD at = 0; bytes != nullptr && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO fixed;
    CopyMemory(&fixed, bytes + at, sizeof(fixed));
    if (fixed.dwSignature != VS_FFI_SIGNATURE) continue;
    date = static_cast<uint64_t>(fixed.dwFileDateMS) << 32 | fixed.dwFileDateLS;
    break;
  }
  FreeLibrary(module);
  return date;
}

// The same inputs give the same bytes, whatever the files' times and wherever the output goes: nothing
// of the clock enters the cabinet or the resource update. The places a clock could enter are read
// directly: the cabinet entry's date, time and attributes, the version resource's file date, the link
// time stamp and the resource directory's.
TEST_F(InstallerToolTest, PackingTwiceGivesTheSameBytes) {
  const std::wstring setup = folder / L"setup.exe";
  ASSERT_TRUE(CopyFileW(SetupProgram().c_str(), setup.c_str(), FALSE));
  ScratchDirectory otherFolder;
  const std::wstring second = otherFolder / L"other-name.exe";
  const std::wstring icon = folder / L"browser.ico";
  const std::vector<char> iconBytes = IconFile({{16, BitmapImage(16)}, {0, PngImage()}});
  WriteWholeFile(icon, iconBytes.data(), iconBytes.size());
  const std::wstring options = L" --previous-version=7.0.1 --icon=" + Quoted(icon) +
                               L" --product-name=Nalvex --file-version=1.2.3 --copyright=\"\u00A9 Nalvex\"";

  ASSERT_EQ(0u, Pack(Archive(), setup, output, options).exitCode);
  {
    HANDLE file =
        CreateFileW(setup.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    FILETIME later = {0x12345678, 0x01DA0000};  // some day in 2023
    EXPECT_TRUE(SetFileTime(file, &later, &later, &later)) << GetLastError();
    CloseHandle(file);
  }
  ASSERT_EQ(0u, Pack(Archive(), setup, second, options).exitCode);

  const std::vector<char> first = FileBytes(output);
  ASSERT_GT(first.size(), 70001u);
  EXPECT_TRUE(first == FileBytes(second)) << "the two installers differ";
  EXPECT_EQ(0u, ReadHeader(output).timeStamp);
  EXPECT_EQ(0u, ReadHeader(output).resourceTimeStamp);
  bool cabinetSeen = false;
  for (const Resource& resource : PayloadResources(output)) {
    if (resource.type != L"BL") continue;
    cabinetSeen = true;
    const CabinetEntryStamp stamp = FirstEntryStamp(resource.bytes);
    EXPECT_EQ(0x21u, stamp.date) << "1980-01-01";
    EXPECT_EQ(0u, stamp.time) << "00:00:00";
    EXPECT_EQ(0u, stamp.attributes);
  }
  EXPECT_TRUE(cabinetSeen);
  EXPECT_EQ(std::optional<uint64_t>(0), VersionFileDate(output));
}

// An image as GNU ld links it, with a writable .rsrc (the build marks the shipped one read-only): the
// installer made from it has a read-only one all the same.
TEST_F(InstallerToolTest, PackedInstallerHasReadOnlyResourcesFromAnyImage) {
  const std::wstring image = folder / L"writable-resources.exe";
  std::vector<char> bytes = FileBytes(ShippedImage());
  ASSERT_GT(bytes.size(), 4096u);
  IMAGE_NT_HEADERS64* nt = NtHeaders(bytes);
  IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (memcmp(section->Name, ".rsrc", 6) == 0) section->Characteristics |= IMAGE_SCN_MEM_WRITE;
  }
  WriteWholeFile(image, bytes.data(), bytes.size());
  ASSERT_EQ(0xC0000040u, ReadHeader(image).resourceFlags);

  const ToolRun packed = Pack(Archive(), SetupProgram(), output, L" --image=" + Quoted(image));
  ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
  EXPECT_EQ(0x40000040u, ReadHeader(output).resourceFlags);
}

// An image with its base relocations in a last section of their own, after the resources, as the linkers
// leave them (the build folds them into .rdata): the pack moves them behind the payloads, whole.
TEST_F(InstallerToolTest, PackMovesBaseRelocationsThatFollowTheResources) {
  const std::wstring image = folder / L"relocations-last.exe";
  std::vector<char> bytes = FileBytes(ShippedImage());
  ASSERT_GT(bytes.size(), 4096u);
  IMAGE_NT_HEADERS64* nt = NtHeaders(bytes);
  IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const std::vector<char> relocations = ReadHeader(ShippedImage()).relocations;
  ASSERT_FALSE(relocations.empty());
  IMAGE_SECTION_HEADER* last = IMAGE_FIRST_SECTION(nt) + nt->FileHeader.NumberOfSections - 1;
  ASSERT_EQ(0, memcmp(last->Name, ".rsrc", 6));
  IMAGE_SECTION_HEADER added = {};
  memcpy(added.Name, ".reloc", 6);
  added.Misc.VirtualSize = directory.Size;
  added.VirtualAddress = nt->OptionalHeader.SizeOfImage;
  added.SizeOfRawData = 4096;
  added.PointerToRawData = static_cast<DWORD>(bytes.size());
  added.Characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_DISCARDABLE;
  last[1] = added;
  nt->FileHeader.NumberOfSections += 1;
  nt->OptionalHeader.SizeOfImage += 4096;
  nt->OptionalHeader.SizeOfInitializedData += 4096;
  directory.VirtualAddress = added.VirtualAddress;
  bytes.resize(bytes.size() + 4096);
  std::copy(relocations.begin(), relocations.end(), bytes.begin() + added.PointerToRawData);
  WriteWholeFile(image, bytes.data(), bytes.size());
  ASSERT_TRUE(ReadHeader(image).relocations == relocations);

  const ToolRun packed = Pack(Archive(), SetupProgram(), output, L" --image=" + Quoted(image));
  ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
  const ImageHeader header = ReadHeader(output);
  EXPECT_TRUE(header.relocations == relocations) << "the base relocations did not move whole";
  const std::vector<char> installer = FileBytes(output);
  const IMAGE_NT_HEADERS64* packedNt = NtHeaders(installer);
  const IMAGE_SECTION_HEADER* packedLast = IMAGE_FIRST_SECTION(packedNt) + packedNt->FileHeader.NumberOfSections - 1;
  EXPECT_EQ(0, memcmp(packedLast->Name, ".reloc", 6));
  EXPECT_EQ(packedLast->VirtualAddress,
            packedNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress);
  EXPECT_EQ(packedLast->VirtualAddress + packedLast->SizeOfRawData, packedNt->OptionalHeader.SizeOfImage);
  const ToolRun inspected = RunTool(L"inspect " + Quoted(output));
  EXPECT_EQ(0u, inspected.exitCode) << testing::PrintToString(inspected.output);
}

// Into a pipe, a pack says only its result: the payloads and one summary line, no progress, and nothing of
// the clock, so that the same inputs give the same words. With --quiet it says nothing at all.
TEST_F(InstallerToolTest, PackEndsWithOneSummaryLine) {
  const std::wstring arguments = L"pack " + Quoted(Archive()) + L" " + Quoted(SetupProgram()) + L" " + Quoted(output);
  const SeparateRun run = RunToolApart(arguments);
  ASSERT_EQ(0u, run.exitCode) << testing::PrintToString(run.errors);
  EXPECT_EQ(L"", run.errors) << "no progress into a pipe";
  const size_t last = run.output.rfind(L'\n', run.output.size() - 2) + 1;
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExW(output.c_str(), GetFileExInfoStandard, &data));
  std::wstring bytes = std::to_wstring(data.nFileSizeLow);
  for (size_t at = bytes.size(); at > 3; at -= 3) bytes.insert(at - 3, L",");
  EXPECT_EQ(L"packed " + output + L": " + bytes + L" bytes\n", run.output.substr(last));
  EXPECT_EQ(run.output, RunToolApart(arguments).output) << "the same inputs, the same words";

  ASSERT_TRUE(DeleteFileW(output.c_str()));
  const SeparateRun quiet = RunToolApart(arguments + L" --quiet");
  EXPECT_EQ(0u, quiet.exitCode);
  EXPECT_EQ(L"", quiet.output);
  EXPECT_EQ(L"", quiet.errors);
  EXPECT_TRUE(PathExists(output));
}

}  // namespace
