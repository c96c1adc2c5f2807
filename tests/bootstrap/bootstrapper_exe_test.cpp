// Tests of the shipped executable itself: how it is linked, and what whole runs of it do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "scratch.h"

namespace {

std::wstring ProductPath() { return BinaryDirectory() + L"bootstrapper.exe"; }

// The image as the file holds it, with addresses translated through the section table.
class PeFile {
 public:
  explicit PeFile(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {
    if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes_.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    nt_ = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes_.data() + dos->e_lfanew);
    if (nt_->Signature != IMAGE_NT_SIGNATURE || nt_->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      nt_ = nullptr;
    }
  }
  bool valid() const { return nt_ != nullptr; }
  const IMAGE_NT_HEADERS64& headers() const { return *nt_; }

  const char* AtRva(DWORD rva) const {
    const IMAGE_SECTION_HEADER* section = SectionAt(rva);
    if (section == nullptr || rva >= section->VirtualAddress + section->SizeOfRawData) return nullptr;
    return bytes_.data() + section->PointerToRawData + (rva - section->VirtualAddress);
  }
  DWORD FileOffset(DWORD rva) const {
    const char* at = AtRva(rva);
    return at == nullptr ? 0 : static_cast<DWORD>(at - bytes_.data());
  }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const { return nt_->OptionalHeader.DataDirectory[index]; }
  // A directory's data as the entries it holds; none when it is missing or no whole number of them.
  template <typename Entry>
  std::vector<Entry> Entries(int index) const {
    const IMAGE_DATA_DIRECTORY& directory = Directory(index);
    const char* at = AtRva(directory.VirtualAddress);
    if (at == nullptr || directory.Size % sizeof(Entry) != 0) return {};
    std::vector<Entry> entries(directory.Size / sizeof(Entry));
    memcpy(entries.data(), at, directory.Size);
    return entries;
  }

