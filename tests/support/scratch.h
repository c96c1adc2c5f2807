#pragma once
// Scratch places for tests: a directory of real files, a private copy of the user's registry root, names
// that no other test uses, and whole files read and written.
#include <windows.h>

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

// `prefix` followed by a suffix that no other scope of any test process has had: the process, a count and
// the time.
std::wstring UniqueName(const std::wstring& prefix);

// A new, empty directory under the temporary folder, removed with everything in it at the end. path()
// ends in a backslash.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + name; }

 private:
  std::wstring path_;
};

// Redirects HKEY_CURRENT_USER of this process into a fresh key for the length of a scope, so that tests
// running side by side in one Wine prefix never see each other's values. The key is deleted afterwards.
class ScratchUserRoot {
 public:
  ScratchUserRoot();
  ~ScratchUserRoot();
  ScratchUserRoot(const ScratchUserRoot&) = delete;
  ScratchUserRoot& operator=(const ScratchUserRoot&) = delete;

 private:
  std::wstring subKey_;
  HKEY key_ = nullptr;
};

// Keeps one value of the real HKEY_CURRENT_USER as it was: saves the value (or that there is none, and which
// of the keys on its path were missing) and puts it back when the scope ends, however the test ended: keys
// made meanwhile go again. The saved state is also written to a journal key
// until then, so a test process that died before putting it back is undone by the next guard of the value.
// Guards of one value take turns across every process of the Wine prefix (a named mutex), so two test
// runs that share a prefix never see each other's writes.
class UserValueGuard {
 public:
  UserValueGuard(const wchar_t* subKey, const wchar_t* name);
  ~UserValueGuard();
  UserValueGuard(const UserValueGuard&) = delete;
  UserValueGuard& operator=(const UserValueGuard&) = delete;

 private:
  std::wstring subKey_;
  std::wstring name_;
  std::wstring journal_;
  HANDLE turn_ = nullptr;
};

// Writes a value under HKEY_CURRENT_USER, creating the key; `bytes` is stored exactly as given.
void WriteUserValue(const wchar_t* subKey, const wchar_t* name, DWORD type, const void* bytes, DWORD size);

// Names of the work directories ("QZ_*.tmp") in a folder that ends in a backslash.
std::vector<std::wstring> FindWorkDirectories(const std::wstring& folder);

// What a folder that ends in a backslash holds, "." and ".." aside, in the order the system lists it; read
// without opening any entry (an open would keep a delete-pending file alive).
struct FolderEntry {
  std::wstring name;
  uint64_t size = 0;
  bool directory = false;
};
std::vector<FolderEntry> ListFolder(const std::wstring& folder);
// Every name in it.
std::vector<std::wstring> FolderEntries(const std::wstring& folder);

bool PathExists(const std::wstring& path);
// Every byte of a file; nothing when it cannot be opened for reading.
std::optional<std::string> ReadWholeFile(const std::wstring& path);
// The same, with "<missing>" for a file that cannot be read: for comparisons that should fail, not stop.
std::string FileBytesOrMissing(const std::wstring& path);
// Writes `size` bytes as the whole file; `disposition` is CreateFileW's (CREATE_NEW: the file must not exist).
void WriteWholeFile(const std::wstring& path, const void* bytes, size_t size, DWORD disposition = CREATE_ALWAYS);
void CreateFileWithText(const std::wstring& path, const char* text = "x");  // a new file
void RemoveTree(const std::wstring& path);  // best effort; clears read-only attributes on the way
