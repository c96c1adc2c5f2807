#include "scratch.h"

#include <gtest/gtest.h>

std::wstring UniqueName(const std::wstring& prefix) {
  static LONG counter = 0;
  return prefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(InterlockedIncrement(&counter)) +
         L"-" + std::to_wstring(GetTickCount64());
}

ScratchDirectory::ScratchDirectory() {
  wchar_t temp[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  EXPECT_GT(length, 0u);
  path_ = UniqueName(std::wstring(temp, length) + L"bst-") + L"\\";
  EXPECT_TRUE(CreateDirectoryW(path_.c_str(), nullptr)) << GetLastError();
}

ScratchDirectory::~ScratchDirectory() { RemoveTree(path_); }

ScratchUserRoot::ScratchUserRoot() : subKey_(UniqueName(L"Software\\BootstrapperTests\\")) {
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, subKey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key_, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, key_));
}

ScratchUserRoot::~ScratchUserRoot() {
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  if (key_ != nullptr) RegCloseKey(key_);
  RegDeleteTreeW(HKEY_CURRENT_USER, subKey_.c_str());
}

namespace {

constexpr wchar_t kSavedValue[] = L"saved";  // the guarded value's type and bytes, when it existed
// Present when the guarded value's key did not exist: the topmost key of its path that did not either.
constexpr wchar_t kKeyAbsentValue[] = L"keyAbsent";

bool UserKeyExists(const std::wstring& subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The first key on the way down to `subKey` that does not exist; `subKey` itself when they all do.
std::wstring TopmostMissingKey(const std::wstring& subKey) {
  for (size_t end = subKey.find(L'\\');; end = subKey.find(L'\\', end + 1)) {
    const std::wstring prefix = subKey.substr(0, end);
    if (end == std::wstring::npos || !UserKeyExists(prefix)) return prefix;
  }
}

// Puts the guarded value back as its journal recorded it and removes the journal; nothing when there is none.
void RestoreFromJournal(const std::wstring& journal, const std::wstring& subKey, const std::wstring& name) {
  HKEY saved = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, journal.c_str(), 0, KEY_QUERY_VALUE, &saved) != ERROR_SUCCESS) return;
  DWORD type = 0;
  DWORD size = 0;
  std::vector<BYTE> bytes;
  bool existed = RegQueryValueExW(saved, kSavedValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  if (existed) {
    // Bytes past the value are not NUL, or Wine would store a terminator the value did not have.
    bytes.assign(size + 2, 0xFF);
    existed = RegQueryValueExW(saved, kSavedValue, nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS;
  }
  wchar_t topmost[1024];
  DWORD topmostSize = sizeof(topmost);
  const bool keyAbsent =
      RegGetValueW(saved, nullptr, kKeyAbsentValue, RRF_RT_REG_SZ, nullptr, topmost, &topmostSize) == ERROR_SUCCESS;
  RegCloseKey(saved);

  if (existed) {
    WriteUserValue(subKey.c_str(), name.c_str(), type, bytes.data(), size);
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, subKey.c_str(), name.c_str());
    // The keys made for the value go as well, from the value's own up; results not needed: a key that has
    // gained subkeys meanwhile stays, and with it every key above.
    for (std::wstring key = subKey; keyAbsent;) {
      RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
      const size_t parent = key.find_last_of(L'\\');
      if (key.size() <= static_cast<size_t>(lstrlenW(topmost)) || parent == std::wstring::npos) break;
      key.resize(parent);
    }
  }
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, journal.c_str())) << "journal of the guarded value";
}

}  // namespace

UserValueGuard::UserValueGuard(const wchar_t* subKey, const wchar_t* name)
    : subKey_(subKey), name_(name), journal_(L"Software\\BootstrapperTests\\Guarded\\") {
  std::wstring flat = subKey_ + L"/" + name_;
  for (wchar_t& c : flat) {
    if (c == L'\\') c = L'/';
  }
  journal_ += flat;
  turn_ = CreateMutexW(nullptr, FALSE, (L"Local\\BootstrapperTests-" + flat).c_str());
  // An abandoned turn is a guard whose process died: its journal below puts its value back.
  const DWORD waited = turn_ != nullptr ? WaitForSingleObject(turn_, 60000) : WAIT_FAILED;
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ADD_FAILURE() << "no turn at the guarded value: wait " << waited << ", error " << GetLastError();
  }
  // A journal left behind means an earlier guard's process died before it could restore the value.
  RestoreFromJournal(journal_, subKey_, name_);

  HKEY journal = nullptr;
  const LONG created =
      RegCreateKeyExW(HKEY_CURRENT_USER, journal_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &journal, nullptr);
  if (created != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot journal the guarded value: " << created;
    return;
  }
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, subKey_.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (opened == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name_.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> bytes(size + 2, 0xFF);
      if (RegQueryValueExW(key, name_.c_str(), nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS) {
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(journal, kSavedValue, 0, type, bytes.data(), size));
      }
    }
    RegCloseKey(key);
  } else {
    const std::wstring topmost = TopmostMissingKey(subKey_);
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(journal, kKeyAbsentValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(topmost.c_str()),
                             static_cast<DWORD>((topmost.size() + 1) * sizeof(wchar_t))));
  }
  RegCloseKey(journal);
}

UserValueGuard::~UserValueGuard() {
  RestoreFromJournal(journal_, subKey_, name_);
  if (turn_ != nullptr) {
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }
}

void WriteUserValue(const wchar_t* subKey, const wchar_t* name, DWORD type, const void* bytes, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_CURRENT_USER, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(bytes), size));
  RegCloseKey(key);
}

bool PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  // A writer may still have the file open, as with any reader of the C run-time; one that denies reading
  // or holds it for deletion keeps it unreadable.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got != 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

std::string FileBytesOrMissing(const std::wstring& path) { return ReadWholeFile(path).value_or("<missing>"); }

void WriteWholeFile(const std::wstring& path, const void* bytes, size_t size, DWORD disposition) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file) << testing::PrintToString(path) << ": " << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr)) << GetLastError();
  EXPECT_EQ(size, written);
  CloseHandle(file);
}

void CreateFileWithText(const std::wstring& path, const char* text) {
  WriteWholeFile(path, text, strlen(text), CREATE_NEW);
}

void RemoveTree(const std::wstring& path) {
  std::wstring directory = path;
  if (!directory.empty() && directory.back() == L'\\') directory.pop_back();
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(directory.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(directory.c_str());
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") RemoveTree(directory + L"\\" + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(directory.c_str());
}

std::vector<std::wstring> FindWorkDirectories(const std::wstring& folder) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"QZ_*.tmp").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) found.push_back(entry.cFileName);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

std::vector<FolderEntry> ListFolder(const std::wstring& folder) {
  std::vector<FolderEntry> entries;
  // Every sharing, as Windows' FindFirstFileW opens a folder: Wine's shares no deletion, and fails on a work
  // directory that a run holds with deletion access.
  HANDLE directory =
      CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return entries;
  alignas(8) static thread_local BYTE buffer[64 * 1024];
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
       GetFileInformationByHandleEx(directory, kind, buffer, sizeof(buffer)); kind = FileIdBothDirectoryInfo) {
    for (BYTE* at = buffer;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        entries.push_back(FolderEntry{name, static_cast<uint64_t>(entry->EndOfFile.QuadPart),
                                      (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  CloseHandle(directory);
  return entries;
}

std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  for (const FolderEntry& entry : ListFolder(folder)) names.push_back(entry.name);
  return names;
}