  std::vector<IMAGE_SECTION_HEADER> Sections() const {
    const IMAGE_SECTION_HEADER* first = IMAGE_FIRST_SECTION(nt_);
    return std::vector<IMAGE_SECTION_HEADER>(first, first + nt_->FileHeader.NumberOfSections);
  }
  // The section whose memory holds the `length` bytes at `rva`; null when none does.
  const IMAGE_SECTION_HEADER* SectionAt(DWORD rva, DWORD length = 1) const {
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt_);
    for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i, ++section) {
      const DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
      if (rva >= section->VirtualAddress && rva + length <= section->VirtualAddress + size) return section;
    }
    return nullptr;
  }
  std::string SectionNameAt(DWORD rva, DWORD length = 1) const {
    const IMAGE_SECTION_HEADER* section = SectionAt(rva, length);
    return section == nullptr ? "<none>" : Named(*section);
  }
  static std::string Named(const IMAGE_SECTION_HEADER& section) {
    return std::string(reinterpret_cast<const char*>(section.Name),
                       strnlen(reinterpret_cast<const char*>(section.Name), IMAGE_SIZEOF_SHORT_NAME));
  }

  // The RVAs where the base relocations write a whole 64-bit address when the image is moved.
  std::set<DWORD> Relocated() const {
    std::set<DWORD> found;
    const IMAGE_DATA_DIRECTORY& directory = Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    for (DWORD done = 0; done < directory.Size;) {
      const auto* block = reinterpret_cast<const IMAGE_BASE_RELOCATION*>(AtRva(directory.VirtualAddress + done));
      if (block == nullptr || block->SizeOfBlock < sizeof(*block)) break;
      const auto* entries = reinterpret_cast<const WORD*>(block + 1);
      for (size_t i = 0; i < (block->SizeOfBlock - sizeof(*block)) / sizeof(WORD); ++i) {
        if (entries[i] >> 12 == IMAGE_REL_BASED_DIR64) found.insert(block->VirtualAddress + (entries[i] & 0xFFF));
      }
      done += block->SizeOfBlock;
    }
    return found;
  }

  // The RVA of a symbol of the COFF symbol table; 0 when the table has none of that name.
  DWORD Symbol(const std::string& wanted) const {
    const IMAGE_FILE_HEADER& file = nt_->FileHeader;
    const char* strings =
        bytes_.data() + file.PointerToSymbolTable + size_t{file.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL;
    for (DWORD i = 0; i < file.NumberOfSymbols; ++i) {
      const auto* symbol = reinterpret_cast<const IMAGE_SYMBOL*>(bytes_.data() + file.PointerToSymbolTable +
                                                                 size_t{i} * IMAGE_SIZEOF_SYMBOL);
      const std::string name = symbol->N.Name.Short != 0
                                   ? std::string(reinterpret_cast<const char*>(symbol->N.ShortName),
                                                 strnlen(reinterpret_cast<const char*>(symbol->N.ShortName), 8))
                                   : std::string(strings + symbol->N.Name.Long);
      if (name == wanted && symbol->SectionNumber > 0 && symbol->SectionNumber <= file.NumberOfSections) {
        return Sections()[symbol->SectionNumber - 1].VirtualAddress + symbol->Value;
      }
      i += symbol->NumberOfAuxSymbols;
    }
    return 0;
  }

  // Each imported DLL, upper-cased, with the functions taken from it ("#<n>" for one taken by ordinal).
  std::map<std::string, std::set<std::string>> Imports() const {
    std::map<std::string, std::set<std::string>> imports;
    const IMAGE_DATA_DIRECTORY& directory = nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(AtRva(directory.VirtualAddress));
    for (; entry != nullptr && entry->Name != 0; ++entry) {
      std::string name = AtRva(entry->Name);
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      std::set<std::string>& functions = imports[name];
      const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA64*>(
          AtRva(entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
      for (; thunk != nullptr && thunk->u1.AddressOfData != 0; ++thunk) {
        if (IMAGE_SNAP_BY_ORDINAL64(thunk->u1.Ordinal)) {
          functions.insert("#" + std::to_string(IMAGE_ORDINAL64(thunk->u1.Ordinal)));
        } else {
          functions.insert(AtRva(static_cast<DWORD>(thunk->u1.AddressOfData)) + 2);  // after the hint
        }
      }
    }
    return imports;
  }

 private:
  std::vector<char> bytes_;
  const IMAGE_NT_HEADERS64* nt_ = nullptr;
};

TEST(BootstrapperImageTest, IsAHardenedGuiImageThatImportsOnlySystemDlls) {
  const PeFile image(ReadWholeFile(ProductPath()).value_or(""));
  ASSERT_TRUE(image.valid());
  const IMAGE_OPTIONAL_HEADER64& optional = image.headers().OptionalHeader;
  EXPECT_EQ(IMAGE_FILE_MACHINE_AMD64, image.headers().FileHeader.Machine);
  EXPECT_EQ(IMAGE_SUBSYSTEM_WINDOWS_GUI, optional.Subsystem);
  const WORD hardening = IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE | IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA |
                         IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  EXPECT_EQ(hardening, optional.DllCharacteristics & hardening);
  EXPECT_EQ(0, image.headers().FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
  EXPECT_EQ(IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE,
            optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);
  // Shipped without symbols, so that added payloads land inside the mapped image, and without a link
  // time, so that two builds give the same bytes.
  EXPECT_EQ(0u, image.headers().FileHeader.PointerToSymbolTable);
  EXPECT_EQ(0u, image.headers().FileHeader.NumberOfSymbols);
  EXPECT_EQ(0u, image.headers().FileHeader.TimeDateStamp);
  // Page-sized file alignment lets Wine map the image as Windows does, instead of reading it whole.
  EXPECT_EQ(4096u, optional.FileAlignment);
  // No C run-time of any kind: only the two system DLLs that every process of the desktop loads anyway.
  const std::map<std::string, std::set<std::string>> imports = image.Imports();
  std::set<std::string> dlls;
  for (const auto& [dll, functions] : imports) dlls.insert(dll);
  EXPECT_EQ((std::set<std::string>{"ADVAPI32.DLL", "KERNEL32.DLL"}), dlls);

  // The load configuration limits the static imports' own dependencies to the system directory.
  const IMAGE_DATA_DIRECTORY& loadConfig = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  ASSERT_NE(0u, loadConfig.VirtualAddress);
  const auto* record = reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY64*>(image.AtRva(loadConfig.VirtualAddress));
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(loadConfig.Size, record->Size);
  EXPECT_GT(record->Size, offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1));
  EXPECT_EQ(LOAD_LIBRARY_SEARCH_SYSTEM32, record->Reserved1) << "DependentLoadFlags";
}

constexpr DWORD kCode = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
constexpr DWORD kReadOnly = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
constexpr DWORD kWritable = kReadOnly | IMAGE_SCN_MEM_WRITE;

TEST(BootstrapperImageTest, OnlyOneDataSectionIsWritableAndNoneWritableIsExecutable) {
  const PeFile image(ReadWholeFile(ProductPath()).value_or(""));
  ASSERT_TRUE(image.valid());
  const std::vector<std::pair<std::string, DWORD>> expected = {
      {".text", kCode},
      // Constants, the load configuration, the unwind tables, the debug directory and the import table.
      {".rdata", kReadOnly},
      // The stack protector's guard, which the loader sets, and the zero-filled data.
      {".data", kWritable},
      // The resources, payloads to be, are data that nothing writes (the linker marks them writable). Last,
      // so that installer-tool pack grows them in place.
      {".rsrc", kReadOnly},
  };
  std::vector<std::pair<std::string, DWORD>> sections;
  for (const IMAGE_SECTION_HEADER& section : image.Sections()) {
    sections.emplace_back(PeFile::Named(section), section.Characteristics);
    EXPECT_FALSE((section.Characteristics & IMAGE_SCN_MEM_WRITE) && (section.Characteristics & IMAGE_SCN_MEM_EXECUTE))
        << PeFile::Named(section) << " is writable and executable";
  }
  EXPECT_EQ(expected, sections);

  // What the loader reads or binds lies in the read-only data; the import address table too, which the
  // loader makes writable while it binds it (Windows and Wine alike), found through its own directory.
  for (const auto& [name, index] : std::vector<std::pair<const char*, int>>{
           {"import", IMAGE_DIRECTORY_ENTRY_IMPORT},
           {"import address table", IMAGE_DIRECTORY_ENTRY_IAT},
           {"exception", IMAGE_DIRECTORY_ENTRY_EXCEPTION},
           {"debug", IMAGE_DIRECTORY_ENTRY_DEBUG},
           {"load configuration", IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG},
           {"base relocation", IMAGE_DIRECTORY_ENTRY_BASERELOC},
       }) {
    const IMAGE_DATA_DIRECTORY& directory = image.Directory(index);
    EXPECT_NE(0u, directory.Size) << name;
    EXPECT_EQ(".rdata", image.SectionNameAt(directory.VirtualAddress, directory.Size)) << name;
  }
  const IMAGE_DATA_DIRECTORY& slots = image.Directory(IMAGE_DIRECTORY_ENTRY_IAT);
  const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
      image.AtRva(image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress));
  for (; entry != nullptr && entry->Name != 0; ++entry) {
    EXPECT_GE(entry->FirstThunk, slots.VirtualAddress) << image.AtRva(entry->Name);
    EXPECT_LT(entry->FirstThunk, slots.VirtualAddress + slots.Size) << image.AtRva(entry->Name);
    EXPECT_EQ(".rdata", image.SectionNameAt(entry->OriginalFirstThunk)) << image.AtRva(entry->Name);
  }
}

TEST(BootstrapperImageTest, SecurityCookieIsTheStackProtectorsGuardAtTheValueTheLoaderReplaces) {
  const PeFile image(ReadWholeFile(ProductPath()).value_or(""));
  ASSERT_TRUE(image.valid());
  const IMAGE_DATA_DIRECTORY& loadConfig = image.Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG);
  const auto* record = reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY64*>(image.AtRva(loadConfig.VirtualAddress));
  ASSERT_NE(nullptr, record);
  ASSERT_GE(record->Size, offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, SecurityCookie) + sizeof(record->SecurityCookie));
  ASSERT_NE(0u, record->SecurityCookie);

  const auto cookie = static_cast<DWORD>(record->SecurityCookie - image.headers().OptionalHeader.ImageBase);
  EXPECT_EQ(".data", image.SectionNameAt(cookie, sizeof(ULONGLONG))) << "the loader writes it";
  ULONGLONG value = 0;
  memcpy(&value, image.AtRva(cookie), sizeof(value));
  EXPECT_EQ(0x00002B992DDFA232u, value) << "the only value the loader replaces";
  EXPECT_EQ(
      1u, image.Relocated().count(loadConfig.VirtualAddress + offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, SecurityCookie)))
      << "the address must follow the image where address randomization puts it";

  // The stripped image has no names left; its link output has the same layout and its symbols.
  const PeFile linked(ReadWholeFile(BinaryDirectory() + L"bootstrapper.unstripped.exe").value_or(""));
  ASSERT_TRUE(linked.valid());
  EXPECT_EQ(cookie, linked.Symbol("__stack_chk_guard")) << "the guard that the compiler's checks read";
}

// IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS and IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT, newer than these headers.
constexpr DWORD kExtendedCharacteristicsEntry = 20;
constexpr DWORD kShadowStackCompatible = 0x01;

TEST(BootstrapperImageTest, IsMarkedCompatibleWithShadowStacks) {
  const PeFile image(ReadWholeFile(ProductPath()).value_or(""));
  ASSERT_TRUE(image.valid());
  const std::vector<IMAGE_DEBUG_DIRECTORY> entries = image.Entries<IMAGE_DEBUG_DIRECTORY>(IMAGE_DIRECTORY_ENTRY_DEBUG);
  const auto marks = std::find_if(entries.begin(), entries.end(), [](const IMAGE_DEBUG_DIRECTORY& entry) {
    return entry.Type == kExtendedCharacteristicsEntry;
  });
  ASSERT_NE(entries.end(), marks) << "no extended DLL characteristics in the debug directory";
  ASSERT_GE(marks->SizeOfData, sizeof(DWORD));
  EXPECT_EQ(".rdata", image.SectionNameAt(marks->AddressOfRawData, marks->SizeOfData));
  // Read from the file before the image is mapped, so the offset must agree with the address.
  EXPECT_EQ(image.FileOffset(marks->AddressOfRawData), marks->PointerToRawData);
  DWORD flags = 0;
  memcpy(&flags, image.AtRva(marks->AddressOfRawData), sizeof(flags));
  EXPECT_EQ(kShadowStackCompatible, flags & kShadowStackCompatible);
}

