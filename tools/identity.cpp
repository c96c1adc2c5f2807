// Icon and version information. The version block is written as the resource compiler writes it (every
// block on a 4-byte boundary, lengths in bytes except a string's, which counts its characters and
// terminator), in US English and UTF-16; it is read back through the system's version library, as Explorer
// reads it.
#include "tools/identity.h"

#include "text/holders.h"
#include "tools/image.h"
#include "tools/output.h"

namespace {

// Explorer shows a line of each; a longer text is cut in every view of it.
constexpr size_t kMaxVersionText = 255;
// An icon of every size up to 256x256 in 32 bits is well under a megabyte.
constexpr uint64_t kMaxIconFileBytes = uint64_t{16} * 1024 * 1024;
// Written low word first by Dword, this becomes the bytes 09 04 B0 04, which ReadVersion takes
// back as two WORDs, language 0x0409 and then code page 0x04B0. Printed in that order they give
// the table key below, so the two constants have to change together.
constexpr DWORD kTranslation = 0x04B00409;  // US English (0x0409), UTF-16 (code page 1200, 0x04B0)
constexpr wchar_t kTranslationKey[] = L"040904B0";

// One table drives the writing, the checking and the reading of the texts. The option only names a
// field in messages, the key is its name inside the block, and the member pointer lets one loop
// reach the field in whichever identity it is given.
struct TextField {
  const wchar_t* option;
  const wchar_t* key;
  const std::wstring FileIdentity::*field;
};
// In the order the block carries them.
constexpr TextField kTextFields[] = {
    {L"--company", L"CompanyName", &FileIdentity::company},
    {L"--description", L"FileDescription", &FileIdentity::description},
    {L"--file-version", L"FileVersion", &FileIdentity::fileVersion},
    {L"--copyright", L"LegalCopyright", &FileIdentity::copyright},
    {L"--product-name", L"ProductName", &FileIdentity::productName},
    {L"--product-version", L"ProductVersion", &FileIdentity::productVersion},
};

// Decides whether a version resource is made at all, and whether one already in the image counts
// as a clash. The icon plays no part in it.
bool HasVersionFields(const FileIdentity& identity) {
  for (const TextField& field : kTextFields) {
    if (!(identity.*field.field).empty()) return true;
  }
  return false;
}

// "1" to "1.2.3.4" as the fixed block's two 32-bit halves; missing parts are 0.
bool ParseVersion(const std::wstring& text, DWORD& high, DWORD& low) {
  // Parts that the text does not give keep this 0, so "1.2" ends as high 0x00010002 and low 0.
  uint32_t parts[4] = {};
  size_t part = 0;
  size_t digits = 0;
  for (wchar_t c : text) {
    if (c == L'.') {
      // A dot needs a digit before it, which refuses ".1" and "1..2". The fourth dot would start a
      // fifth part and is refused here, before parts could be indexed out of range.
      if (digits == 0 || ++part == 4) return false;
      digits = 0;
    } else if (c >= L'0' && c <= L'9' && digits < 5) {
      parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - L'0');
      // Five digits reach 99999 at most, so the sum cannot overflow 32 bits before this test.
      // 65535 passes and 65536 does not; leading zeros count as digits, so "000001" is refused.
      if (parts[part] > 0xFFFF) return false;
      ++digits;
    } else {
      return false;
    }
  }
  // Catches the empty text and one that ends in a dot, such as "1.". The outputs are set only
  // after this, so a refused text leaves the caller's values as they were.
  if (digits == 0) return false;
  high = parts[0] << 16 | parts[1];
  low = parts[2] << 16 | parts[3];
  return true;
}

