#include "tools/files.h"

#include "text/holders.h"
#include "tools/interruption.h"

namespace {

constexpr DWORD kCopyBytes = 1 << 20;
// The longest path that every Windows program, the loader and the version library take: MAX_PATH less
// the terminator.
constexpr size_t kMaxPathLength = MAX_PATH - 1;
// "itp1a2b.tmp": the name of the file an output is made in, beside it.
constexpr size_t kTemporaryNameLength = 11;

// Whether name (one component, letter case aside, and with whatever follows its first dot and the spaces
// before that) is a device of Windows' own: CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, and the
// same with a superscript 1, 2 or 3. Such a name opens the device in every folder.
bool IsDeviceName(const std::wstring& name) {
  size_t length = name.find(L'.');
  if (length == std::wstring::npos) length = name.size();
  while (length > 0 && name[length - 1] == L' ') --length;
  const std::wstring base = name.substr(0, length);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL"}) {
    if (CompareStringOrdinal(base.c_str(), -1, device, -1, TRUE) == CSTR_EQUAL) return true;
  }
  if (base.size() != 4) return false;
  const bool port = CompareStringOrdinal(base.c_str(), 3, L"COM", 3, TRUE) == CSTR_EQUAL ||
                    CompareStringOrdinal(base.c_str(), 3, L"LPT", 3, TRUE) == CSTR_EQUAL;
  const wchar_t digit = base[3];
  return port && ((digit >= L'1' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

// Empty when Windows can hold a file at the output as typed (given) and as a full path, and the file it is
// made in beside it; otherwise why not. Checked before any work, as Wine would otherwise make files
// that Windows cannot (a name with a colon, one ending in a dot) or open a device in place of a file.
std::wstring OutputNameFault(const std::wstring& output, const std::wstring& given) {
  const size_t slash = given.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? given : given.substr(slash + 1);
  // A drive letter, alone or after the \\?\ prefix, is the only place for a colon.
  const size_t drive = given.compare(0, 4, L"\\\\?\\") == 0 ? 5 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    const wchar_t c = given[i];
    const bool driveColon = i == drive && i + 1 < given.size() && (given[i + 1] == L'\\' || given[i + 1] == L'/');
    if (c == L':' && !driveColon) {
      return Format(L"the output %ls holds a colon, which Windows takes only after a drive letter (as in Z:\\)",
                    given.c_str());
    }
    if (c < 0x20 || (wcschr(L"<>\"|*?", c) != nullptr && !(drive == 5 && i == 2))) {
      return Format(L"the output %ls holds a character that Windows does not allow in a file name (U+%04X)",
                    given.c_str(), static_cast<unsigned>(c));
    }
  }
  if (!name.empty() && (name.back() == L'.' || name.back() == L' ') && name != L"." && name != L"..") {
    return Format(L"the output %ls ends in a %ls, which Windows drops from a file's name", given.c_str(),
                  name.back() == L'.' ? L"dot" : L"space");
  }
  if (IsDeviceName(name)) {
    return Format(L"the output %ls is named as a device of Windows (%ls), which holds no file", given.c_str(),
                  name.c_str());
  }
  if (output.size() > kMaxPathLength) {
    return Format(
        L"the output %ls is too long a path for Windows: %zu characters with its folder, where Windows "
        L"programs take %zu",
        given.c_str(), output.size(), kMaxPathLength);
  }
  if (output.find_last_of(L'\\') + 1 + kTemporaryNameLength > kMaxPathLength) {
    return Format(
        L"the output %ls lies in too long a folder for Windows: its path leaves no room for the file of "
        L"%zu characters that the output is made in beside it (Windows programs take %zu)",
        given.c_str(), kTemporaryNameLength, kMaxPathLength);
  }
  return std::wstring();
}

}  // namespace

bool FullPath(const std::wstring& path, std::wstring& full) {
  wchar_t buffer[32768];
  const DWORD length = GetFullPathNameW(path.c_str(), 32768, buffer, nullptr);
  if (length == 0 || length >= 32768) return false;
  full.assign(buffer, length);
  return true;
}

std::wstring OpenInput(InputFile& input) {
  FileHolder file(CreateFileW(input.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return OpenFault(input.role, input.given, GetLastError());
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.Get(), &size) || !GetFileInformationByHandle(file.Get(), &input.identity)) {
    return Format(L"cannot read the %ls %ls: %ls", input.role, input.given.c_str(),
                  SystemMessage(GetLastError()).c_str());
  }
  if (input.identity.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Format(L"the %ls %ls is a folder, not a file", input.role, input.given.c_str());
  }
  input.size = static_cast<uint64_t>(size.QuadPart);
  if (input.size == 0) return Format(L"the %ls %ls is empty", input.role, input.given.c_str());
  return std::wstring();
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::wstring OutputFault(const std::wstring& output, const std::wstring& given, const InputFile* inputs, size_t count) {
  std::wstring nameFault = OutputNameFault(output, given);
  if (!nameFault.empty()) return nameFault;
  for (size_t i = 0; i < count; ++i) {
    if (CompareStringOrdinal(output.c_str(), -1, inputs[i].path.c_str(), -1, TRUE) == CSTR_EQUAL) {
      return Format(L"the output %ls is the %ls", given.c_str(), inputs[i].role);
    }
  }
  // The folder must be there: the output is made beside its final place.
  const std::wstring folder = output.substr(0, output.find_last_of(L'\\') + 1);
  const DWORD folderAttributes = GetFileAttributesW(folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES) {
    return Format(L"the folder of the output %ls does not exist", given.c_str());
  }
  if ((folderAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Format(L"the output %ls lies in %ls, which is a file, not a folder", given.c_str(), folder.c_str());
  }
  const DWORD attributes = GetFileAttributesW(output.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::wstring();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Format(L"the output %ls is a folder", given.c_str());
  FileHolder file(CreateFileW(output.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
  BY_HANDLE_FILE_INFORMATION identity = {};
  if (!file.IsValid() || !GetFileInformationByHandle(file.Get(), &identity)) {
    return Format(L"cannot tell whether the output %ls is one of the inputs", given.c_str());
  }
  for (size_t i = 0; i < count; ++i) {
    if (SameFile(identity, inputs[i].identity)) {
      return Format(L"the output %ls is the same file as the %ls", given.c_str(), inputs[i].role);
    }
  }
  return std::wstring();
}

bool ReadHead(const std::wstring& path, uint8_t* head, size_t capacity, size_t& size) {
  FileHolder file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  DWORD read = 0;
  if (!file.IsValid() || !ReadFile(file.Get(), head, static_cast<DWORD>(capacity), &read, nullptr)) return false;
  size = read;
  return true;
}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) DeleteFileW(path_.c_str());  // result not needed: best effort on a failed command
}

bool MakeTemporaryFile(const std::wstring& folder, const wchar_t* prefix, TemporaryFile& file) {
  // Tried in order from a number of this moment and process, as the system's temporary names are.
  const DWORD first = (GetTickCount() ^ GetCurrentProcessId() << 4) & 0xFFFF;
  for (DWORD step = 0; step <= 0xFFFF; ++step) {
    const std::wstring path = folder + prefix + Format(L"%04lx.tmp", (first + step) & 0xFFFF);
    HANDLE made = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made != INVALID_HANDLE_VALUE) {
      CloseHandle(made);
      file.Set(path);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

Copying::Copying(Progress* progress, uint64_t total) : buffer(kCopyBytes), progress(progress), total(total) {}

CopyFault CopyBytes(HANDLE source, HANDLE target, uint64_t offset, uint64_t size, Copying& copying) {
  std::vector<uint8_t>& buffer = copying.buffer;
  for (uint64_t done = 0; done < size;) {
    if (Interrupted()) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return CopyFault::kInterrupted;
    }
    const DWORD step = static_cast<DWORD>(size - done < buffer.size() ? size - done : buffer.size());
    DWORD read = 0;
    if (!ReadFile(source, buffer.data(), step, &read, nullptr)) return CopyFault::kReading;
    if (read != step) {
      SetLastError(ERROR_HANDLE_EOF);  // the input shrank
      return CopyFault::kReading;
    }
    if (!WriteAt(target, offset + done, buffer.data(), step)) return CopyFault::kWriting;
    done += step;
    copying.copied += step;
    if (copying.progress != nullptr) copying.progress->Share(copying.copied, copying.total);
  }
  return CopyFault::kNone;
}

bool ReadAt(HANDLE file, uint64_t offset, void* bytes, DWORD size) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (!ReadFile(file, bytes, size, &done, &at)) return false;
  if (done != size) SetLastError(ERROR_HANDLE_EOF);
  return done == size;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* bytes, DWORD size) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (!WriteFile(file, bytes, size, &done, &at)) return false;
  // A disk that fills up takes part of a write and reports success.
  if (done != size) SetLastError(ERROR_DISK_FULL);
  return done == size;
}

bool OutputBeside::Make() {
  return MakeTemporaryFile(output_.substr(0, output_.find_last_of(L'\\') + 1), L"itp", file_);
}

bool OutputBeside::PutInPlace() {
  if (!MoveFileExW(file_.path().c_str(), output_.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  file_.Keep();
  return true;
}

bool MappedFile::Open(const std::wstring& path, uint64_t maxBytes) {
  FileHolder file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size;
  if (!file.IsValid() || !GetFileSizeEx(file.Get(), &size)) return false;
  if (size.QuadPart == 0 || static_cast<uint64_t>(size.QuadPart) > maxBytes) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  HandleHolder mapping(CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.IsValid()) return false;
  view_ = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0);
  if (view_ != nullptr) size_ = static_cast<DWORD>(size.QuadPart);
  return view_ != nullptr;
}

MappedFile::~MappedFile() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
}
