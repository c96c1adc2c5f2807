#pragma once
// Small owners that release on every path. Each kind knows its invalid value, releases at most once, and
// keeps the thread's last error across the release, so a failure's error survives the cleanup after it.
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

template <typename Kind>
class Holder {
 public:
  using Value = typename Kind::Value;

  Holder() = default;
  explicit Holder(Value value) : value_(value) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { Release(); }

  Value Get() const { return value_; }
  bool IsValid() const { return value_ != Kind::Invalid(); }
  // For calls that hand out a new value through a pointer; what was held is released first.
  Value* Receive() {
    Release();
    return &value_;
  }
  void Release() {
    if (IsValid()) {
      LastErrorKeeper keep;
      Kind::Close(value_);
      value_ = Kind::Invalid();
    }
  }

 private:
  Value value_ = Kind::Invalid();
};

// Tokens, processes, threads: invalid as null.
struct KernelHandleKind {
  using Value = HANDLE;
  static Value Invalid() { return nullptr; }
  static void Close(Value handle) { CloseHandle(handle); }
};

// Files: invalid as INVALID_HANDLE_VALUE, which is not zero.
struct FileHandleKind {
  using Value = HANDLE;
  static Value Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Value handle) { CloseHandle(handle); }
};

struct RegistryKeyKind {
  using Value = HKEY;
  static Value Invalid() { return nullptr; }
  static void Close(Value key) { RegCloseKey(key); }
};

// Blocks from LocalAlloc and from the system calls that hand out LocalAlloc'ed results.
struct LocalMemoryKind {
  using Value = HLOCAL;
  static Value Invalid() { return nullptr; }
  static void Close(Value memory) { LocalFree(memory); }
};

// Views of files mapped into the process.
struct MappedViewKind {
  using Value = const void*;
  static Value Invalid() { return nullptr; }
  static void Close(Value view) { UnmapViewOfFile(view); }
};

// Libraries the product loads itself for one call.
struct LibraryKind {
  using Value = HMODULE;
  static Value Invalid() { return nullptr; }
  static void Close(Value module) { FreeLibrary(module); }
};

using HandleHolder = Holder<KernelHandleKind>;
using FileHolder = Holder<FileHandleKind>;
using KeyHolder = Holder<RegistryKeyKind>;
using LocalHolder = Holder<LocalMemoryKind>;
using LibraryHolder = Holder<LibraryKind>;
using ViewHolder = Holder<MappedViewKind>;