TEST(BootstrapperImageTest, UnwindTableCoversTheCodeInAddressOrder) {
  const PeFile image(ReadWholeFile(ProductPath()).value_or(""));
  ASSERT_TRUE(image.valid());
  const std::vector<RUNTIME_FUNCTION> functions = image.Entries<RUNTIME_FUNCTION>(IMAGE_DIRECTORY_ENTRY_EXCEPTION);
  const size_t count = functions.size();
  EXPECT_GT(count, 40u) << "the table was read";
  // The lookup of a function's entry is a binary search over the table.
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message() << "entry " << i << " of " << count);
    const RUNTIME_FUNCTION& function = functions[i];
    EXPECT_LT(function.BeginAddress, function.EndAddress);
    EXPECT_EQ(".text", image.SectionNameAt(function.BeginAddress, function.EndAddress - function.BeginAddress));
    if (i > 0) {
      EXPECT_LE(functions[i - 1].EndAddress, function.BeginAddress) << "out of order or overlapping";
    }
    EXPECT_EQ(".rdata", image.SectionNameAt(function.UnwindData, 4));
    const char* unwind = image.AtRva(function.UnwindData);
    if (unwind != nullptr) {
      EXPECT_EQ(1, *unwind & 7) << "unwind information of version 1";
    }
  }
}

// The Windows version from which Microsoft's documentation ("Minimum supported client") lists a function.
enum class Since { kWindows2000, kWindowsXP, kWindowsVista, kWindows7, kWindows8 };

const char* Named(Since since) {
  constexpr const char* kNames[] = {"Windows 2000", "Windows XP", "Windows Vista", "Windows 7", "Windows 8"};
  return kNames[static_cast<int>(since)];
}

