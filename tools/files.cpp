#include "tools/files.h"

#include "text/holders.h"
#include "tools/output.h"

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

bool OutputBeside::Make() {
  const std::wstring folder = output_.substr(0, output_.find_last_of(L'\\') + 1);
  wchar_t name[MAX_PATH];
  if (!GetTempFileNameW(folder.c_str(), L"itp", 0, name)) return false;
  file_.Set(name);
  return true;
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
