/*
 * Starts installer-tool as a child process and hands back its exit code and decoded text, builds
 * the inputs such runs need, and reads a finished image back for comparison. Pack ends in RunTool,
 * which owns the pipe; RunToolApart gets there through RunToolInto, which starts the tool itself
 * when the caller supplies an output handle. PayloadResources and the version readers ask Windows
 * for what an image holds, while ReadHeader walks the PE structures in the raw bytes. A helper
 * that records a gtest failure still returns to its test, with a default or partial result where
 * it has one.
 */
#include "tests/tools/tool_test_support.h"

#include <bcrypt.h>

#include <cstring>

#include "process.h"

std::vector<char> FileBytes(const std::wstring& path) {
  const std::string bytes = ReadWholeFile(path).value_or("");
  return std::vector<char>(bytes.begin(), bytes.end());
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring FromUtf8(const std::string& bytes) {
  // UTF-16 never needs more units than UTF-8 has bytes, so this size is enough: two bytes give one
  // unit, four bytes give a surrogate pair. The resize then cuts the text to the count written,
  // which is 0 for empty input.
  std::wstring text(bytes.size(), L'\0');
  text.resize(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                                  static_cast<int>(text.size())));
  return text;
}

ToolRun RunTool(const std::wstring& arguments, HANDLE errors, const std::wstring& folder) {
  ToolRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe " << GetLastError();
    return run;
  }
  // The pipe was made with both ends inheritable; the child needs the write end alone, so the read
  // end is taken back before it starts.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const std::wstring tool = BinaryDirectory() + L"installer-tool.exe";
  std::wstring command = Quoted(tool) + L" " + arguments;
  StartDetails details;
  details.output = writeEnd;
  details.errors = errors;
  details.folder = folder;
  HANDLE process = StartExact(tool, command, details);
  // The child has its own copy by now. With this one left open, ReadFile below would never see the
  // end of the pipe and the loop would not finish.
  CloseHandle(writeEnd);
  if (process == nullptr) {
    ADD_FAILURE() << "installer-tool did not start: " << GetLastError();
    CloseHandle(readEnd);
    return run;
  }
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, chunk, sizeof(chunk), &got, nullptr) && got != 0) bytes.append(chunk, got);
  CloseHandle(readEnd);
  // The pipe is drained before this wait, because a tool that fills the pipe's buffer blocks in
  // its write and would never exit if nobody were reading.
  WaitForSingleObject(process, 60000);
  GetExitCodeProcess(process, &run.exitCode);
  CloseHandle(process);
  // Decoded in one go after the last chunk: a multi-byte character can straddle two 4096-byte
  // reads and would be broken if each were converted alone.
  run.output = FromUtf8(bytes);
  return run;
}