std::wstring VersionText(DWORD high, DWORD low) {
  return Format(L"%lu.%lu.%lu.%lu", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
}

// Builds nested version blocks in one growing buffer. Open writes a header with a length of 0 and
// returns where it starts; Close fills that length in once the content is known. Blocks are closed
// innermost first, so that a parent's length covers its children. MakeIcon uses only the plain
// writers, which never pad, because an icon directory is packed tightly.
class BlockWriter {
 public:
  std::vector<uint8_t> bytes;

  size_t Open(const wchar_t* key, uint16_t valueLength, uint16_t type) {
    // Padding is added before a block rather than after one. It therefore counts towards the
    // parent's length but not towards that of the sibling just closed.
    Align();
    const size_t at = bytes.size();
    Word(0);  // the length, once the block is closed
    Word(valueLength);
    Word(type);
    Text(key);
    // The value, or the first child, must start on a 4-byte boundary too. For the root, 6 bytes of
    // header and 32 of key make 38, so two zero bytes follow and the value begins at 40.
    Align();
    return at;
  }
  void Close(size_t at) {
    const size_t length = bytes.size() - at;
    // Only 16 bits are stored. Six texts of at most 255 characters, the limit IdentityFault sets,
    // keep the whole block at a few thousand bytes; a much higher limit would have to be weighed
    // against this field.
    bytes[at] = static_cast<uint8_t>(length);
    bytes[at + 1] = static_cast<uint8_t>(length >> 8);
  }
  void Word(uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  void Dword(DWORD value) {
    Word(static_cast<uint16_t>(value));
    Word(static_cast<uint16_t>(value >> 16));
  }
  void Text(const std::wstring& text) {
    // A wchar_t is one UTF-16 unit on Windows, so a character outside the basic plane passes
    // through as its two surrogates.
    for (wchar_t c : text) Word(c);
    Word(0);
  }

 private:
  void Align() {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }
};

std::vector<uint8_t> VersionBlock(const FileIdentity& identity) {
  // Either version stands in for the other, so that Explorer shows both.
  FileIdentity filled = identity;
  if (filled.fileVersion.empty()) filled.fileVersion = filled.productVersion;
  if (filled.productVersion.empty()) filled.productVersion = filled.fileVersion;
  DWORD fileHigh = 0, fileLow = 0, productHigh = 0, productLow = 0;
  if (!filled.fileVersion.empty()) ParseVersion(filled.fileVersion, fileHigh, fileLow);
  if (!filled.productVersion.empty()) ParseVersion(filled.productVersion, productHigh, productLow);

  BlockWriter block;
  const size_t root = block.Open(L"VS_VERSION_INFO", sizeof(VS_FIXEDFILEINFO), 0);
  const DWORD fixed[13] = {VS_FFI_SIGNATURE,
                           VS_FFI_STRUCVERSION,
                           fileHigh,
                           fileLow,
                           productHigh,
                           productLow,
                           VS_FFI_FILEFLAGSMASK,
                           0,
                           VOS_NT_WINDOWS32,
                           VFT_APP,
                           0,
                           0,
                           0};
  for (DWORD value : fixed) block.Dword(value);
  const size_t strings = block.Open(L"StringFileInfo", 0, 1);
  const size_t table = block.Open(kTranslationKey, 0, 1);
  for (const TextField& field : kTextFields) {
    const std::wstring& value = filled.*field.field;
    if (value.empty()) continue;
    const size_t entry = block.Open(field.key, static_cast<uint16_t>(value.size() + 1), 1);
    block.Text(value);
    block.Close(entry);
  }
  block.Close(table);
  block.Close(strings);
  const size_t variables = block.Open(L"VarFileInfo", 0, 1);
  const size_t translation = block.Open(L"Translation", 4, 0);
  block.Dword(kTranslation);
  block.Close(translation);
  block.Close(variables);
  block.Close(root);
  return block.bytes;
}

// Put together from single bytes, so the pointer need not be aligned. Neither reader knows where
// its buffer ends; the callers check that first.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(Read16(p)) | static_cast<uint32_t>(Read16(p + 2)) << 16;
}

bool ReadWhole(const std::wstring& path, std::vector<uint8_t>& bytes, std::wstring& fault) {
  FileHolder file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.IsValid()) {
    fault = OpenFault(L"icon", path, GetLastError());
    return false;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.Get(), &size)) {
    fault = Format(L"cannot read the icon %ls: %ls", path.c_str(), SystemMessage(GetLastError()).c_str());
    return false;
  }
  if (static_cast<uint64_t>(size.QuadPart) >= kMaxIconFileBytes) {
    fault = Format(L"the icon %ls has %ls bytes; an icon file stays below %ls", path.c_str(),
                   Thousands(size.QuadPart).c_str(), Thousands(kMaxIconFileBytes).c_str());
    return false;
  }
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  if (!bytes.empty() &&
      (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size())) {
    fault = Format(L"cannot read the icon %ls: %ls", path.c_str(), SystemMessage(GetLastError()).c_str());
    return false;
  }
  return true;
}

