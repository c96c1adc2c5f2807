// installer-tool as a release engineer runs it: packing real files into a copy of the shipped bootstrapper,
// inspecting the result and running the installer it made with the stand-in setup program. The runs use
// the prefix's real user registry, so this binary's tests run one at a time and put back what they touch.
#include <gtest/gtest.h>

#include <bcrypt.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"
#include "tests/launch/launch_support.h"

namespace {

constexpr wchar_t kClientState[] = L"Software\\Nalvex\\Update\\ClientState\\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
// SetUp opens this path under HKEY_CURRENT_USER, so it names the user's own uninstall entry, not
// the machine's.
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";

// Nothing for a file that is not there.
std::vector<char> FileBytes(const std::wstring& path) {
  // A missing file and an empty one give the same empty vector, so two missing files compare
  // equal. PackingTwiceGivesTheSameBytes therefore asserts the exit codes and a minimum size
  // before it compares contents.
  const std::string bytes = ReadWholeFile(path).value_or("");
  return std::vector<char>(bytes.begin(), bytes.end());
}

// Nothing inside the text is escaped. A text ending in a backslash would swallow the closing
// quote, since the usual argument parsing reads a backslash and a quote as a literal quote. That
// is why the row for a folder as output cuts the trailing backslash off folder.path() before Pack
// quotes it.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

struct ToolRun {
  // Stays 0xDEAD when the tool never started. No test expects that value, so the exit code check
  // fails along with the ADD_FAILURE that names the cause.
  DWORD exitCode = 0xDEAD;
  std::wstring output;  // stdout, and stderr unless it went elsewhere
};

std::wstring FromUtf8(const std::string& bytes) {
  std::wstring text(bytes.size(), L'\0');
  // The conversion returns the number of units written, and the resize drops the rest. For empty
  // input it returns 0, which leaves an empty text. With flags 0, malformed bytes become
  // replacement characters instead of failing the call.
  text.resize(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                                  static_cast<int>(text.size())));
  return text;
}

// Runs installer-tool with arguments and collects what it prints (UTF-8 into a pipe). Standard error goes
// into the same pipe unless a handle is given for it; folder is the working folder (this one when empty).
ToolRun RunTool(const std::wstring& arguments, HANDLE errors = nullptr, const std::wstring& folder = L"") {
  ToolRun run;
  // The child can write to the pipe only through a handle it inherits, so the pipe is created
  // inheritable. This applies to both ends, and the read end is taken out again below.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    // ADD_FAILURE and a return stand in for ASSERT here, because the ASSERT macros return without
    // a value and so cannot be used in a function that returns one.
    ADD_FAILURE() << "CreatePipe " << GetLastError();
    return run;
  }
  // Only the write end is meant for the child. If the child inherited the read end too, the pipe
  // would still have a reader after this process had closed its own handle.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const std::wstring tool = BinaryDirectory() + L"installer-tool.exe";
  // The quoted program path comes first because a program takes the first token of its command
  // line as its own name. The arguments follow as raw text, so the caller decides on the quoting,
  // and rows can pass line breaks or escaped quotes.
  std::wstring command = Quoted(tool) + L" " + arguments;
  StartDetails details;
  details.output = writeEnd;
  details.errors = errors;
  details.folder = folder;
  HANDLE process = StartExact(tool, command, details);
  // This process's copy of the write end has to go before the read loop. While it stayed open,
  // ReadFile would wait for more data after the tool had ended and the test would hang.
  CloseHandle(writeEnd);
  if (process == nullptr) {
    ADD_FAILURE() << "installer-tool did not start: " << GetLastError();
    CloseHandle(readEnd);
    return run;
  }
  // The pipe is drained before the wait for the process. In the other order, a tool that filled
  // the pipe's buffer would block in its write, never exit, and keep the wait going until it timed
  // out.
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, chunk, sizeof(chunk), &got, nullptr) && got != 0) bytes.append(chunk, got);
  CloseHandle(readEnd);
  // The loop ends once the last write handle is closed, so the process is normally about to exit.
  // Were it still running after the 60 seconds, GetExitCodeProcess would give STILL_ACTIVE (259),
  // which no test expects.
  WaitForSingleObject(process, 60000);
  GetExitCodeProcess(process, &run.exitCode);
  CloseHandle(process);
  // Decoding happens once, over all the bytes. A character of several bytes can be split between
  // two 4096-byte chunks and would be damaged if the chunks were decoded one by one.
  run.output = FromUtf8(bytes);
  return run;
}

// What the tool printed on each stream, standard error through a file.
struct SeparateRun {
  DWORD exitCode = 0xDEAD;
  std::wstring output;
  std::wstring errors;
};
// With standard error in a file there is only one pipe to drain. With two pipes read one after the
// other, the tool could block on the second while this process still waited for the end of the
// first.
SeparateRun RunToolApart(const std::wstring& arguments) {
  SeparateRun run;
  // The folder has to outlive the read of stderr.txt below. The texts are copied into run before
  // it goes out of scope.
  ScratchDirectory place;
  const std::wstring errorsPath = place / L"stderr.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE errors = CreateFileW(errorsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (errors == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "stderr file: " << GetLastError();
    return run;
  }
  // Because a handle is given for standard error, both.output holds standard output alone.
  const ToolRun both = RunTool(arguments, errors);
  // The handle has write access, and a later open that does not share writing is refused while it
  // exists. It is therefore closed before the file is read back.
  CloseHandle(errors);
  run.errors = FromUtf8(ReadWholeFile(errorsPath).value_or(""));
  run.exitCode = both.exitCode;
  run.output = both.output;
  return run;
}

// The input is called archive.bin, yet installers made from it carry BROWSER.7Z or
// BROWSER.PACKED.7Z. The entry's name comes from the chosen layout and not from the input file.
std::wstring Archive() { return BinaryDirectory() + L"payload-data\\archive.bin"; }
std::wstring SetupProgram() { return BinaryDirectory() + L"setup_standin.exe"; }
// EachLayoutPacksInspectsAndInstalls compares installers packed without --image against this
// file's header and relocations, so it has to be the image that the tool takes by default.
std::wstring ShippedImage() { return BinaryDirectory() + L"bootstrapper.exe"; }

// The options are appended directly after the closing quote of the output path, so a non-empty
// text must begin with a space, as in " --setup-form=patch". Without the space, the option would
// become part of the output's name.
ToolRun Pack(const std::wstring& archive, const std::wstring& setup, const std::wstring& output,
             const std::wstring& options = L"") {
  return RunTool(L"pack " + Quoted(archive) + L" " + Quoted(setup) + L" " + Quoted(output) + options);
}

// The type and name are borrowed pointers, or integer ids made with MAKEINTRESOURCEW. Whatever a
// string pointer refers to must stay alive and unmoved until AddResources has returned. Only the
// bytes are owned.
struct Added {
  const wchar_t* type;
  const wchar_t* name;
  std::vector<char> bytes;
};

// Adds these resources to the image at path.
void AddResources(const std::wstring& path, const std::vector<Added>& resources) {
  // FALSE keeps the resources that the image already has, so entries can be added to a packed
  // installer without losing its payloads. An ASSERT here ends only this helper; the calling test
  // carries on and fails at its later checks.
  HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
  ASSERT_NE(nullptr, update) << GetLastError();
  for (const Added& resource : resources) {
    // Language 0 is the neutral language. An entry with the same type, name and language would be
    // replaced, not added beside the old one. The cast is needed only because the parameter is not
    // const.
    EXPECT_TRUE(UpdateResourceW(update, resource.type, resource.name, 0, const_cast<char*>(resource.bytes.data()),
                                static_cast<DWORD>(resource.bytes.size())))
        << GetLastError();
  }
  // The changes are only queued until this call, and FALSE makes it write them to the file. The
  // image therefore has to be closed by everyone else at this point.
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();
}

// A copy of the shipped image that carries these resources already.
void ImageWithResources(const std::wstring& path, const std::vector<Added>& resources) {
  ASSERT_TRUE(CopyFileW(ShippedImage().c_str(), path.c_str(), FALSE)) << GetLastError();
  AddResources(path, resources);
}

// The single byte is no real icon group, version block or payload. That is enough for the refusal
// rows, which turn on an entry's presence and not on its content.
void ImageWithResource(const std::wstring& path, const wchar_t* type, const wchar_t* name) {
  ImageWithResources(path, {{type, name, {'x'}}});
}