// Every function the product may import. A function that the loader of an older system lacks keeps the
// whole image from loading there (a loader dialog, and a loader status for an exit code), so the image
// imports nothing newer than the oldest system its manifest lists; anything newer is looked up at run time.
const std::map<std::string, Since> kImportableFunctions = {
    {"ConvertSidToStringSidW", Since::kWindowsXP},
    {"ConvertStringSecurityDescriptorToSecurityDescriptorW", Since::kWindowsXP},
    {"GetTokenInformation", Since::kWindowsXP},
    {"OpenProcessToken", Since::kWindowsXP},
    {"RegCloseKey", Since::kWindows2000},
    {"RegOpenKeyExW", Since::kWindows2000},
    {"RegQueryValueExW", Since::kWindows2000},
    {"RegSetValueExW", Since::kWindows2000},
    {"SystemFunction036", Since::kWindowsXP},
    {"CloseHandle", Since::kWindows2000},
    {"CompareStringOrdinal", Since::kWindowsVista},
    {"CreateDirectoryW", Since::kWindowsXP},
    {"CreateFileMappingW", Since::kWindowsXP},
    {"CreateFileW", Since::kWindowsXP},
    {"CreateProcessW", Since::kWindowsXP},
    {"DosDateTimeToFileTime", Since::kWindowsXP},
    {"DuplicateHandle", Since::kWindows2000},
    {"EnumResourceNamesW", Since::kWindows2000},
    {"ExitProcess", Since::kWindowsXP},
    {"FindResourceW", Since::kWindows2000},
    {"FlushFileBuffers", Since::kWindowsXP},
    {"FreeLibrary", Since::kWindowsXP},
    {"GetCommandLineW", Since::kWindows2000},
    {"GetCurrentProcess", Since::kWindowsXP},
    {"GetEnvironmentVariableW", Since::kWindowsXP},
    {"GetExitCodeProcess", Since::kWindowsXP},
    {"GetFileAttributesW", Since::kWindowsXP},
    {"GetFileInformationByHandle", Since::kWindowsXP},
    {"GetFileInformationByHandleEx", Since::kWindowsVista},
    {"GetFileSizeEx", Since::kWindowsXP},
    {"GetLastError", Since::kWindowsXP},
    {"GetModuleFileNameW", Since::kWindowsXP},
    {"GetModuleHandleExW", Since::kWindowsXP},
    {"GetModuleHandleW", Since::kWindowsXP},
    {"GetProcAddress", Since::kWindowsXP},
    {"GetProcessHeap", Since::kWindowsXP},
    {"GetSystemDirectoryW", Since::kWindows2000},
    {"GetVolumeInformationW", Since::kWindowsXP},
    {"GetVolumePathNameW", Since::kWindowsXP},
    {"HeapAlloc", Since::kWindowsXP},
    {"HeapFree", Since::kWindowsXP},
    {"IsProcessorFeaturePresent", Since::kWindows2000},
    {"LoadLibraryExW", Since::kWindowsXP},
    {"LoadResource", Since::kWindows2000},
    {"LocalAlloc", Since::kWindowsXP},
    {"LocalFileTimeToFileTime", Since::kWindowsXP},
    {"LocalFree", Since::kWindowsXP},
    {"LockResource", Since::kWindows2000},
    {"MapViewOfFile", Since::kWindowsXP},
    {"MultiByteToWideChar", Since::kWindows2000},
    {"ReadFile", Since::kWindowsXP},
    {"SetFileAttributesW", Since::kWindowsXP},
    {"SetFileInformationByHandle", Since::kWindowsVista},
    {"SetFilePointer", Since::kWindowsXP},
    {"SetFilePointerEx", Since::kWindowsXP},
    {"SetLastError", Since::kWindowsXP},
    {"SetProcessWorkingSetSize", Since::kWindowsXP},
    {"SizeofResource", Since::kWindows2000},
    {"Sleep", Since::kWindowsXP},
    {"TerminateProcess", Since::kWindowsXP},
    {"UnmapViewOfFile", Since::kWindowsXP},
    {"VirtualAlloc", Since::kWindowsXP},
    {"VirtualFree", Since::kWindowsXP},
    {"WaitForSingleObject", Since::kWindowsXP},
    {"WriteFile", Since::kWindowsXP},
    {"lstrcmpA", Since::kWindows2000},
    {"lstrcmpW", Since::kWindows2000},
    {"lstrcmpiW", Since::kWindows2000},
    {"lstrlenW", Since::kWindows2000},
    // Looked up at run time instead: newer than Vista. Listed so that an import of it names the reason.
    {"SetDefaultDllDirectories", Since::kWindows8},
};