SeparateRun RunToolInto(const std::wstring& arguments, HANDLE output) {
  SeparateRun run;
  ScratchDirectory place;
  const std::wstring errorsPath = place / L"stderr.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // The handle has to be inheritable to serve as the child's standard error. A file needs no
  // reader while the tool runs, unlike a second pipe.
  HANDLE errors = CreateFileW(errorsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (errors == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "stderr file: " << GetLastError();
    return run;
  }
  // Without a caller's handle RunTool does the work and its pipe then carries standard output
  // alone. With one, run.output stays empty.
  if (output == nullptr) {
    const ToolRun both = RunTool(arguments, errors);
    run.exitCode = both.exitCode;
    run.output = both.output;
  } else {
    const std::wstring tool = BinaryDirectory() + L"installer-tool.exe";
    StartDetails details;
    details.output = output;
    details.errors = errors;
    HANDLE process = StartExact(tool, Quoted(tool) + L" " + arguments, details);
    if (process == nullptr) {
      ADD_FAILURE() << "installer-tool did not start: " << GetLastError();
    } else {
      WaitForSingleObject(process, 60000);
      GetExitCodeProcess(process, &run.exitCode);
      CloseHandle(process);
    }
  }
  // Closed before the file is read back, so that a reader which does not share write access can
  // open it.
  CloseHandle(errors);
  run.errors = FromUtf8(ReadWholeFile(errorsPath).value_or(""));
  return run;
}

SeparateRun RunToolApart(const std::wstring& arguments) { return RunToolInto(arguments, nullptr); }

std::wstring Archive() { return BinaryDirectory() + L"payload-data\\archive.bin"; }

std::wstring SetupProgram() { return BinaryDirectory() + L"setup_standin.exe"; }

std::wstring ShippedImage() { return BinaryDirectory() + L"bootstrapper.exe"; }

ToolRun Pack(const std::wstring& archive, const std::wstring& setup, const std::wstring& output,
             const std::wstring& options) {
  return RunTool(L"pack " + Quoted(archive) + L" " + Quoted(setup) + L" " + Quoted(output) + options);
}

void AddResources(const std::wstring& path, const std::vector<Added>& resources) {
  HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
  // A failed ASSERT leaves only this function, not the test that called it; the same holds in
  // ImageWithResources.
  ASSERT_NE(nullptr, update) << GetLastError();
  for (const Added& resource : resources) {
    EXPECT_TRUE(UpdateResourceW(update, resource.type, resource.name, 0, const_cast<char*>(resource.bytes.data()),
                                static_cast<DWORD>(resource.bytes.size())))
        << GetLastError();
  }
  // UpdateResourceW only queues the changes. This call writes them to the file; FALSE means they
  // are not discarded.
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();
}

void ImageWithResources(const std::wstring& path, const std::vector<Added>& resources) {
  ASSERT_TRUE(CopyFileW(ShippedImage().c_str(), path.c_str(), FALSE)) << GetLastError();
  AddResources(path, resources);
}

void ImageWithResource(const std::wstring& path, const wchar_t* type, const wchar_t* name) {
  ImageWithResources(path, {{type, name, {'x'}}});
}

std::vector<char> Utf16Bytes(const std::wstring& text) {
  // c_str() guarantees a terminator after the last character, which the + 1 below takes along:
  // L"7.1" gives 8 bytes.
  const char* bytes = reinterpret_cast<const char*>(text.c_str());
  return std::vector<char>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

void Put16(std::vector<char>& bytes, size_t at, uint32_t value) {
  // The vector must already reach at + 1, since nothing grows here. Bits above the low 16 are
  // dropped.
  bytes[at] = static_cast<char>(value);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void Put32(std::vector<char>& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

std::vector<char> BitmapImage(uint32_t side) {
  // Header, 4 bytes a pixel, then a 1-bit mask whose rows are padded to 4 bytes. A side of 32
  // gives 40 + 4096 + 32 * 4 = 4264 bytes; a side of 48 needs 8 bytes for each mask row.
  std::vector<char> image(40 + side * side * 4 + side * ((side + 31) / 32 * 4), '\x5A');
  Put32(image, 0, 40);
  Put32(image, 4, side);
  Put32(image, 8, side * 2);  // the colours and the mask, one above the other
  Put16(image, 12, 1);
  Put16(image, 14, 32);
  // The filler byte went over the header too, so its remaining fields are cleared; a compression
  // field of 0 means uncompressed.
  for (size_t at = 16; at < 40; ++at) image[at] = 0;
  return image;
}

std::vector<char> PngImage() { return {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n', 'I', 'H', 'D', 'R'}; }

std::vector<char> IconFile(const std::vector<IconPart>& parts) {
  // The header and the whole directory are reserved first, so images can be appended while their
  // entries are filled in by position.
  std::vector<char> file(6 + 16 * parts.size(), 0);
  Put16(file, 2, 1);
  Put16(file, 4, static_cast<uint32_t>(parts.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t entry = 6 + 16 * i;
    file[entry] = static_cast<char>(parts[i].width);
    file[entry + 1] = static_cast<char>(parts[i].width);
    // A bit count of 0 also leaves the planes field at 0, so such an entry states neither.
    Put16(file, entry + 4, parts[i].bitCount == 0 ? 0 : 1);
    Put16(file, entry + 6, parts[i].bitCount);
    Put32(file, entry + 8, static_cast<uint32_t>(parts[i].bytes.size()));
    // The offset is the file's size before this image is appended, so it must be written ahead of
    // the insert. For one image that is 6 + 16 = 22.
    Put32(file, entry + 12, static_cast<uint32_t>(file.size()));
    file.insert(file.end(), parts[i].bytes.begin(), parts[i].bytes.end());
  }
  return file;
}

std::vector<Resource> PayloadResources(const std::wstring& path) {
  std::vector<Resource> found;
  // Mapped as data, so none of the image's code runs and its imports are not resolved.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load " << testing::PrintToString(path) << ": " << GetLastError();
    return found;
  }
  auto add = [&](const wchar_t* type, const wchar_t* name, const std::wstring& typeText, const std::wstring& nameText) {
    HRSRC info = FindResourceW(module, name, type);
    if (info == nullptr) return;
    // The pointer leads into the mapped module, so the bytes are copied out here, before
    // FreeLibrary unmaps it.
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, info)));
    found.push_back({typeText, nameText, std::vector<char>(data, data + SizeofResource(module, info))});
  };
  // Results come in this order of types, with RT_RCDATA 1 last if present. The packed-run test
  // compares by index and depends on it.
  for (const wchar_t* type : {L"B7", L"BL", L"BN"}) {
    std::vector<std::wstring> names;
    EnumResourceNamesW(
        module, type,
        // NOLINTNEXTLINE(readability-non-const-parameter): the signature is EnumResNameProcW's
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

IMAGE_NT_HEADERS64* NtHeaders(std::vector<char>& bytes) {
  return reinterpret_cast<IMAGE_NT_HEADERS64*>(bytes.data() +
                                               reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data())->e_lfanew);
}

const IMAGE_NT_HEADERS64* NtHeaders(const std::vector<char>& bytes) {
  // The cast selects the non-const overload; without it this function would call itself without
  // end. Nothing is written, and the result is const again.
  return NtHeaders(const_cast<std::vector<char>&>(bytes));
}

ImageHeader ReadHeader(const std::wstring& path) {
  const std::vector<char> bytes = FileBytes(path);
  ImageHeader header;
  // The defaults go back for a file this short, so resourceTimeStamp stays 0xFFFFFFFF while the
  // other numbers are 0.
  if (bytes.size() < 4096) return header;
  const IMAGE_NT_HEADERS64* nt = NtHeaders(bytes);
  header.fileAlignment = nt->OptionalHeader.FileAlignment;
  header.dllCharacteristics = nt->OptionalHeader.DllCharacteristics;
  header.timeStamp = nt->FileHeader.TimeDateStamp;
  header.symbolTable = nt->FileHeader.PointerToSymbolTable;
  // Directory entries hold addresses in the loaded image, not file offsets; the section loop below
  // translates them.
  const DWORD resources = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress;
  const IMAGE_DATA_DIRECTORY& relocations = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (int i = 0; i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++i) {
    if (i == IMAGE_DIRECTORY_ENTRY_RESOURCE || i == IMAGE_DIRECTORY_ENTRY_BASERELOC ||
        i == IMAGE_DIRECTORY_ENTRY_SECURITY) {
      continue;
    }
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[i];
    header.keptDirectories.emplace_back(directory.VirtualAddress, directory.Size);
  }
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    header.sectionFlags.push_back(section->Characteristics);
    // Six bytes take in the terminating zero, so a longer name such as ".rsrc1" does not match.
    if (memcmp(section->Name, ".rsrc", 6) == 0) header.resourceFlags = section->Characteristics;
    // The first comparison keeps the unsigned subtraction from wrapping. With a section at address
    // 0x5000 and file offset 0x3200, a directory at 0x5010 is found at 0x3210. An absent directory
    // has address 0, below the sections, so no timestamp is read.
    if (resources >= section->VirtualAddress && resources - section->VirtualAddress < section->SizeOfRawData) {
      const size_t at = section->PointerToRawData + (resources - section->VirtualAddress);
      if (at + sizeof(IMAGE_RESOURCE_DIRECTORY) <= bytes.size()) {
        header.resourceTimeStamp = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(bytes.data() + at)->TimeDateStamp;
      }
    }
    // The whole relocation table must lie within one section's file data; otherwise the vector
    // stays empty, which the packed-run test reports.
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

std::wstring ReadVersionString(const std::wstring& path, const wchar_t* key) {
  DWORD ignored = 0;
  std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  void* value = nullptr;
  UINT length = 0;
  // A file without version information gives size 0 and an empty block, and the || chain stops at
  // the first step that fails.
  if (block.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
      !VerQueryValueW(block.data(), (std::wstring(L"\\StringFileInfo\\040904B0\\") + key).c_str(), &value, &length)) {
    return L"<none>";
  }
  // The value points into block, so the returned string copies it before block is destroyed.
  return static_cast<const wchar_t*>(value);
}

std::wstring FixedVersions(const std::wstring& path) {
  DWORD ignored = 0;
  std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  void* value = nullptr;
  UINT length = 0;
  if (block.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
      !VerQueryValueW(block.data(), L"\\", &value, &length)) {
    return L"<none>";
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  wchar_t text[64];
  swprintf(text, 64, L"%u.%u.%u.%u %u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
           LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
  return text;
}

std::wstring Sha256Of(const std::vector<char>& bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  UCHAR digest[32] = {};
  // The && chain stops at the first failure, leaving later handles null, which is why each is
  // tested before its release. The hash goes before the provider it was made from.
  const bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                    BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                   static_cast<ULONG>(bytes.size()), 0) == 0 &&
                    BCryptFinishHash(hash, digest, sizeof(digest), 0) == 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  EXPECT_TRUE(done) << "BCrypt's SHA-256";
  std::wstring hex;
  for (UCHAR byte : digest) {
    // High half first, so 0xA7 becomes "a7" and the digest 64 digits.
    hex += L"0123456789abcdef"[byte >> 4];
    hex += L"0123456789abcdef"[byte & 15];
  }
  return hex;
}