// The terminator is included, as the expected RT_RCDATA text has one: "7.0" gives (3 + 1) * 2 = 8
// bytes. A test that needs a malformed text changes the returned bytes.
std::vector<char> Utf16Bytes(const std::wstring& text) {
  const char* bytes = reinterpret_cast<const char*>(text.c_str());
  return std::vector<char>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

// Writes the low 16 bits with the low byte first and drops the rest, so 0x1234 becomes 34 12. The
// vector must already reach at + 1, as nothing here makes it grow.
void Put16(std::vector<char>& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<char>(value);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
// Writes the low half first, which gives a little-endian 32-bit value: 1128 (0x468) becomes 68 04
// 00 00. All four bytes must already exist.
void Put32(std::vector<char>& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

// An icon image as .ico files carry it: a 32-bit bitmap of side pixels (header, colours, AND mask), or a
// PNG, of which only the signature matters here.
std::vector<char> BitmapImage(uint32_t side) {
  // The mask has one bit per pixel, with rows padded to 32 bits. For a side of 16 that makes 40 +
  // 1024 + 16 * 4 = 1128 bytes, the size that the JSON test expects; for 32 it makes 40 + 4096 +
  // 128 = 4264.
  std::vector<char> image(40 + side * side * 4 + side * ((side + 31) / 32 * 4), '\x5A');
  Put32(image, 0, 40);
  Put32(image, 4, side);
  Put32(image, 8, side * 2);  // the colours and the mask, one above the other
  Put16(image, 12, 1);
  // The bitmap's own bit count. The tool has to fall back on it when the .ico entry leaves its
  // count at 0, as the 32x32 entry in IconAndVersionInformation does.
  Put16(image, 14, 32);
  // The remaining header fields, compression among them, must not keep the filler byte. Zero there
  // means plain uncompressed pixels and leaves the optional sizes and counts unset.
  for (size_t at = 16; at < 40; ++at) image[at] = 0;
  return image;
}
// The array has twelve bytes, which is the size that IconAndVersionInformation looks for in the
// JSON entry of the 256x256 image.
std::vector<char> PngImage() { return {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n', 'I', 'H', 'D', 'R'}; }

struct IconPart {
  uint8_t width;  // 0 for 256
  std::vector<char> bytes;
  // With 0, IconFile also writes 0 for the planes, which makes an entry that leaves the pixel
  // format to the image itself.
  uint16_t bitCount = 32;
};
// The .ico file of these images: header, directory, images in order.
std::vector<char> IconFile(const std::vector<IconPart>& parts) {
  // The header and the complete directory are reserved first, 6 + 16 * count bytes, and the images
  // are appended behind them. Directory entries can then be filled in place while the file grows.
  std::vector<char> file(6 + 16 * parts.size(), 0);
  // Type 1 marks an icon file. The refusal test sets this field to 2 to make a cursor file.
  Put16(file, 2, 1);
  Put16(file, 4, static_cast<uint32_t>(parts.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t entry = 6 + 16 * i;
    // The width also serves as the height, so the images are square. A side of 256 does not fit in
    // a byte and is stored as 0.
    file[entry] = static_cast<char>(parts[i].width);
    file[entry + 1] = static_cast<char>(parts[i].width);
    Put16(file, entry + 4, parts[i].bitCount == 0 ? 0 : 1);
    Put16(file, entry + 6, parts[i].bitCount);
    Put32(file, entry + 8, static_cast<uint32_t>(parts[i].bytes.size()));
    // The current end of the file is where this image is about to go, so the offset must be taken
    // before the insert. A lone 16x16 image starts at 6 + 16 = 22 and ends at 1150, the range
    // quoted in the refusal of a cut file. With two images the first would start at 38 and the
    // second at 38 + 1128 = 1166.
    Put32(file, entry + 12, static_cast<uint32_t>(file.size()));
    file.insert(file.end(), parts[i].bytes.begin(), parts[i].bytes.end());
  }
  return file;
}

// Unlike Added, this owns its texts and bytes, because the module they were read from is unloaded
// before the result is used.
struct Resource {
  std::wstring type;
  std::wstring name;
  std::vector<char> bytes;
};

// Every entry under the payload types, and RT_RCDATA 1, as loaded from the image.
std::vector<Resource> PayloadResources(const std::wstring& path) {
  // The order is B7, BL, BN, then RT_RCDATA 1, and within a type the order of the enumeration.
  // EachLayoutPacksInspectsAndInstalls compares by position, so its rows list their resources in
  // the same order.
  std::vector<Resource> found;
  // Loading as a data file maps the image without running its code or resolving its imports, so an
  // installer can be read here without being started.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load " << testing::PrintToString(path) << ": " << GetLastError();
    return found;
  }
  // An entry that is not found is passed over in silence. That is what makes RT_RCDATA 1 optional:
  // an installer without a previous version simply gives one resource fewer.
  auto add = [&](const wchar_t* type, const wchar_t* name, const std::wstring& typeText, const std::wstring& nameText) {
    // FindResourceW takes the name before the type, the reverse of this lambda's own parameters.
    HRSRC info = FindResourceW(module, name, type);
    if (info == nullptr) return;
    // The pointer leads into the mapped module and holds only until FreeLibrary, so the bytes are
    // copied into the result straight away.
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, info)));
    found.push_back({typeText, nameText, std::vector<char>(data, data + SizeofResource(module, info))});
  };
  for (const wchar_t* type : {L"B7", L"BL", L"BN"}) {
    std::vector<std::wstring> names;
    // A type that the image lacks makes the call fail and leaves names empty, which is an ordinary
    // case here: the shipped layout has nothing under BN.
    EnumResourceNamesW(
        module, type,
        // NOLINTNEXTLINE(readability-non-const-parameter): the signature is EnumResNameProcW's
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR user) -> BOOL {
          // An integer id is the pointer value itself and must not be read as a string, hence the
          // check before the copy. Real names are copied because they are lent only for the
          // callback. The vector travels through the LONG_PTR, since a lambda with captures does
          // not convert to a callback pointer.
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
  // The base relocations, read from the file where their directory entry says: the packing moves them.
  std::vector<char> relocations;
  // PackingTwiceGivesTheSameBytes expects 0 here. A default of 0 would let an image whose resource
  // directory was never found pass that check.
  DWORD resourceTimeStamp = 0xFFFFFFFF;  // stays so when the image has no resource directory
  DWORD resourceFlags = 0;               // the .rsrc section's characteristics
};

ImageHeader ReadHeader(const std::wstring& path) {
  const std::vector<char> bytes = FileBytes(path);
  ImageHeader header;
  // A missing or very short file leaves the defaults in place, so the reads of the DOS and NT
  // headers below do not start on an empty buffer.
  if (bytes.size() < 4096) return header;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  // The 64-bit layout is assumed. The optional header of a 32-bit image has other offsets, so this
  // reader fits x64 images only.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  header.fileAlignment = nt->OptionalHeader.FileAlignment;
  header.dllCharacteristics = nt->OptionalHeader.DllCharacteristics;
  header.timeStamp = nt->FileHeader.TimeDateStamp;
  header.symbolTable = nt->FileHeader.PointerToSymbolTable;
  const DWORD resources = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress;
  const IMAGE_DATA_DIRECTORY& relocations = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    // Six bytes take in the terminator after ".rsrc", so a longer section name that merely begins
    // that way does not match.
    if (memcmp(section->Name, ".rsrc", 6) == 0) header.resourceFlags = section->Characteristics;
    // The first comparison has to come before the subtraction. The values are unsigned, and an
    // address below the section would wrap to a huge distance.
    if (resources >= section->VirtualAddress && resources - section->VirtualAddress < section->SizeOfRawData) {
      // Turns a virtual address into a file offset. With the section at 0x5000, its data at file
      // offset 0x3A00 and the directory at 0x5010, the result is 0x3A10.
      const size_t at = section->PointerToRawData + (resources - section->VirtualAddress);
      if (at + sizeof(IMAGE_RESOURCE_DIRECTORY) <= bytes.size()) {
        header.resourceTimeStamp = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(bytes.data() + at)->TimeDateStamp;
      }
    }
    // The whole table has to lie in the section, since all of it is copied, while for the resource
    // directory the start is enough. An image without relocations has address 0, which lies below
    // its sections, and the vector stays empty.
    if (relocations.VirtualAddress >= section->VirtualAddress &&
        relocations.VirtualAddress + relocations.Size <= section->VirtualAddress + section->SizeOfRawData) {
      const size_t at = section->PointerToRawData + (relocations.VirtualAddress - section->VirtualAddress);
      if (at + relocations.Size <= bytes.size()) {
        header.relocations.assign(bytes.begin() + at, bytes.begin() + at + relocations.Size);
      }
    }
  }
  return header;
}

// The folder must end in a backslash because the pattern is formed by appending "*". Names come in
// the order in which the system lists them, and the tests compare whole vectors, so that order
// counts.
std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
  // A folder that does not exist gives the same empty list as one with nothing in it.
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (lstrcmpW(found.cFileName, L".") != 0 && lstrcmpW(found.cFileName, L"..") != 0) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// The test framework builds a new fixture for each test, so no test sees another's files. Tests
// can use fixed names in the folder without colliding.
class InstallerToolTest : public testing::Test {
 protected:
  ScratchDirectory folder;
  // Built from folder, so it must stay declared after it: members are initialised in the order of
  // their declaration. It is only a path, and no file exists there until a test or a pack creates
  // one.
  const std::wstring output = folder / L"installer.exe";
};

// Every refusal: a clear reason, exit 1 (2 for a command line the tool does not take), and no output:
// neither a new file, nor a change to one that was there, nor a temporary file beside it.
TEST_F(InstallerToolTest, RefusalsSayWhyAndLeaveNoOutput) {
  const std::wstring empty = folder / L"empty.bin";
  CreateFileWithText(empty, "");
  // A copy, because rows name this file as the output as well. If the tool failed to refuse, it
  // would overwrite the copy and not the input that the other tests share.
  const std::wstring archiveCopy = folder / L"browser.7z";
  ASSERT_TRUE(CopyFileW(Archive().c_str(), archiveCopy.c_str(), FALSE));
  const std::wstring archiveLink = folder / L"link-to-browser.7z";
  // The result is kept so that rows built on the link can be skipped further down. Without the
  // link they would fail for a reason that has nothing to do with the tool.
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
    // 0x80000000 is 2,147,483,648 bytes, 65,536 above the limit of 2,147,418,112 that the expected
    // message quotes.
    size.QuadPart = 0x80000000LL;
    EXPECT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file)) << GetLastError();
    CloseHandle(file);
  }
  // One character more than the 471 that the command line holds; the layout test packs exactly 471
  // with success. The patch text below is likewise one more than its limit of 259.
  const std::wstring longText(472, L'7');
  const std::wstring patchText(260, L'7');
  // Inputs that pack but can never install: a text file or a DLL as the setup program, a text file or a
  // checkout's Git LFS pointer as the archive, and one file as both.
  const std::wstring text = folder / L"notes.txt";
  CreateFileWithText(text, "Release notes\r\n");
  const std::wstring dll = BinaryDirectory() + L"payloads_none.dll";
  const std::wstring lfsPointer = folder / L"pointer.7z";
  CreateFileWithText(lfsPointer, "version https://git-lfs.github.com/\noid sha256:4d7a2146\nsize 132096694\n");
  // Two inputs, each well below the limit, whose sum is above it: sparse files, and the setup program
  // plain, so that nothing is compressed.
  const std::wstring bigArchive = folder / L"big.7z";
  const std::wstring bigSetup = folder / L"big-setup.exe";
  ASSERT_TRUE(CopyFileW(Archive().c_str(), bigArchive.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(SetupProgram().c_str(), bigSetup.c_str(), FALSE));
  // The files are opened without truncation and extended, so they keep their real beginnings and
  // still look like an archive and a program. Only their sizes can then cause the refusal.
  for (const std::wstring& path : {bigArchive, bigSetup}) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    LARGE_INTEGER size;
    // 1100 MiB is 1,153,433,600 bytes, so the two inputs come to 2,306,867,200. The image adds a
    // little more, and the row therefore matches only the leading digits "2,30".
    size.QuadPart = 1100LL << 20;
    EXPECT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file)) << GetLastError();
    CloseHandle(file);
  }
  const std::wstring aFolder = folder / L"a-folder";
  ASSERT_TRUE(CreateDirectoryW(aFolder.c_str(), nullptr));
  // Icon files, each with one fault; goodIcon has none.
  const std::vector<char> good = IconFile({{16, BitmapImage(16)}});
  // Writes the bytes to a named file and returns the matching option with its leading space, ready
  // to stand in a row's options. It runs while the table is being built, so the files exist before
  // the first pack.
  auto iconFile = [&](const wchar_t* name, const std::vector<char>& bytes) {
    WriteWholeFile(folder / name, bytes.data(), bytes.size());
    return L" --icon=" + Quoted(folder / name);
  };
  const std::wstring goodIcon = iconFile(L"good.ico", good);
  std::vector<char> cursor = good;
  Put16(cursor, 2, 2);
  std::vector<char> noImages = good;
  Put16(noImages, 4, 0);
  std::vector<char> shortDirectory = good;
  // The directory now claims two images and so needs 6 + 2 * 16 = 38 bytes, while the file is cut
  // to 30. The expected message names both numbers.
  Put16(shortDirectory, 4, 2);
  shortDirectory.resize(30);
  std::vector<char> cutImage = good;
  // One byte short: the directory says that the image ends at 1150, and the file ends at 1149.
  cutImage.resize(good.size() - 1);
  const std::wstring withIcon = folder / L"with-icon.exe";
  // The group has id 7, while the tool's own icon group is read back under id 1 in
  // IconAndVersionInformation. The refusal must therefore come from the presence of an icon group,
  // not from a clash of ids.
  ImageWithResource(withIcon, RT_GROUP_ICON, MAKEINTRESOURCEW(7));
  const std::wstring withVersionInfo = folder / L"with-version-info.exe";
  ImageWithResource(withVersionInfo, RT_VERSION, MAKEINTRESOURCEW(1));

  // The text in says is a fragment that may stand anywhere in the output, and options goes to Pack
  // unchanged. The text in what is only for the failure trace.
  struct Row {
    const char* what;
    std::wstring archive, setup, output, options;
    DWORD exitCode;
    std::wstring says;
  };
  const std::wstring a = Archive(), s = SetupProgram(), o = output;
  // Exit code 2 belongs to rows whose command line has the wrong form: an unknown option or
  // choice, a repeated option, an empty product name. A well-formed option whose value is not
  // acceptable, such as --file-version=1.2.x, gives 1, as an unusable input file does.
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
      {"archive is a Git LFS pointer", lfsPointer, s, o, L"", 1, L"is a Git LFS pointer, not the archive itself"},
      {"archive and setup program one file", archiveCopy, archiveCopy, o, L"", 1, L"are the same file"},
      {"archive and setup program linked", archiveCopy, archiveLink, o, L"", 1, L"are the same file"},
      {"two inputs past 2 GiB together", bigArchive, bigSetup, o, L" --setup-form=plain", 1,
       L"the installer would hold about 2,30"},
      {"output is a folder", a, s, folder.path().substr(0, folder.path().size() - 1), L"", 1, L"is a folder"},
      {"output folder missing", a, s, folder / L"no\\such\\installer.exe", L"", 1,
       L"the folder of the output " + folder / L"no\\such\\installer.exe does not exist"},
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
    // Without the hard link, these rows would name a file that is not there and test something
    // else. The failed link itself has already been reported above.
    if (!linked && (row.output == archiveLink || row.setup == archiveLink)) continue;
    const bool outputExisted = PathExists(row.output);
    // With the check above, this decides how often the row runs. An absent output in an existing
    // folder runs as 0 and 1, an output that is already there as 1 only, and one whose folder is
    // missing as 0 only, because no old installer could be placed there.
    const bool outputFolderExists = PathExists(row.output.substr(0, row.output.find_last_of(L'\\') + 1));
    // A row whose output is not there runs twice: once so, once over an old installer that must survive.
    for (int existing = outputExisted ? 1 : 0; existing < (outputFolderExists ? 2 : 1); ++existing) {
      SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what
                                      << (existing ? ", over an existing file" : ""));
      // Made only when the output is not one of the row's own files, so that an archive or image
      // serving as the output keeps its real content. It comes before the two snapshots below,
      // which have to include it.
      if (existing && !outputExisted) CreateFileWithText(row.output, "old installer");
      const std::vector<char> before = FileBytes(row.output);
      const std::vector<std::wstring> filesBefore = FilesIn(folder.path());

      const ToolRun run = Pack(row.archive, row.setup, row.output, row.options);

      EXPECT_EQ(row.exitCode, run.exitCode) << testing::PrintToString(run.output);
      EXPECT_NE(std::wstring::npos, run.output.find(row.says)) << testing::PrintToString(run.output);
      // Windows message texts can contain placeholders such as %1 for a file name. Finding one in
      // the output means that a system message was printed without its insert filled in.
      EXPECT_EQ(std::wstring::npos, run.output.find(L"%1")) << "a system message's insert left in";
      EXPECT_EQ(filesBefore, FilesIn(folder.path())) << "nothing made beside the output";
      if (existing) {
        EXPECT_EQ(before, FileBytes(row.output)) << "the existing file is left as it was";
      } else {
        EXPECT_FALSE(PathExists(row.output));
      }
      // Removes only the file made for this pass. Many rows share one output path, and the next of
      // them must find it absent to get its first pass.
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
  // Both variables are set because GetTempPathW looks at TMP first and at TEMP after it. The tool
  // is started from this process and inherits them.
  ScopedEnvironment tmp{L"TMP", temp.path().c_str()};
  ScopedEnvironment tempVariable{L"TEMP", temp.path().c_str()};
  const std::vector<char> old = {'o', 'l', 'd'};
  const std::wstring oldName = folder / L"old-name.exe";

  CreateFileWithText(output, "old");
  // The second name refers to the same file data. A rename over the output leaves that data to the
  // old name, while a rewrite in place would show through both names.
  ASSERT_TRUE(CreateHardLinkW(oldName.c_str(), output.c_str(), nullptr)) << GetLastError();
  const ToolRun packed = Pack(Archive(), SetupProgram(), output);
  EXPECT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
  const std::vector<char> now = FileBytes(output);
  EXPECT_TRUE(now.size() > 70001 && now[0] == 'M' && now[1] == 'Z') << "the installer is at the output";
  EXPECT_EQ(old, FileBytes(oldName)) << "the old file was rewritten in place";
  EXPECT_EQ((std::vector<std::wstring>{L"installer.exe", L"old-name.exe"}), FilesIn(folder.path()));
  EXPECT_TRUE(FilesIn(temp.path()).empty()) << "nothing left in the temporary folder";
  // Both names are removed so that the second half starts with one plain file and an otherwise
  // empty folder, as its listing check expects.
  DeleteFileW(oldName.c_str());
  DeleteFileW(output.c_str());

  CreateFileWithText(output, "old");
  // The handle shares reading and writing but not deletion. Replacing a file by rename needs
  // deletion to be shared, so that last step fails while the handle is open, and the handle is
  // held until the pack has ended.
  HANDLE reader =
      CreateFileW(output.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader) << GetLastError();
  const ToolRun failed = Pack(Archive(), SetupProgram(), output);
  CloseHandle(reader);
  EXPECT_EQ(1u, failed.exitCode) << testing::PrintToString(failed.output);
  EXPECT_NE(std::wstring::npos, failed.output.find(L"cannot put the installer at"))
      << testing::PrintToString(failed.output);
  EXPECT_EQ(old, FileBytes(output)) << "the old output is left as it was";
  EXPECT_EQ(std::vector<std::wstring>{L"installer.exe"}, FilesIn(folder.path())) << "nothing beside the output";
  EXPECT_TRUE(FilesIn(temp.path()).empty()) << "nothing left in the temporary folder";
}

