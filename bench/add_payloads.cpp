// add_payloads HARNESS OUTPUT [ARCHIVE [CABINET]]
// Copies HARNESS to OUTPUT and adds the payload resources in the shipped layout: ARCHIVE as "B7"
// "BROWSER.PACKED.7Z", CABINET as "BL" "SETUP.EX_". The harness must carry no COFF symbol table (link it
// with -s): the resource update puts its new section after such a table, outside the mapped image.
#include <windows.h>

#include <stdio.h>

#include "text/holders.h"

namespace {

// A read-only view of a whole file. The resource update keeps its own copy of the bytes, so the view is
// released right after each update and the memory of the tool stays at one copy per payload.
class MappedFile {
 public:
  explicit MappedFile(const wchar_t* path) {
    FileHolder file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size;
    if (!file.IsValid() || !GetFileSizeEx(file.Get(), &size) || size.QuadPart == 0 || size.HighPart != 0) return;
    HandleHolder mapping(CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.IsValid()) return;
    view_ = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0);
    if (view_ != nullptr) size_ = size.LowPart;
  }
  ~MappedFile() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void* Data() const { return view_; }
  DWORD Size() const { return size_; }

 private:
  void* view_ = nullptr;
  DWORD size_ = 0;
};

bool AddPayload(HANDLE update, const wchar_t* type, const wchar_t* name, const wchar_t* path) {
  const MappedFile payload(path);
  if (payload.Data() == nullptr) {
    fwprintf(stderr, L"add_payloads: cannot read %ls (error %lu)\n", path, GetLastError());
    return false;
  }
  if (!UpdateResourceW(update, type, name, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), payload.Data(),
                       payload.Size())) {
    fwprintf(stderr, L"add_payloads: UpdateResourceW %ls/%ls failed (error %lu)\n", type, name, GetLastError());
    return false;
  }
  return true;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
  if (count < 3 || count > 5) {
    fwprintf(stderr, L"usage: add_payloads HARNESS OUTPUT [ARCHIVE [CABINET]]\n");
    return 2;
  }
  if (!CopyFileW(arguments[1], arguments[2], FALSE)) {
    fwprintf(stderr, L"add_payloads: cannot copy %ls to %ls (error %lu)\n", arguments[1], arguments[2],
             GetLastError());
    return 1;
  }
  if (count == 3) return 0;

  HANDLE update = BeginUpdateResourceW(arguments[2], FALSE);
  if (update == nullptr) {
    fwprintf(stderr, L"add_payloads: BeginUpdateResourceW failed (error %lu)\n", GetLastError());
    return 1;
  }
  bool added = AddPayload(update, L"B7", L"BROWSER.PACKED.7Z", arguments[3]);
  if (added && count == 5) added = AddPayload(update, L"BL", L"SETUP.EX_", arguments[4]);
  if (!EndUpdateResourceW(update, added ? FALSE : TRUE)) {
    fwprintf(stderr, L"add_payloads: EndUpdateResourceW failed (error %lu)\n", GetLastError());
    return 1;
  }
  return added ? 0 : 1;
}
