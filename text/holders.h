#pragma once
// Small owners that release on every path. Each knows its invalid value, releases at most once, and keeps
// the thread's last error across the release, so a failure's error survives the cleanup after it.
#include <windows.h>

class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  DWORD saved_;
};

// For handles whose invalid value is null (tokens, processes, threads).
struct HandleHolder {
  HANDLE handle = nullptr;
  HandleHolder() = default;
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  ~HandleHolder() { Release(); }
  void Release() {
    if (handle != nullptr) {
      LastErrorKeeper keep;
      CloseHandle(handle);
      handle = nullptr;
    }
  }
};

// For file handles, whose invalid value is INVALID_HANDLE_VALUE.
struct FileHolder {
  HANDLE handle = INVALID_HANDLE_VALUE;
  FileHolder() = default;
  explicit FileHolder(HANDLE h) : handle(h) {}
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  ~FileHolder() { Release(); }
  bool IsValid() const { return handle != INVALID_HANDLE_VALUE; }
  void Release() {
    if (handle != INVALID_HANDLE_VALUE) {
      LastErrorKeeper keep;
      CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
    }
  }
};

struct KeyHolder {
  HKEY key = nullptr;
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder() { Release(); }
  void Release() {
    if (key != nullptr) {
      LastErrorKeeper keep;
      RegCloseKey(key);
      key = nullptr;
    }
  }
};

// For blocks from LocalAlloc and from the system calls that hand out LocalAlloc'ed results.
struct LocalHolder {
  HLOCAL memory = nullptr;
  LocalHolder() = default;
  explicit LocalHolder(HLOCAL m) : memory(m) {}
  LocalHolder(const LocalHolder&) = delete;
  LocalHolder& operator=(const LocalHolder&) = delete;
  ~LocalHolder() { Release(); }
  void Release() {
    if (memory != nullptr) {
      LastErrorKeeper keep;
      LocalFree(memory);
      memory = nullptr;
    }
  }
};