// The DOS date, time and attributes of the cabinet's one file entry.
struct CabinetEntryStamp {
  // The defaults differ from the expected 0x21, 0 and 0, so a cabinet whose entry cannot be
  // reached fails the checks.
  unsigned date = 0xFFFF;
  unsigned time = 0xFFFF;
  unsigned attributes = 0xFFFF;
};

CabinetEntryStamp FirstEntryStamp(const std::vector<char>& cabinet) {
  // A position past the end reads as 0, so a truncated cabinet is never read out of bounds. The
  // cast to unsigned char keeps bytes from 0x80 upwards from being sign-extended when they are
  // joined into a word.
  const auto byte = [&](size_t at) { return at < cabinet.size() ? static_cast<unsigned char>(cabinet[at]) : 0u; };
  const auto word = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
  // The 32-bit offset of the first file entry stands at byte 16 of the header. In a cabinet with a
  // plain 36-byte header and one 8-byte folder record it is 44, which puts the date at 54, the
  // time at 56 and the attributes at 58.
  const size_t entry = word(16) | static_cast<size_t>(word(18)) << 16;  // coffFiles
  CabinetEntryStamp stamp;
  // The fixed part of an entry is 16 bytes long, and its name follows. If that part does not fit,
  // the defaults are returned.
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
  // Stays empty when the image has no version resource or no signature is found in it. The caller
  // compares with an optional holding 0, so a missing block is not mistaken for a zero date.
  std::optional<uint64_t> date;
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION);
  const auto* bytes = info == nullptr ? nullptr : static_cast<const BYTE*>(LockResource(LoadResource(module, info)));
  const DWORD size = info == nullptr ? 0 : SizeofResource(module, info);
  // The fixed part follows the root's header and key, 32-bit aligned: found by its signature.
  for (DWORD at = 0; bytes != nullptr && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO fixed;
    CopyMemory(&fixed, bytes + at, sizeof(fixed));
    // The search moves in steps of four bytes because the fixed part is 32-bit aligned. The length
    // of the key text before it therefore needs no decoding.
    if (fixed.dwSignature != VS_FFI_SIGNATURE) continue;
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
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
  // A copy, because its file times are changed between the two packs.
  const std::wstring setup = folder / L"setup.exe";
  ASSERT_TRUE(CopyFileW(SetupProgram().c_str(), setup.c_str(), FALSE));
  ScratchDirectory otherFolder;
  const std::wstring second = otherFolder / L"other-name.exe";
  const std::wstring icon = folder / L"browser.ico";
  const std::vector<char> iconBytes = IconFile({{16, BitmapImage(16)}, {0, PngImage()}});
  WriteWholeFile(icon, iconBytes.data(), iconBytes.size());
  // The icon and version options make the tool write those resources too, so they are part of the
  // byte comparison. Without them, VersionFileDate would have to rely on the image having a
  // version block of its own.
  const std::wstring options = L" --previous-version=7.0.1 --icon=" + Quoted(icon) +
                               L" --product-name=Nalvex --file-version=1.2.3 --copyright=\"\u00A9 Nalvex\"";

  ASSERT_EQ(0u, Pack(Archive(), setup, output, options).exitCode);
  {
    // Only the right to change attributes is requested, which is enough for SetFileTime. The
    // content stays untouched between the packs.
    HANDLE file =
        CreateFileW(setup.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    FILETIME later = {0x12345678, 0x01DA0000};  // some day in 2023
    EXPECT_TRUE(SetFileTime(file, &later, &later, &later)) << GetLastError();
    CloseHandle(file);
  }
  ASSERT_EQ(0u, Pack(Archive(), setup, second, options).exitCode);

  const std::vector<char> first = FileBytes(output);
  // Checked before the comparison, since two unreadable files would both be empty and count as
  // equal.
  ASSERT_GT(first.size(), 70001u);
  EXPECT_TRUE(first == FileBytes(second)) << "the two installers differ";
  EXPECT_EQ(0u, ReadHeader(output).timeStamp);
  EXPECT_EQ(0u, ReadHeader(output).resourceTimeStamp);
  // Shows that the loop met a cabinet. Without this flag, an installer with nothing under BL would
  // pass with no stamp checked.
  bool cabinetSeen = false;
  for (const Resource& resource : PayloadResources(output)) {
    if (resource.type != L"BL") continue;
    cabinetSeen = true;
    const CabinetEntryStamp stamp = FirstEntryStamp(resource.bytes);
    // A DOS date packs the years since 1980 above bit 9, the month above bit 5 and the day below.
    // 1 January 1980 is therefore 0 | 1 << 5 | 1 = 0x21, the earliest valid date.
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
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    // Sets the write bit 0x80000000 in the copy held in memory. Added to the 0x40000040 of a
    // readable section of initialised data, it gives the 0xC0000040 checked below.
    if (memcmp(section->Name, ".rsrc", 6) == 0) section->Characteristics |= IMAGE_SCN_MEM_WRITE;
  }
  WriteWholeFile(image, bytes.data(), bytes.size());
  // Confirms the starting point. If the section had not been found or changed, a read-only result
  // would say nothing about the tool.
  ASSERT_EQ(0xC0000040u, ReadHeader(image).resourceFlags);

  const ToolRun packed = Pack(Archive(), SetupProgram(), output, L" --image=" + Quoted(image));
  ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
  EXPECT_EQ(0x40000040u, ReadHeader(output).resourceFlags);
}

// inspect judges with the bootstrapper's own rules: images carrying each arrangement of payloads.
TEST_F(InstallerToolTest, InspectJudgesPayloadsAsTheBootstrapperDoes) {
  // Installers that the tool itself no longer packs, made from a packed one: text after the version's
  // terminator, a version too long for the patch route, a payload name that is no plain file name.
  const std::wstring packed = folder / L"packed.exe";
  ASSERT_EQ(0u, Pack(Archive(), SetupProgram(), packed).exitCode);
  const std::wstring trailing = folder / L"trailing.exe";
  ASSERT_TRUE(CopyFileW(packed.c_str(), trailing.c_str(), FALSE));
  std::vector<char> version = Utf16Bytes(L"7.0");
  // Appends a second terminated text, which makes "7.0", a terminator, "x" and a terminator: 8 + 4
  // = 12 bytes. The size is even and the end is terminated, so only the characters after the first
  // terminator are at fault.
  for (char c : Utf16Bytes(L"x")) version.push_back(c);
  AddResources(trailing, {{RT_RCDATA, MAKEINTRESOURCEW(1), version}});
  const std::wstring patch = folder / L"patch.exe";
  ASSERT_EQ(0u, Pack(Archive(), SetupProgram(), patch, L" --setup-form=patch").exitCode);
  // The 260 characters are put in afterwards because pack itself refuses them together with
  // --setup-form=patch, as a row of the refusal test shows.
  AddResources(patch, {{RT_RCDATA, MAKEINTRESOURCEW(1), Utf16Bytes(std::wstring(260, L'7'))}});
  const std::wstring pathName = folder / L"path-name.exe";
  // The name begins with BROWSER, so it is taken for the archive by its beginning. The separators
  // after it are what the verdict has to object to.
  ImageWithResources(pathName, {{L"B7", L"BROWSER\\..\\X.7Z", FileBytes(Archive())},
                                {L"BN", L"SETUP.EXE", FileBytes(SetupProgram())}});

  struct Row {
    std::wstring image;
    DWORD exitCode;
    std::wstring says;
  };
  const std::wstring bin = BinaryDirectory();
  // Some images stand in several rows because one row can look for only one fragment. The spaces
  // inside the fragments are the column padding of the listing, so a change of the layout shows up
  // here.
  const Row rows[] = {
      {bin + L"payloads_standin_shipped.dll", 0, L"MSZIP, 1 file, the first expanded: setup.exe"},
      {bin + L"payloads_patch.dll", 0, L"patch for the installed setup program"},
      {bin + L"payloads_integer_and_empty.dll", 1,
       L"BROWSER.SKIPPED                   70,001 bytes  not seen: the bootstrapper's pass"},
      {bin + L"payloads_integer_and_empty.dll", 1,
       L"BN \"SETUP.PLAIN\" holds a setup program that is no Windows program"},
      {bin + L"payloads_none.dll", 1, L"no archive"},
      {bin + L"payloads_archive_only.dll", 1,
       L"no setup payload (a non-empty entry named \"setup...\" under B7, BL or BN): "
       L"the bootstrapper ends with 115"},
      {bin + L"payloads_stray_beside_archive.dll", 1, L"B7 \"X-SETUP.EXE\" has a name that begins with neither"},
      // After a naming fault the bootstrapper looks no further, in any type.
      {bin + L"payloads_stray_after_archive_type.dll", 1,
       L"SETUP.EX_                         30,427 bytes  not seen: the bootstrapper stopped"},
      {bin + L"payloads_two_archives_one_type.dll", 1,
       L"SETUP.EX_                         30,427 bytes  not seen: the bootstrapper stopped"},
      {bin + L"payloads_two_archives_two_types.dll", 1,
       L"BN \"BROWSER.B\" is a second payload of its role: the "
       L"bootstrapper ends with 115"},
      {bin + L"payloads_long_setup_name.dll", 1, L"has a name of 260 characters or more"},
      {pathName, 1, L"archive with no plain file name (a path separator"},
      {pathName, 1, L"B7 \"BROWSER\\..\\X.7Z\" has a name that is no plain file name"},
      {bin + L"payloads_bad_cabinet.dll", 1, L"BL \"SETUP.EX_\" is not one whole cabinet"},
      {bin + L"payloads_patch_named_setup.dll", 1, L"B7 \"SETUP.EXE\" is named like the setup.exe made from it"},
      {bin + L"payloads_cabinet_named_setup.dll", 1,
       L"BL \"SETUP.EXE.\" is named like the setup.exe made from it (Windows "
       L"ignores letter case and trailing dots and spaces): the bootstrapper "
       L"ends with 115"},
      // The name is taken; what the cabinet holds is the tests' stand-in bytes, no program.
      {bin + L"payloads_cabinet_trailing_dot.dll", 1,
       L"BL \"SETUP.EX_.\" holds a setup program that is no Windows program"},
      {bin + L"config_odd.dll", 1, L"RT_RCDATA 1 is not a whole, terminated UTF-16 text"},
      {trailing, 1, L"RT_RCDATA 1 holds characters after a terminator"},
      {patch, 1,
       L"the previous-version text has 260 characters; a patch's text is looked for in the installed "
       L"setup program's UninstallString, which holds 259"},
      {bin + L"payload-data\\archive.bin", 1, L"payload-data\\archive.bin is not a Windows program"},
      {bin + L"payload-data", 1, L"the installer " + BinaryDirectory() + L"payload-data is a folder, not a file"},
      {bin + L"no-such-installer.exe", 1, L"there is no installer " + BinaryDirectory() + L"no-such-installer.exe"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << testing::PrintToString(rows[i].image));
    const ToolRun run = RunTool(L"inspect " + Quoted(rows[i].image));
    EXPECT_EQ(rows[i].exitCode, run.exitCode) << testing::PrintToString(run.output);
    EXPECT_NE(std::wstring::npos, run.output.find(rows[i].says)) << testing::PrintToString(run.output);
    // The verdict line is checked apart from the row's own fragment, so a row cannot pass on a
    // matching detail under the wrong verdict.
    EXPECT_NE(std::wstring::npos, run.output.find(rows[i].exitCode == 0 ? L"rules: satisfied" : L"rules: NOT"));

    // --json gives the same verdict, and the same exit code of the bootstrapper as the text names.
    const ToolRun json = RunTool(L"inspect --json " + Quoted(rows[i].image));
    EXPECT_EQ(rows[i].exitCode, json.exitCode);
    EXPECT_NE(std::wstring::npos,
              json.output.find(rows[i].exitCode == 0 ? L"\"satisfied\": true," : L"\"satisfied\": false,"));
    // The searched phrase is 27 characters long, and the three after it are the exit code, for
    // example 115. The JSON must then hold "exitCode": 115. When the text names no code, the JSON
    // must hold null.
    const size_t ends = run.output.find(L"the bootstrapper ends with ");
    const std::wstring exitCode = ends == std::wstring::npos ? L"null" : run.output.substr(ends + 27, 3);
    EXPECT_NE(std::wstring::npos, json.output.find(L"\"exitCode\": " + exitCode + L","))
        << testing::PrintToString(json.output);
  }
}

// A version resource's string, as Explorer reads it (US English, UTF-16), or "<none>".
std::wstring VersionString(const std::wstring& path, const wchar_t* key) {
  DWORD ignored = 0;
  std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  void* value = nullptr;
  UINT length = 0;
  // The order matters, as each step relies on the one before it. A file without version
  // information has size 0 and ends at the first test, so no call is made with an empty block.
  if (block.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
      !VerQueryValueW(block.data(), (std::wstring(L"\\StringFileInfo\\040904B0\\") + key).c_str(), &value, &length)) {
    return L"<none>";
  }
  // The value points into block, which dies with this function. Returning it as a wstring copies
  // the text up to its terminator.
  return static_cast<const wchar_t*>(value);
}

// The fixed part's file and product versions, "a.b.c.d a.b.c.d", or "<none>".
std::wstring FixedVersions(const std::wstring& path) {
  DWORD ignored = 0;
  std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  void* value = nullptr;
  UINT length = 0;
  // The root path asks for the fixed part, which exists once for the block and does not depend on
  // a language, unlike the strings that VersionString reads.
  if (block.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
      !VerQueryValueW(block.data(), L"\\", &value, &length)) {
    return L"<none>";
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  // Two versions of four numbers up to 65535 take at most 2 * 23 characters, a space and a
  // terminator: 48 in all, so 64 is enough.
  wchar_t text[64];
  swprintf(text, 64, L"%u.%u.%u.%u %u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
           LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
  return text;
}

// The tool's conventions: help for the tool and each command on stdout with exit 0; --version from the
// tool's own version information; every misuse on stderr with exit 2 and nothing on stdout.
TEST(InstallerToolCommandLine, HelpVersionAndMisuse) {
  struct Row {
    const wchar_t* arguments;
    DWORD exitCode;
    const wchar_t* says;
  };
  // An argument text goes to the tool as it stands, so the empty one runs it with no argument at
  // all. A fragment is looked for on standard output when the row expects 0 and on standard error
  // otherwise.
  const Row rows[] = {
      {L"--help", 0, L"usage: installer-tool pack ARCHIVE SETUP OUTPUT [options]"},
      {L"-h", 0, L"inspect  shows what an installer carries"},
      {L"/?", 0, L"exit codes: 0 done"},
      {L"help inspect", 0, L"usage: installer-tool inspect INSTALLER [--json]"},
      {L"pack --help", 0, L"--product-version=N.N.N.N"},
      {L"pack browser.7z -h", 0, L"--icon=FILE.ico"},
      {L"pack /? browser.7z", 0, L"--setup-form=FORM"},
      {L"inspect --help", 0, L"--json"},
      {L"", 2, L"no command given"},
      {L"unpack browser.7z", 2, L"unknown command \"unpack\""},
      {L"--frobnicate", 2, L"unknown option --frobnicate"},
      {L"pack a.7z setup.exe", 2, L"pack takes three files; 2 given"},
      {L"inspect", 2, L"inspect takes one file; 0 given"},
      // After --, even --help is a file name.
      {L"pack -- a.7z setup.exe out.exe --help", 2, L"pack takes three files; 4 given"},
      {L"pack a.7z setup.exe out.exe --image", 2, L"--image needs a value: --image=FILE or --image FILE"},
      {L"pack a.7z setup.exe out.exe --previous-version --setup-form=plain", 2,
       L"--previous-version needs a value: --previous-version=TEXT or --previous-version TEXT"},
      {L"inspect --json=yes installer.exe", 2, L"--json takes no value"},
      {L"pack a.7z setup.exe out.exe -x", 2, L"unknown option -x (a file whose name begins with - goes after --)"},
      {L"pack a.7z setup.exe out.exe --icon=", 2, L"--icon needs a value"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << testing::PrintToString(std::wstring(rows[i].arguments)));
    const SeparateRun run = RunToolApart(rows[i].arguments);
    EXPECT_EQ(rows[i].exitCode, run.exitCode);
    const std::wstring& said = rows[i].exitCode == 0 ? run.output : run.errors;
    EXPECT_NE(std::wstring::npos, said.find(rows[i].says)) << testing::PrintToString(said);
    // The other stream must be completely empty, so help never leaks into standard error and a
    // complaint never reaches a script that reads standard output.
    EXPECT_EQ(L"", rows[i].exitCode == 0 ? run.errors : run.output);
  }

  const std::wstring tool = BinaryDirectory() + L"installer-tool.exe";
  const std::wstring version = VersionString(tool, L"ProductVersion");
  ASSERT_NE(L"<none>", version) << "the tool carries its version";
  EXPECT_EQ(version, VersionString(tool, L"FileVersion"));
  EXPECT_EQ(version + L".0 " + version + L".0", FixedVersions(tool));
  const SeparateRun shown = RunToolApart(L"--version");
  EXPECT_EQ(0u, shown.exitCode);
  EXPECT_EQ(L"installer-tool " + version + L"\n", shown.output);
}

// --name VALUE packs what --name=VALUE packs, and after -- a file whose name begins with a dash is a file.
TEST_F(InstallerToolTest, OptionValuesTakeEitherFormAndDashDashEndsOptions) {
  const std::wstring dashed = folder / L"-browser.7z";
  ASSERT_TRUE(CopyFileW(Archive().c_str(), dashed.c_str(), FALSE));
  // The second run names its output only as spaced.exe. Its working folder is the scratch folder,
  // so the file is expected at this full path.
  const std::wstring spaced = folder / L"spaced.exe";
  const ToolRun joined =
      Pack(Archive(), SetupProgram(), output, L" --previous-version=7.0.1 --setup-form=plain --product-name=Nalvex");
  ASSERT_EQ(0u, joined.exitCode) << testing::PrintToString(joined.output);
  // The archive named relatively, from its folder: "-browser.7z" would otherwise be read as an option.
  const ToolRun apart = RunTool(
      L"pack --previous-version 7.0.1 --setup-form plain --product-name Nalvex -- "
      L"-browser.7z " +
          Quoted(SetupProgram()) + L" spaced.exe",
      nullptr, folder.path());
  ASSERT_EQ(0u, apart.exitCode) << testing::PrintToString(apart.output);
  // Comparing whole files works because packing is repeatable: equal inputs and options give equal
  // bytes, which PackingTwiceGivesTheSameBytes checks.
  EXPECT_TRUE(FileBytes(output) == FileBytes(spaced)) << "the two forms packed different installers";
  EXPECT_NE(std::wstring::npos, apart.output.find(L"packed spaced.exe: ")) << "named as given";
}

// Into a pipe, a pack says only its result: the payloads and one summary line, no progress.
TEST_F(InstallerToolTest, PackEndsWithOneSummaryLine) {
  const SeparateRun run =
      RunToolApart(L"pack " + Quoted(Archive()) + L" " + Quoted(SetupProgram()) + L" " + Quoted(output));
  ASSERT_EQ(0u, run.exitCode) << testing::PrintToString(run.errors);
  EXPECT_EQ(L"", run.errors) << "no progress into a pipe";
  // The search starts one character before the final newline and so finds the end of the line
  // before the last. For "a\nb\n" it starts at 2, finds 1 and gives 2, the start of "b". With a
  // single line nothing is found, and npos + 1 wraps to 0.
  const size_t last = run.output.rfind(L'\n', run.output.size() - 2) + 1;
  const std::wstring summary = run.output.substr(last);
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExW(output.c_str(), GetFileExInfoStandard, &data));
  // The low half is the whole size, because the tool keeps an installer below 2 GiB.
  std::wstring bytes = std::to_wstring(data.nFileSizeLow);
  // Inserts separators from the right: 1234567 first becomes 1234,567 and then 1,234,567. At
  // position 3 or less the loop stops, so 123456 gets no leading comma.
  for (size_t at = bytes.size(); at > 3; at -= 3) bytes.insert(at - 3, L",");
  const std::wstring expected = L"packed " + output + L": " + bytes + L" bytes in ";
  // Only the beginning and the end of the line are compared, because the seconds between them
  // differ from run to run.
  EXPECT_EQ(expected, summary.substr(0, expected.size())) << testing::PrintToString(summary);
  EXPECT_EQ(L" s\n", summary.substr(summary.size() - 3)) << testing::PrintToString(summary);
}

std::wstring Sha256Of(const std::vector<char>& bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  UCHAR digest[32] = {};
  // These calls return 0 for success, and the chain stops at the first failure. The handles not
  // reached stay null, which the cleanup below tests.
  const bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                    BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                   static_cast<ULONG>(bytes.size()), 0) == 0 &&
                    BCryptFinishHash(hash, digest, sizeof(digest), 0) == 0;
  // The hash object belongs to the algorithm provider, so it is destroyed before the provider is
  // closed.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  EXPECT_TRUE(done) << "BCrypt's SHA-256";
  std::wstring hex;
  for (UCHAR byte : digest) {
    // The high half of the byte comes first and the letters are lower case, as in the tool's JSON:
    // 0xAF gives "af". The 32 bytes make 64 characters.
    hex += L"0123456789abcdef"[byte >> 4];
    hex += L"0123456789abcdef"[byte & 15];
  }
  return hex;
}

// inspect --json's digests against the system's SHA-256, at the lengths where padding goes wrong: one
// byte short of, at and past the 56-byte length field and the 64-byte block, and a payload of many blocks.
TEST_F(InstallerToolTest, InspectJsonDigestsEveryPayload) {
  const std::wstring image = folder / L"sizes.exe";
  std::vector<Added> resources;
  // Added only borrows its name, so the texts need an owner that lives until the image has been
  // written.
  std::vector<std::wstring> names;
  for (size_t size : {1, 55, 56, 57, 63, 64, 65, 119, 120, 70001}) {
    names.push_back(L"BROWSER." + std::to_wstring(size));
    std::vector<char> bytes(size);
    // The start value depends on the size, so the payloads are not prefixes of one another. A
    // digest taken over the wrong entry or the wrong length would not match.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    resources.push_back({L"BN", nullptr, bytes});
  }
  // The pointers are taken only once names has stopped growing. Taken in the loop above, they
  // could be left dangling when the vector moved its strings.
  for (size_t i = 0; i < resources.size(); ++i) resources[i].name = names[i].c_str();
  ImageWithResources(image, resources);

  const ToolRun run = RunTool(L"inspect --json " + Quoted(image));
  EXPECT_EQ(1u, run.exitCode) << "a second archive: the bootstrapper refuses it";
  for (const Added& resource : resources) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(resource.name)));
    // The closing quote and the size are part of the key, so a search for BROWSER.1 does not stop
    // at BROWSER.119 or BROWSER.120.
    const std::wstring entry = L"\"name\": \"" + std::wstring(resource.name) + L"\", \"size\": " +
                               std::to_wstring(resource.bytes.size()) + L", ";
    const size_t at = run.output.find(entry);
    ASSERT_NE(std::wstring::npos, at) << testing::PrintToString(run.output);
    // Searching on from the entry's own position finds the digest that belongs to it. The opening
    // text is 11 characters long, and the 64 after it are the digest.
    const size_t digest = run.output.find(L"\"sha256\": \"", at);
    ASSERT_NE(std::wstring::npos, digest);
    EXPECT_EQ(Sha256Of(resource.bytes), run.output.substr(digest + 11, 64));
  }
}