// An .ico file: a 6-byte header (0, type 1, count), 16-byte entries (width, height, colours, 0, planes,
// bit count, size, offset) and the images, each a PNG or a bitmap without its file header.
bool MakeIcon(const std::wstring& path, IdentityResources& made, std::wstring& fault) {
  std::vector<uint8_t> file;
  if (!ReadWhole(path, file, fault)) return false;
  const wchar_t* name = path.c_str();
  if (file.size() < 6 || Read16(file.data()) != 0 || (Read16(&file[2]) != 1 && Read16(&file[2]) != 2)) {
    fault = Format(L"the icon %ls is not an icon file (no .ico header)", name);
    return false;
  }
  if (Read16(&file[2]) == 2) {
    fault = Format(L"the icon %ls is a cursor file, not an icon", name);
    return false;
  }
  const size_t count = Read16(&file[4]);
  const size_t directoryEnd = 6 + 16 * count;
  if (count == 0) {
    fault = Format(L"the icon %ls holds no image", name);
    return false;
  }
  if (directoryEnd > file.size()) {
    fault = Format(L"the icon %ls is cut short: its directory of %zu images needs %zu bytes, the file has %zu", name,
                   count, directoryEnd, file.size());
    return false;
  }
  BlockWriter group;
  group.Word(0);
  group.Word(1);
  group.Word(static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = &file[6 + 16 * i];
    const uint64_t size = Read32(entry + 8);
    const uint64_t offset = Read32(entry + 12);
    if (size == 0 || offset < directoryEnd || offset + size > file.size()) {
      fault = Format(
          L"the icon %ls is damaged: image %zu of %zu (bytes %llu to %llu) lies outside its %zu bytes "
          L"of images",
          name, i + 1, count, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + size),
          file.size());
      return false;
    }
    const uint8_t* image = &file[offset];
    static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool png = size >= 8 && memcmp(image, kPng, 8) == 0;
    const bool bitmap = size >= 40 && Read32(image) >= 40 && Read32(image) <= size;
    if (!png && !bitmap) {
      fault = Format(L"the icon %ls is damaged: image %zu of %zu is neither a PNG nor a bitmap", name, i + 1, count);
      return false;
    }
    uint16_t planes = Read16(entry + 4);
    uint16_t bitCount = Read16(entry + 6);
    // Windows picks an image by its bit count; many files leave it 0 where the bitmap says it.
    if (bitmap && bitCount == 0) {
      planes = 1;
      bitCount = Read16(image + 14);
    }
    for (int b = 0; b < 4; ++b) group.bytes.push_back(entry[b]);
    group.Word(planes);
    group.Word(bitCount);
    group.Dword(static_cast<DWORD>(size));
    group.Word(static_cast<uint16_t>(i + 1));  // the RT_ICON id
    made.icons.emplace_back(image, image + size);
  }
  made.iconGroup = group.bytes;
  return true;
}