TEST(BootstrapperImageTest, ImportsOnlyFunctionsThatWindowsVistaHas) {
  const PeFile image(ReadWholeFile(ProductPath()).value_or(""));
  ASSERT_TRUE(image.valid());
  size_t count = 0;
  for (const auto& [dll, functions] : image.Imports()) {
    for (const std::string& function : functions) {
      SCOPED_TRACE(dll + "!" + function);
      ++count;
      const auto known = kImportableFunctions.find(function);
      if (known == kImportableFunctions.end()) {
        ADD_FAILURE() << "not in the table: add it with the version the documentation gives";
        continue;
      }
      EXPECT_LE(known->second, Since::kWindowsVista) << "needs " << Named(known->second);
    }
  }
  EXPECT_GT(count, 40u) << "the import table was read";
}

TEST(BootstrapperImageTest, MovedByTheLoaderEachRelocatedAddressFollowsTheImage) {
  const std::string bytes = ReadWholeFile(ProductPath()).value_or("");
  const PeFile image(bytes);
  ASSERT_TRUE(image.valid());
  const std::set<DWORD> relocated = image.Relocated();
  ASSERT_FALSE(relocated.empty());
  const IMAGE_OPTIONAL_HEADER64& optional = image.headers().OptionalHeader;
  // Wine moves an image that does not fit at its base only for a DLL once the process has its program
  // (Windows moves every one): a copy marked as a DLL, loaded with its imports left unbound and no entry
  // run, while its base is held (this test's own image may hold it already).
  std::string library = bytes;
  const size_t field = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data())->e_lfanew +
                       offsetof(IMAGE_NT_HEADERS64, FileHeader.Characteristics);
  const WORD characteristics = image.headers().FileHeader.Characteristics | IMAGE_FILE_DLL;
  memcpy(&library[field], &characteristics, sizeof(characteristics));
  ScratchDirectory folder;
  WriteWholeFile(folder / L"moved.dll", library.data(), library.size());
  void* taken =
      VirtualAlloc(reinterpret_cast<void*>(optional.ImageBase), optional.SizeOfImage, MEM_RESERVE, PAGE_NOACCESS);
  HMODULE moved = LoadLibraryExW((folder / L"moved.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  const DWORD loadError = GetLastError();
  if (taken != nullptr) VirtualFree(taken, 0, MEM_RELEASE);
  ASSERT_NE(nullptr, moved) << loadError;
  const auto at = reinterpret_cast<ULONGLONG>(moved);
  EXPECT_NE(optional.ImageBase, at);
  for (const DWORD rva : relocated) {
    ULONGLONG linked = 0, loaded = 0;
    memcpy(&linked, image.AtRva(rva), sizeof(linked));
    memcpy(&loaded, reinterpret_cast<const char*>(moved) + rva, sizeof(loaded));
    EXPECT_LT(linked - optional.ImageBase, optional.SizeOfImage) << "at RVA " << rva;
    EXPECT_EQ(linked - optional.ImageBase + at, loaded) << "at RVA " << rva;
  }
  FreeLibrary(moved);
}

TEST(BootstrapperImageTest, CarriesItsManifest) {
  HMODULE image =
      LoadLibraryExW(ProductPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(nullptr, image) << GetLastError();
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(nullptr, found);
  const char* text = static_cast<const char*>(LockResource(LoadResource(image, found)));
  const std::string manifest(text, SizeofResource(image, found));
  FreeLibrary(image);

  EXPECT_NE(std::string::npos, manifest.find("<requestedExecutionLevel level=\"asInvoker\""));
  EXPECT_NE(std::string::npos, manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));
  // Every version that the image loads on: nothing it imports is newer than Vista.
  for (const auto& [system, id] : std::vector<std::pair<const char*, const char*>>{
           {"Windows Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"},
           {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
           {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
           {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
           {"Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
       }) {
    EXPECT_NE(std::string::npos, manifest.find(std::string("<supportedOS Id=\"") + id + "\"/>")) << system;
  }
}

TEST(BootstrapperEntryTest, LimitsTheLibrarySearchToTheSystemDirectoryBeforeTheRun) {
  // A library lying beside the program, loaded by its bare name once the entry has handed over to the
  // run, must not be found there: the standard search begins in the program's folder.
  const ExactRun run = RunExact(BinaryDirectory() + L"entry_probe.exe", L"entry_probe");
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), run.exitCode)
      << "0: loaded from the program's folder; 0xE0000002: the library does not load at all";
}

std::wstring ImageProbe() { return BinaryDirectory() + L"image_probe.exe"; }

TEST(BootstrapperEntryTest, TheLoaderSetsANewRandomGuardBeforeTheEntryOfEachRun) {
  // Windows draws each run's guard from a source that does not repeat in a handful of runs. Wine 8 draws
  // from far fewer values: 200 runs in a row here gave 82 guards, one of them 8 times, so two runs may
  // well share one. Under Wine the runs need only not all share one: a guard fixed in the file or in the
  // code still fails that.
  constexpr int kRuns = 8;
  ScratchDirectory folder;
  std::set<ULONGLONG> seen;
  for (int index = 0; index < kRuns; ++index) {
    SCOPED_TRACE(testing::Message() << "run " << index);
    const std::wstring written = folder / (L"run" + std::to_wstring(index));
    const ExactRun run = RunExact(ImageProbe(), L"image_probe guard " + written);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(0u, run.exitCode) << "0xE0000002: the load configuration does not name the guard";
    const std::string bytes = ReadWholeFile(written).value_or("");
    ASSERT_EQ(sizeof(ULONGLONG), bytes.size());
    ULONGLONG guard = 0;
    memcpy(&guard, bytes.data(), sizeof(guard));
    EXPECT_NE(0x00002B992DDFA232u, guard) << "left at the value in the file";
    EXPECT_EQ(0u, guard >> 48) << "the top 16 bits stay clear, as Windows keeps them";
    seen.insert(guard);
  }
  if (RunningUnderWine()) {
    EXPECT_LT(1u, seen.size()) << "every run had the same guard";
  } else {
    EXPECT_EQ(static_cast<size_t>(kRuns), seen.size()) << "a guard came again";
  }
}

TEST(BootstrapperEntryTest, AnOverrunOfAProtectedArrayEndsTheProcessAtOnce) {
  // "smash" ends through the fast-fail interrupt (Wine has it, as Windows from 8 on); "smash-old" has the
  // probe's own import of IsProcessorFeaturePresent deny it, as Vista and 7 do, and ends through
  // TerminateProcess. Either way nothing more runs in the process, and the status is the same.
  for (const wchar_t* mode : {L"smash", L"smash-old"}) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(mode)));
    const ExactRun run = RunExact(ImageProbe(), std::wstring(L"image_probe ") + mode);
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN), run.exitCode)
        << "0xE0000003: the function returned past its overwritten guard";
  }
}