// Texts from the installer reach the JSON escaped: quotes, backslashes, control characters and an unpaired
// surrogate (which has no UTF-8 form) as escapes, other characters as UTF-8.
TEST_F(InstallerToolTest, InspectJsonEscapesWhatTheInstallerHolds) {
  const std::wstring image = folder / L"odd-texts.exe";
  // The name under BL ends in a lone low surrogate, and the version text holds a lone high one
  // followed by a tab. Both halves that have no UTF-8 form are covered that way.
  ImageWithResources(image, {{L"B7", L"BROWSER\"Q\\Z", {'7', 'z'}},
                             {L"BL", L"SETUP.\u00C9\xDC00", {'x'}},
                             {RT_RCDATA, MAKEINTRESOURCEW(1), Utf16Bytes(L"7\"\\\x01\u00e9\xD800\t")}});
  // RunTool decodes the output from UTF-8, so an accented letter comes back as one character. A
  // lone surrogate can match only as the escape text, since raw bytes for it would be decoded to
  // something else.
  const ToolRun run = RunTool(L"inspect --json " + Quoted(image));
  EXPECT_EQ(1u, run.exitCode);
  for (const wchar_t* says : {L"\"name\": \"BROWSER\\\"Q\\\\Z\"", L"\"name\": \"SETUP.\u00C9\\udc00\"",
                              L"\"previousVersion\": \"7\\\"\\\\\\u0001\u00e9\\ud800\\t\"", L"\"exitCode\": 112,",
                              L"\"satisfied\": false,", L"\"signed\": false\n}\n"}) {
    EXPECT_NE(std::wstring::npos, run.output.find(says))
        << testing::PrintToString(says) << " in " << testing::PrintToString(run.output);
  }
}

