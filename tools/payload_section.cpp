// The payloads' bytes put into an image whose resource update holds one-byte stand-ins for them. The
// system's resource update keeps every resource in memory, twice at its end, and copies it twice; here the
// bytes go from each input file to their place in the image through one small buffer, and only the
// stand-ins' directory entries change. The resource section grows at its end. It ends the shipped image;
// in an image whose base relocations follow it in a section of their own, as the linkers leave them (and
// the resource update keeps them), they move up behind it.
#include "tools/payload_section.h"

#include <stddef.h>

#include "text/holders.h"
#include "tools/files.h"
#include "tools/image.h"
#include "tools/input_rules.h"

namespace {

constexpr DWORD kPayloadAlignment = 16;

DWORD AlignUp(DWORD value, DWORD alignment) { return (value + alignment - 1) / alignment * alignment; }

// The resource section as read: its bytes, and the RVA they start at.
struct ResourceSection {
  std::vector<uint8_t> bytes;
  DWORD rva = 0;
};

// The entry of a directory (at offset `directory` of the section) whose name is `name`, letter case
// ignored, or whose identifier is id when name is null. The offset of what it points to, or 0.
DWORD FindEntry(const ResourceSection& section, DWORD directory, const wchar_t* name, WORD id, bool& isDirectory) {
  const std::vector<uint8_t>& bytes = section.bytes;
  if (static_cast<uint64_t>(directory) + sizeof(IMAGE_RESOURCE_DIRECTORY) > bytes.size()) return 0;
  const auto* header = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(bytes.data() + directory);
  const DWORD count = static_cast<DWORD>(header->NumberOfNamedEntries) + header->NumberOfIdEntries;
  const DWORD first = directory + sizeof(IMAGE_RESOURCE_DIRECTORY);
  if (static_cast<uint64_t>(first) + count * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) > bytes.size()) return 0;
  for (DWORD i = 0; i < count; ++i) {
    const auto* entry = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY_ENTRY*>(
        bytes.data() + first + i * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY));
    bool match = false;
    if (name == nullptr) {
      match = !entry->NameIsString && entry->Id == id;
    } else if (entry->NameIsString && static_cast<uint64_t>(entry->NameOffset) + 2 <= bytes.size()) {
      const auto* text = reinterpret_cast<const IMAGE_RESOURCE_DIR_STRING_U*>(bytes.data() + entry->NameOffset);
      match = static_cast<uint64_t>(entry->NameOffset) + 2 + text->Length * sizeof(WCHAR) <= bytes.size() &&
              CompareStringOrdinal(text->NameString, text->Length, name, -1, TRUE) == CSTR_EQUAL;
    }
    if (!match) continue;
    isDirectory = entry->DataIsDirectory;
    return entry->OffsetToDirectory;
  }
  return 0;
}

// The data entry of the named resource's first language, as an offset into the section, or 0.
DWORD FindDataEntry(const ResourceSection& section, const wchar_t* type, const wchar_t* name) {
  bool isDirectory = false;
  const DWORD types = FindEntry(section, 0, type, 0, isDirectory);
  if (types == 0 || !isDirectory) return 0;
  const DWORD languages = FindEntry(section, types, name, 0, isDirectory);
  if (languages == 0 || !isDirectory) return 0;
  const auto* header = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(section.bytes.data() + languages);
  if (header->NumberOfNamedEntries + header->NumberOfIdEntries != 1) return 0;
  const auto* entry = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY_ENTRY*>(section.bytes.data() + languages +
                                                                              sizeof(IMAGE_RESOURCE_DIRECTORY));
  if (entry->DataIsDirectory ||
      static_cast<uint64_t>(entry->OffsetToData) + sizeof(IMAGE_RESOURCE_DATA_ENTRY) > section.bytes.size()) {
    return 0;
  }
  return entry->OffsetToData;
}