TEST(BootstrapperEntryTest, TheUnwindTableWalksTheStackBackToTheEntry) {
  // Debuggers, crash reports and the dispatch of an exception find each caller this way.
  const ExactRun run = RunExact(ImageProbe(), L"image_probe unwind");
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_EQ(6u, run.exitCode) << "frames found in the image: the walker, three calls, the run, the entry";
}

bool ClientStateExists(HKEY root) {
  HKEY key = nullptr;
  const LONG result =
      RegOpenKeyExW(root, L"Software\\Nalvex\\Update\\ClientState", 0, KEY_READ | KEY_WOW64_32KEY, &key);
  if (result == ERROR_SUCCESS) RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

// A value as the registry holds it: type and bytes, or nothing.
std::string ReadUserValue(const wchar_t* subKey, const wchar_t* name) {
  DWORD type = 0;
  BYTE bytes[64];
  DWORD size = sizeof(bytes);
  if (RegGetValueW(HKEY_CURRENT_USER, subKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, bytes, &size) != ERROR_SUCCESS) {
    return "<none>";
  }
  return std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(bytes), size);
}

TEST(UserValueGuardTest, PutsBackWhatWasThereAlsoAfterATestThatDied) {
  constexpr wchar_t kKey[] = L"Software\\GuardProbe";
  struct {
    const char* shows;
    bool key;
    const wchar_t* text;  // null: no value
    DWORD bytes;
  } const cases[] = {
      {"no key", false, nullptr, 0},
      {"key without the value", true, nullptr, 0},
      {"\"1\"", true, L"1", 4},
      {"\"1\" stored without terminator", true, L"1X", 2},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    ScratchUserRoot userRoot;  // the guard keeps whatever HKEY_CURRENT_USER is
    if (cases[i].key) WriteUserValue(kKey, L"other", REG_DWORD, "\0\0\0\0", 4);
    if (cases[i].text != nullptr) WriteUserValue(kKey, L"v", REG_SZ, cases[i].text, cases[i].bytes);
    const std::string before = ReadUserValue(kKey, L"v");
    {
      UserValueGuard guard(kKey, L"v");
      WriteUserValue(kKey, L"v", REG_SZ, L"0", 4);
    }
    EXPECT_EQ(before, ReadUserValue(kKey, L"v")) << "after the scope";
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key);
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
    EXPECT_EQ(cases[i].key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, opened) << "a key the guard made goes too";

    // A guard whose destructor never runs is what a test process that died leaves behind.
    alignas(UserValueGuard) unsigned char dead[sizeof(UserValueGuard)];
    new (dead) UserValueGuard(kKey, L"v");
    WriteUserValue(kKey, L"v", REG_SZ, L"0", 4);
    {
      UserValueGuard next(kKey, L"v");
      EXPECT_EQ(before, ReadUserValue(kKey, L"v")) << "as the next guard starts";
    }
    EXPECT_EQ(before, ReadUserValue(kKey, L"v")) << "after the next guard";
  }
}

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";
constexpr wchar_t kCleanupValue[] = L"BrowserInstallerCleanup";