// --icon and the version options: the resources as Explorer reads them (the version library; the icon
// group with each image by its id), and inspect shows both, as text and as JSON.
TEST_F(InstallerToolTest, IconAndVersionInformation) {
  // A 32x32 entry that leaves its bit count 0, as many files do: the group takes it from the bitmap.
  const std::vector<IconPart> parts = {{16, BitmapImage(16)}, {32, BitmapImage(32), 0}, {0, PngImage()}};
  const std::wstring icon = folder / L"browser.ico";
  const std::vector<char> iconBytes = IconFile(parts);
  WriteWholeFile(icon, iconBytes.data(), iconBytes.size());
  const ToolRun packed = Pack(Archive(), SetupProgram(), output,
                              L" --icon=" + Quoted(icon) +
                                  L" --product-name=\"Nalvex Browser\" --product-version=120.0.6099.71"
                                  L" --company=\"Nalvex Ltd.\" --description=\"Nalvex Browser installer\""
                                  L" --copyright=\"\u00A9 2026 Nalvex Ltd.\"");
  ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);

  EXPECT_EQ(L"Nalvex Browser", VersionString(output, L"ProductName"));
  EXPECT_EQ(L"120.0.6099.71", VersionString(output, L"ProductVersion"));
  EXPECT_EQ(L"120.0.6099.71", VersionString(output, L"FileVersion")) << "the product version stands in";
  EXPECT_EQ(L"Nalvex Ltd.", VersionString(output, L"CompanyName"));
  EXPECT_EQ(L"Nalvex Browser installer", VersionString(output, L"FileDescription"));
  EXPECT_EQ(L"\u00A9 2026 Nalvex Ltd.", VersionString(output, L"LegalCopyright"));
  EXPECT_EQ(L"120.0.6099.71 120.0.6099.71", FixedVersions(output));

  HMODULE module = LoadLibraryExW(output.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(nullptr, module);
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(nullptr, group);
  const auto* directory = static_cast<const uint8_t*>(LockResource(LoadResource(module, group)));
  // Group entries are 14 bytes long, not the 16 of an .ico file, because a 2-byte id replaces the
  // 4-byte offset. Three images make 6 + 3 * 14 = 48 bytes. A wrong size ends the test here,
  // before the loop reads past the end.
  ASSERT_EQ(6 + 14 * parts.size(), SizeofResource(module, group));
  EXPECT_EQ(parts.size(), static_cast<size_t>(directory[4]));
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "image " << i);
    const uint8_t* entry = directory + 6 + 14 * i;
    EXPECT_EQ(parts[i].width, entry[0]);
    // The second image has a count of 0 in the .ico file, so 32 here shows that the tool read it
    // from the bitmap's header.
    EXPECT_EQ(32u, static_cast<unsigned>(entry[6] | entry[7] << 8)) << "bit count";
    // The id leads from the group entry to its RT_ICON resource. Following it, and not assuming
    // ids 1 to 3, checks the link that Windows itself uses.
    const unsigned id = entry[12] | entry[13] << 8;
    HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
    ASSERT_NE(nullptr, image);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, image)));
    EXPECT_TRUE(std::vector<char>(bytes, bytes + SizeofResource(module, image)) == parts[i].bytes);
  }
  // Unloads the module only after the last look at directory and the image bytes, which point into
  // it.
  FreeLibrary(module);

  const ToolRun text = RunTool(L"inspect " + Quoted(output));
  EXPECT_EQ(0u, text.exitCode);
  for (const wchar_t* says : {L"icon: group #1, 3 images: 16x16 32-bit, 32x32 32-bit, 256x256 32-bit\n",
                              L"version information: file version 120.0.6099.71, product version 120.0.6099.71\n",
                              L"  ProductName      \"Nalvex Browser\"\n", L"signature: none\n"}) {
    EXPECT_NE(std::wstring::npos, text.output.find(says))
        << testing::PrintToString(says) << " in " << testing::PrintToString(text.output);
  }
  const ToolRun json = RunTool(L"inspect --json " + Quoted(output));
  EXPECT_EQ(0u, json.exitCode);
  // The setup program is stored compressed in a cabinet, so the JSON's entrySize has to be
  // compared with the size of the input file and not with that of the resource.
  const std::vector<char> setup = FileBytes(SetupProgram());
  for (const std::wstring& says : std::vector<std::wstring>{
           L"{\"width\": 16, \"height\": 16, \"bitCount\": 32, \"size\": 1128, \"present\": true}",
           L"{\"width\": 256, \"height\": 256, \"bitCount\": 32, \"size\": 12, \"present\": true}]}",
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one object, over four lines
           L"\"versionInfo\": {\"fileVersion\": \"120.0.6099.71\", \"productVersion\": \"120.0.6099.71\", "
           L"\"strings\": {\"CompanyName\": \"Nalvex Ltd.\", \"FileDescription\": \"Nalvex Browser installer\", "
           L"\"FileVersion\": \"120.0.6099.71\", \"LegalCopyright\": \"\u00A9 2026 Nalvex Ltd.\", "
           L"\"ProductName\": \"Nalvex Browser\", \"ProductVersion\": \"120.0.6099.71\"}},",
           L"\"name\": \"BROWSER.PACKED.7Z\", \"size\": " + std::to_wstring(FileBytes(Archive()).size()) +
               L", \"role\": \"archive-packed\", \"sha256\": \"" + Sha256Of(FileBytes(Archive())) +
               L"\", \"cabinet\": null}",
           L"\"role\": \"setup-cabinet\"",
           L"\"cabinet\": {\"method\": \"MSZIP\", \"files\": 1, \"entry\": \"setup.exe\", \"entrySize\": " +
               std::to_wstring(setup.size()) + L"}}",
           L"\"satisfied\": true,\n  \"exitCode\": null,\n  \"problems\": [],", L"\"previousVersion\": null,"}) {
    EXPECT_NE(std::wstring::npos, json.output.find(says))
        << testing::PrintToString(says) << " in " << testing::PrintToString(json.output);
  }
}