// Copies the name, because the pointer is only good during the callback, and writes a numeric id
// as "#1". Returning FALSE ends the enumeration after one entry; the enumeration then reports
// failure, so FirstName goes by the string instead.
BOOL CALLBACK NoteFirst(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR user) {
  auto* first = reinterpret_cast<std::wstring*>(user);
  *first = IS_INTRESOURCE(name) ? Format(L"#%u", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name))) : name;
  return FALSE;
}

// The first entry of a type, as resource enumeration orders them (names before ids), or empty.
std::wstring FirstName(HMODULE module, const wchar_t* type) {
  std::wstring first;
  EnumResourceNamesW(module, type, NoteFirst, reinterpret_cast<LONG_PTR>(&first));  // none: stays empty
  return first;
}

const uint8_t* Bytes(HMODULE module, const wchar_t* type, const wchar_t* name, DWORD& size) {
  return static_cast<const uint8_t*>(ResourceBytes(module, type, name, size));
}

// Turns the text made by NoteFirst back into what the resource functions take: "#1" becomes the id
// 1. Any other name is returned as a pointer into the argument, which therefore has to outlive its
// use.
const wchar_t* AsResourceName(const std::wstring& name) {
  return name[0] == L'#' ? MAKEINTRESOURCEW(_wtoi(name.c_str() + 1)) : name.c_str();
}

void ReadIcon(HMODULE module, Inspection& inspection) {
  const std::wstring group = FirstName(module, RT_GROUP_ICON);
  if (group.empty()) {
    inspection.lines.push_back(L"icon: none");
    return;
  }
  DWORD size = 0;
  const uint8_t* bytes = Bytes(module, RT_GROUP_ICON, AsResourceName(group), size);
  const size_t count = bytes != nullptr && size >= 6 ? Read16(bytes + 4) : 0;
  std::wstring listed;
  for (size_t i = 0; i < count && 6 + 14 * (i + 1) <= size; ++i) {
    const uint8_t* entry = bytes + 6 + 14 * i;
    IconImage image;
    image.width = entry[0] == 0 ? 256 : entry[0];
    image.height = entry[1] == 0 ? 256 : entry[1];
    image.bitCount = Read16(entry + 6);
    image.size = Read32(entry + 8);
    DWORD found = 0;
    image.present =
        Bytes(module, RT_ICON, MAKEINTRESOURCEW(Read16(entry + 12)), found) != nullptr && found == image.size;
    inspection.icon.push_back(image);
    listed += Format(L"%ls%ux%u %u-bit%ls", listed.empty() ? L"" : L", ", image.width, image.height, image.bitCount,
                     image.present ? L"" : L" (its image is missing)");
  }
  inspection.lines.push_back(Format(L"icon: group %ls, %zu image%ls: %ls", group.c_str(), inspection.icon.size(),
                                    inspection.icon.size() == 1 ? L"" : L"s", listed.c_str()));
}

void ReadVersion(const wchar_t* path, Inspection& inspection) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<uint8_t> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The order matters: a size of 0 ends the test before the empty buffer is used, and fixed is
  // looked at only once the query has set it. It points into block, which must stay alive until
  // the last query below.
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE) {
    inspection.lines.push_back(L"version information: none");
    return;
  }
  inspection.hasVersionInfo = true;
  inspection.fixedFileVersion = VersionText(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  inspection.fixedProductVersion = VersionText(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  inspection.lines.push_back(Format(L"version information: file version %ls, product version %ls",
                                    inspection.fixedFileVersion.c_str(), inspection.fixedProductVersion.c_str()));
  // The strings of the first translation the block lists, as Explorer takes them.
  void* found = nullptr;
  // Used when the block lists no translation; it is the table that VersionBlock writes.
  std::wstring table = kTranslationKey;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &found, &length) && length >= 4) {
    const WORD* translation = static_cast<const WORD*>(found);
    table = Format(L"%04X%04X", translation[0], translation[1]);
  }
  for (const TextField& field : kTextFields) {
    const std::wstring query = L"\\StringFileInfo\\" + table + L"\\" + field.key;
    found = nullptr;
    if (!VerQueryValueW(block.data(), query.c_str(), &found, &length) || found == nullptr) continue;
    const wchar_t* value = static_cast<const wchar_t*>(found);
    // The length bounds the search for the terminator, so the copy ends there or at the end of the
    // value, whichever comes first.
    inspection.versionStrings.push_back({field.key, std::wstring(value, wcsnlen(value, length))});
    inspection.lines.push_back(Format(L"  %-16ls \"%ls\"", field.key, inspection.versionStrings.back().value.c_str()));
  }
}

}  // namespace