// Whole runs of a copy of the executable placed in a scratch folder, started with exact command lines.
// The runs read the prefix's real user root, which every later run reads too: this binary's tests run
// one at a time for it, each starts without the cleanup value, and the guard puts back what was there
// however the test ends.
class BootstrapperRunTest : public testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue);  // result not needed: often absent
    ASSERT_TRUE(CopyFileW(ProductPath().c_str(), (folder / L"bootstrapper.exe").c_str(), TRUE)) << GetLastError();
  }
  DWORD Run(const std::wstring& commandLine) {
    const ExactRun run = RunExact(folder / L"bootstrapper.exe", commandLine);
    EXPECT_TRUE(run.started) << run.startError;
    return run.exitCode;
  }
  UserValueGuard cleanupValue{kUninstallKey, kCleanupValue};
  ScratchDirectory folder;
};

TEST_F(BootstrapperRunTest, UnsupportedModeAnywhereEndsWith118AndLeavesNoTrace) {
  for (const wchar_t* line : {L"bootstrapper.exe --cleanup", L"bootstrapper.exe --system-level --TESSIK-FRAME",
                              L"\"bootstrapper.exe\" --x --Cleanup --y"}) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(line)));
    EXPECT_EQ(118u, Run(line));
    EXPECT_TRUE(FindWorkDirectories(folder.path()).empty());
    EXPECT_FALSE(ClientStateExists(HKEY_CURRENT_USER));
    EXPECT_FALSE(ClientStateExists(HKEY_LOCAL_MACHINE));
  }
}

// A bare executable carries no payloads: a run that gets as far as the unpacking ends with 112.
constexpr DWORD kNoArchive = 112;

TEST_F(BootstrapperRunTest, ProgramNameIsNeverTakenForASwitch) {
  EXPECT_EQ(kNoArchive, Run(L"--cleanup --system-level")) << "the run went on to the unpacking";
  EXPECT_TRUE(FindWorkDirectories(folder.path()).empty()) << "and removed its work directory";
}

TEST_F(BootstrapperRunTest, RunMakesItsWorkDirectoryBesideItselfAndRemovesIt) {
  WriteUserValue(kUninstallKey, kCleanupValue, REG_SZ, L"0", 4);
  EXPECT_EQ(kNoArchive, Run(L"bootstrapper.exe --nalvex-beta"));
  const std::vector<std::wstring> left = FindWorkDirectories(folder.path());
  ASSERT_EQ(1u, left.size()) << "made, and left because removal was off";
  RemoveTree(folder / left[0]);

  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue));

  EXPECT_EQ(kNoArchive, Run(L"bootstrapper.exe --nalvex-beta"));
  EXPECT_TRUE(FindWorkDirectories(folder.path()).empty()) << "made and removed";
}

}  // namespace