// An image that brings its own version information and icon packs without either option, and keeps them.
TEST_F(InstallerToolTest, AnImageKeepsItsOwnIconAndVersionInformation) {
  // The tool's own version block, and an icon group with its one image.
  HMODULE tool = LoadLibraryExW((BinaryDirectory() + L"installer-tool.exe").c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(nullptr, tool);
  HRSRC found = FindResourceW(tool, MAKEINTRESOURCEW(1), RT_VERSION);
  ASSERT_NE(nullptr, found);
  const char* block = static_cast<const char*>(LockResource(LoadResource(tool, found)));
  const std::vector<char> version(block, block + SizeofResource(tool, found));
  FreeLibrary(tool);
  const std::vector<char> icon = IconFile({{16, BitmapImage(16)}});
  // Up to the image's size the group entry and the file entry have the same fields, so the first 6
  // + 12 bytes can be taken as they are. The next two, at 18, are the low half of the offset and
  // are overwritten with the id.
  std::vector<char> group(icon.begin(), icon.begin() + 6 + 14);
  Put16(group, 18, 1);  // the group entry's id takes the place of the file entry's offset
  const std::wstring image = folder / L"branded.exe";
  // The group's id field, the RT_ICON entry and the group itself are all numbered 1. The field and
  // the RT_ICON name must agree, or the group would point at an image that is not there.
  ImageWithResources(image, {{RT_VERSION, MAKEINTRESOURCEW(1), version},
                             {RT_ICON, MAKEINTRESOURCEW(1), BitmapImage(16)},
                             {RT_GROUP_ICON, MAKEINTRESOURCEW(1), group}});

  const ToolRun packed = Pack(Archive(), SetupProgram(), output, L" --image=" + Quoted(image));
  ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
  EXPECT_EQ(VersionString(image, L"ProductVersion"), VersionString(output, L"ProductVersion"));
  const ToolRun inspected = RunTool(L"inspect " + Quoted(output));
  EXPECT_NE(std::wstring::npos, inspected.output.find(L"icon: group #1, 1 image: 16x16 32-bit\n"))
      << testing::PrintToString(inspected.output);
}

// Runs of the installers made: the real ClientState and cleanup values are kept as they were.
class PackedInstallerTest : public InstallerToolTest {
 protected:
  // Runs after the fixture's members have been constructed, so the guards below exist before these
  // two values are deleted. Moving the deletions into an earlier step, such as a base class
  // constructor, would remove the values before the guards could note them.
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
  // The longest text that is accepted; the refusal test shows that 472 characters are turned away.
  const std::wstring longText(471, L'7');
  const std::vector<char> version = Utf16Bytes(L"7.1");
  const std::vector<char> longVersion = Utf16Bytes(longText);
  // Compressed content is not compared byte for byte. A row that lists exactly these four bytes
  // asks the loop below to check only that the resource begins with them.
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
    // How the command line has to end. Matching the end also shows that nothing follows the
    // archive when there is no previous version.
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
    // A new folder for each row, so that the listing after the pack and the search for work
    // directories after the run see only this row's files.
    ScratchDirectory place;
    const std::wstring installer = place / L"installer.exe";
    // Drops what earlier rows recorded. The check for exactly one run, or none in the patch row,
    // would otherwise count those as well.
    record.ClearRuns();

    const ToolRun packed = Pack(Archive(), SetupProgram(), installer, row.options);
    ASSERT_EQ(0u, packed.exitCode) << testing::PrintToString(packed.output);
    EXPECT_EQ(std::vector<std::wstring>{L"installer.exe"}, FilesIn(place.path())) << "only the installer is left";

    const std::vector<Resource> found = PayloadResources(installer);
    // The counts must agree before the loop, which indexes both lists by the same position.
    ASSERT_EQ(row.resources.size(), found.size());
    for (size_t r = 0; r < found.size(); ++r) {
      EXPECT_EQ(row.resources[r].type, found[r].type) << r;
      EXPECT_EQ(row.resources[r].name, found[r].name) << r;
      // A row marks a cabinet by holding just the signature. The resource must be longer than
      // those four bytes and begin with them.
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
    // Guards the comparison after it: two tables that could not be read would both be empty and
    // count as equal.
    EXPECT_FALSE(header.relocations.empty());
    EXPECT_TRUE(shipped.relocations == header.relocations) << "the base relocations did not move whole";

    const ToolRun inspected = RunTool(L"inspect " + Quoted(installer));
    EXPECT_EQ(0u, inspected.exitCode) << testing::PrintToString(inspected.output);

    const ExactRun run = RunExact(installer, Quoted(installer));
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(row.exitCode, run.exitCode);
    const std::vector<StandInRun> runs = record.Runs();
    EXPECT_TRUE(FindWorkDirectories(place.path()).empty()) << "the run removed what it unpacked";
    // The patch row expects no run. There is no command line to examine then, so the checks below
    // are skipped after making sure that nothing was recorded.
    if (row.archiveSwitch.empty()) {
      EXPECT_TRUE(runs.empty());
      continue;
    }
    ASSERT_EQ(1u, runs.size());
    const std::wstring& command = runs[0].at(L"command");
    EXPECT_NE(std::wstring::npos, command.find(L"setup.exe\" " + row.archiveSwitch)) << testing::PrintToString(command);
    // Compares the end of the command line. The length test comes first because the subtraction
    // would wrap around if the command were shorter than the tail.
    EXPECT_TRUE(command.size() >= row.tail.size() &&
                command.compare(command.size() - row.tail.size(), row.tail.size(), row.tail) == 0)
        << testing::PrintToString(command);
    // Drops the two leading dashes and the closing equals sign: "--install-archive=" has 18
    // characters, and the 15 from position 2 are "install-archive".
    const std::wstring switchName = row.archiveSwitch.substr(2, row.archiveSwitch.size() - 3);
    EXPECT_EQ(std::to_wstring(archive.size()), runs[0].at(L"file " + switchName));
  }
}

}  // namespace
