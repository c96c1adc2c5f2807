#pragma once
// Files as every command of the tool handles them: inputs opened and named as the user gave them, an
// output that must be none of them, and an output made beside its final place and moved onto it only
// once it is whole.
#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/output.h"

// A file the tool reads, named in messages by its role and as the user gave it.
struct InputFile {
  const wchar_t* role = L"";  // "archive", "setup program", "bootstrapper image"
  std::wstring given;         // as the user gave it, for messages
  std::wstring path;          // full path
  uint64_t size = 0;
  BY_HANDLE_FILE_INFORMATION identity = {};
};

// The full path of path, false when it has none.
bool FullPath(const std::wstring& path, std::wstring& full);
// Opens input.path and fills its size and identity. Empty when it is a file of at least one byte,
// otherwise why not.
std::wstring OpenInput(InputFile& input);
// Whether two open files are one, by volume and file index (a hard link, another drive letter).
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);
// Empty when output (a full path; given as the user typed it) may be written: its folder exists, and it is
// none of the inputs, by its name (letter case aside) or as another name of the same file. Otherwise why not.
std::wstring OutputFault(const std::wstring& output, const std::wstring& given, const InputFile* inputs, size_t count);
// The first bytes of a file, as many as there are up to capacity.
bool ReadHead(const std::wstring& path, uint8_t* head, size_t capacity, size_t& size);

// A file that a command made and deletes on every path unless kept.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void Set(const std::wstring& path) { path_ = path; }
  const std::wstring& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
};

// Makes a new, empty file "<folder><prefix><4 hex digits>.tmp" that file then holds; false with the last
// error set when none can be made. (GetTempFileNameW hands out a name even when it could not make the
// file, a read-only folder's for one.)
bool MakeTemporaryFile(const std::wstring& folder, const wchar_t* prefix, TemporaryFile& file);

// The one buffer that a command's copies go through, and how far they are: copied of total.
struct Copying {
  explicit Copying(Progress* progress, uint64_t total = 0);
  std::vector<uint8_t> buffer;
  Progress* progress;  // told the share copied; may be null
  uint64_t copied = 0;
  uint64_t total;
};
enum class CopyFault { kNone, kReading, kWriting, kInterrupted };
// Copies the next size bytes of source into target at offset. Which side failed, with the last error set.
CopyFault CopyBytes(HANDLE source, HANDLE target, uint64_t offset, uint64_t size, Copying& copying);
// Writes all size bytes at offset; a disk that fills up makes it false with ERROR_DISK_FULL.
bool WriteAt(HANDLE file, uint64_t offset, const void* bytes, DWORD size);
// Reads all size bytes at offset.
bool ReadAt(HANDLE file, uint64_t offset, void* bytes, DWORD size);

// An output made in a temporary file beside its final place, so that the final rename stays on one volume
// and replaces the output at once; deleted unless it was put in place.
class OutputBeside {
 public:
  explicit OutputBeside(const std::wstring& output) : output_(output) {}
  // Makes the temporary file; false with the last error set when it cannot be made.
  bool Make();
  const std::wstring& path() const { return file_.path(); }
  // Moves the temporary file onto the output, replacing it; false with the last error set.
  bool PutInPlace();

 private:
  std::wstring output_;
  TemporaryFile file_;
};

// A read-only view of a whole file of 1 to maxBytes bytes.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool Open(const std::wstring& path, uint64_t maxBytes);
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(view_); }
  DWORD byteCount() const { return size_; }

 private:
  void* view_ = nullptr;
  DWORD size_ = 0;
};