uint64_t IdentityResources::Bytes() const {
  uint64_t total = iconGroup.size() + version.size();
  for (const std::vector<uint8_t>& icon : icons) total += icon.size();
  return total;
}

bool HasResourcesOfType(HMODULE module, const wchar_t* type) { return !FirstName(module, type).empty(); }

// Checks the length and characters of every text first, then the form of the two versions. The
// first fault found is returned; empty fields are never one.
std::wstring IdentityFault(const FileIdentity& identity) {
  for (const TextField& field : kTextFields) {
    const std::wstring& value = identity.*field.field;
    if (value.empty()) continue;
    if (value.size() > kMaxVersionText) {
      return Format(L"%ls has %zu characters; version information holds %zu", field.option, value.size(),
                    kMaxVersionText);
    }
    for (size_t i = 0; i < value.size(); ++i) {
      // Refuses the control characters U+0000 to U+001F and U+007F to U+009F, line breaks and tabs
      // among them. Positions are counted from 1: a tab after one letter is reported as character
      // 2, U+0009.
      if (value[i] < 0x20 || (value[i] >= 0x7F && value[i] <= 0x9F)) {
        return Format(L"%ls is not one line of text: character %zu is U+%04X", field.option, i + 1,
                      static_cast<unsigned>(value[i]));
      }
    }
  }
  DWORD high = 0, low = 0;
  for (const TextField& field : kTextFields) {
    const std::wstring& value = identity.*field.field;
    if (field.field != &FileIdentity::fileVersion && field.field != &FileIdentity::productVersion) continue;
    // Only the verdict matters here; high and low just receive the numbers.
    if (!value.empty() && !ParseVersion(value, high, low)) {
      return Format(L"%ls is one to four numbers from 0 to 65535 between dots (1.2.3.4), not \"%ls\"", field.option,
                    value.c_str());
    }
  }
  return std::wstring();
}

// Starts from empty resources and checks the texts before it opens the icon file. Success leaves
// fault empty; parts that were not asked for stay empty in made.
bool MakeIdentity(const FileIdentity& identity, IdentityResources& made, std::wstring& fault) {
  made = IdentityResources();
  fault = IdentityFault(identity);
  if (!fault.empty()) return false;
  if (!identity.icon.empty() && !MakeIcon(identity.icon, made, fault)) return false;
  if (HasVersionFields(identity)) made.version = VersionBlock(identity);
  return true;
}

std::wstring IdentityClash(HMODULE image, const FileIdentity& identity) {
  // Single images are looked for as well as groups, because the new ones are numbered from 1 and
  // could meet an id already in use.
  if (!identity.icon.empty() && (HasResourcesOfType(image, RT_GROUP_ICON) || HasResourcesOfType(image, RT_ICON))) {
    return L"an icon";
  }
  if (HasVersionFields(identity) && HasResourcesOfType(image, RT_VERSION)) return L"version information";
  return std::wstring();
}

// The icon is read from the loaded module but the version from the file at path, so both arguments
// have to mean the same file.
void ReadIdentity(HMODULE module, const wchar_t* path, Inspection& inspection) {
  ReadIcon(module, inspection);
  ReadVersion(path, inspection);
}