// Copies the first size bytes of the payload's file into file at offset; fills error on failure, naming
// the file that failed.
bool CopyPayload(HANDLE file, uint64_t offset, const PlannedPayload& payload, uint64_t size, Copying& copying,
                 const std::wstring& written, std::wstring& error) {
  FileHolder input(CreateFileW(payload.file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  const CopyFault fault = input.IsValid() ? CopyBytes(input.Get(), file, offset, size, copying) : CopyFault::kReading;
  if (fault == CopyFault::kReading) {
    error =
        Format(L"reading the %ls %ls: %ls", payload.role, payload.given.c_str(), SystemMessage(GetLastError()).c_str());
  } else if (fault != CopyFault::kNone) {
    error = L"writing " + written + L": " + SystemMessage(GetLastError());
  }
  return fault == CopyFault::kNone;
}

}  // namespace

bool PlacePayloads(const std::wstring& path, const std::wstring& written, const std::vector<PlannedPayload>& payloads,
                   const std::vector<uint64_t>& sizes, Progress& progress, std::wstring& error) {
  const size_t count = payloads.size();
  FileHolder file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  uint8_t headers[kImageHeaderBytes];
  if (!file.IsValid() || !ReadAt(file.Get(), 0, headers, sizeof(headers))) {
    error = L"opening " + written + L": " + SystemMessage(GetLastError());
    return false;
  }
  ImageFacts facts;
  if (!ReadImageFacts(headers, sizeof(headers), facts)) {
    error = L"the packed image has no PE headers";
    return false;
  }
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(headers);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(headers + dos->e_lfanew);
  IMAGE_OPTIONAL_HEADER64& optional = nt->OptionalHeader;
  const size_t sectionsAt = static_cast<size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                            nt->FileHeader.SizeOfOptionalHeader;
  const WORD sectionCount = nt->FileHeader.NumberOfSections;
  if (sectionsAt + sectionCount * sizeof(IMAGE_SECTION_HEADER) > sizeof(headers) ||
      optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    error = L"the packed image's section table is not where it can be read";
    return false;
  }
  auto* sections = reinterpret_cast<IMAGE_SECTION_HEADER*>(headers + sectionsAt);
  IMAGE_DATA_DIRECTORY& resourceDirectory = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
  IMAGE_DATA_DIRECTORY& relocationDirectory = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  WORD resourceIndex = sectionCount;
  for (WORD i = 0; i < sectionCount; ++i) {
    if (sections[i].VirtualAddress == resourceDirectory.VirtualAddress) resourceIndex = i;
  }
  // After the resources, only the base relocations: nothing else refers to them but their directory entry.
  const bool relocationsLast = resourceIndex + 2 == sectionCount &&
                               relocationDirectory.VirtualAddress == sections[resourceIndex + 1].VirtualAddress;
  if (resourceIndex == sectionCount || (resourceIndex + 1 != sectionCount && !relocationsLast)) {
    error = L"the packed image's resource section is not the last one (base relocations aside)";
    return false;
  }
  IMAGE_SECTION_HEADER& resources = sections[resourceIndex];

  ResourceSection section;
  section.rva = resources.VirtualAddress;
  section.bytes.resize(resources.SizeOfRawData);
  // Read before anything is written: the payloads go where the relocations were.
  std::vector<uint8_t> relocations(relocationsLast ? sections[resourceIndex + 1].SizeOfRawData : 0);
  if (!ReadAt(file.Get(), resources.PointerToRawData, section.bytes.data(), resources.SizeOfRawData) ||
      (relocationsLast && !ReadAt(file.Get(), sections[resourceIndex + 1].PointerToRawData, relocations.data(),
                                  static_cast<DWORD>(relocations.size())))) {
    error = L"reading " + written + L": " + SystemMessage(GetLastError());
    return false;
  }

  // Each payload after all the resource update wrote, in the order given. Its section's virtual size does
  // not always cover its data: the raw size does.
  uint64_t end = resources.SizeOfRawData;
  std::vector<DWORD> offsets(count);
  for (size_t i = 0; i < count; ++i) {
    const DWORD entry = FindDataEntry(section, payloads[i].type, payloads[i].name);
    if (entry == 0) {
      error = Format(L"the packed image has no stand-in for %ls %ls", payloads[i].type, payloads[i].name);
      return false;
    }
    auto* data = reinterpret_cast<IMAGE_RESOURCE_DATA_ENTRY*>(section.bytes.data() + entry);
    offsets[i] = static_cast<DWORD>(end);
    data->OffsetToData = section.rva + static_cast<DWORD>(end);
    data->Size = static_cast<DWORD>(sizes[i]);
    end = AlignUp(static_cast<DWORD>(end + sizes[i]), kPayloadAlignment);
    if (end >= kMaxInstallerBytes) {
      error = L"the payloads do not fit in an installer";
      return false;
    }
  }
  const DWORD oldRawSize = resources.SizeOfRawData;
  // The linker marks .rsrc writable, and the resource update keeps the mark. The payloads are only ever
  // read: a read-only section lets no stray write change them in memory.
  resources.Characteristics &= ~static_cast<DWORD>(IMAGE_SCN_MEM_WRITE);
  resources.Misc.VirtualSize = static_cast<DWORD>(end);
  resources.SizeOfRawData = AlignUp(static_cast<DWORD>(end), optional.FileAlignment);
  resourceDirectory.Size = resources.Misc.VirtualSize;
  optional.SizeOfInitializedData += resources.SizeOfRawData - oldRawSize;
  DWORD imageEnd = resources.VirtualAddress + resources.Misc.VirtualSize;
  uint64_t fileEnd = static_cast<uint64_t>(resources.PointerToRawData) + resources.SizeOfRawData;
  if (relocationsLast) {
    IMAGE_SECTION_HEADER& moved = sections[resourceIndex + 1];
    moved.VirtualAddress = AlignUp(imageEnd, optional.SectionAlignment);
    moved.PointerToRawData = static_cast<DWORD>(fileEnd);
    relocationDirectory.VirtualAddress = moved.VirtualAddress;
    imageEnd = moved.VirtualAddress + moved.Misc.VirtualSize;
    fileEnd += moved.SizeOfRawData;
  }
  optional.SizeOfImage = AlignUp(imageEnd, optional.SectionAlignment);

  uint64_t total = 0;
  for (uint64_t each : sizes) total += each;
  Copying copying(&progress, total);
  LARGE_INTEGER size;
  size.QuadPart = static_cast<LONGLONG>(fileEnd);
  // Grown first, so that the gaps between the payloads read as zeros, the same on every packing.
  bool done = SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(file.Get()) &&
              WriteAt(file.Get(), resources.PointerToRawData, section.bytes.data(), oldRawSize);
  if (!done) {
    error = L"writing " + written + L": " + SystemMessage(GetLastError());
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!CopyPayload(file.Get(), resources.PointerToRawData + offsets[i], payloads[i], sizes[i], copying, written,
                     error)) {
      return false;
    }
  }
  done = (!relocationsLast || WriteAt(file.Get(), sections[resourceIndex + 1].PointerToRawData, relocations.data(),
                                      static_cast<DWORD>(relocations.size()))) &&
         WriteAt(file.Get(), 0, headers, sizeof(headers));
  if (!done) error = L"writing " + written + L": " + SystemMessage(GetLastError());
  return done;
}
