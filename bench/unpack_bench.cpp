// Benchmark harness for the unpacking. It carries the payloads in its own image, as the bootstrapper does,
// and times the unpacking of them with the performance counter. No C run-time, like the product, so that
// its private memory is the product's kind of baseline.
//
//   unpack_bench extract [BASE [keep]]  ExtractPayloads into a new work directory in BASE (default:
//                                 beside itself); exits with the outcome's exit code. "keep" leaves the
//                                 unpacked files for a comparison with their sources.
//   unpack_bench parts [BASE]     the same steps called one by one, each timed on its own
//   unpack_bench write always|new|mapped [BASE]  the archive's write alone (see RunWrite)
//   unpack_bench copy SRC DST ... CopyFileW of each pair (DST must not exist yet)
//
// Every mode prints one line of "key=value" words on standard output; times are in microseconds. What it
// unpacked is removed again, timed apart from the unpacking.
#include <windows.h>
#include <shellapi.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/run_outcome.h"
#include "unpack/cabinet.h"
#include "unpack/cabinet_check.h"
#include "unpack/extract_payloads.h"
#include "unpack/pending_file.h"
#include "workdir/remove.h"
#include "workdir/scratch_dir.h"

namespace {

constexpr uint32_t kExitUsage = 2;
constexpr uint32_t kExitBenchFailure = 3;
constexpr DWORD kChunkBytes = 0x800000;  // the chunk of WritePayloadToFile, for the comparison write

// One output line, built in a fixed buffer and written at once.
class Line {
 public:
  void Text(const char* text) {
    while (*text != '\0' && length_ < sizeof(chars_) - 1) chars_[length_++] = *text++;
  }
  void Number(uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count != 0 && length_ < sizeof(chars_) - 1) chars_[length_++] = digits[--count];
  }
  void Field(const char* key, uint64_t value) {
    Text(" ");
    Text(key);
    Text("=");
    Number(value);
  }
  void Print() {
    Text("\n");
    DWORD written = 0;
    // result not needed: nothing is left to report a failed report to
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), chars_, static_cast<DWORD>(length_), &written, nullptr);
    length_ = 0;
  }

 private:
  char chars_[1024];
  size_t length_ = 0;
};

class Stopwatch {
 public:
  Stopwatch() { QueryPerformanceCounter(&start_); }
  uint64_t Microseconds() const {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart - start_.QuadPart);
    const uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    // Split so that the product cannot overflow over long runs.
    return ticks / perSecond * 1000000 + ticks % perSecond * 1000000 / perSecond;
  }

 private:
  LARGE_INTEGER start_;
};

// BASE from the command line, or the folder of this image; ends in a backslash.
bool ChooseBase(int count, wchar_t** arguments, PathBuffer& base) {
  if (count > 2) {
    if (!BoundedCopy(base, arguments[2])) return false;
    const size_t length = BoundedLength(base);
    return length == 0 || base.chars[length - 1] == L'\\' || BoundedAppend(base, L"\\");
  }
  const DWORD length = GetModuleFileNameW(nullptr, base.chars, static_cast<DWORD>(kPathCapacity));
  if (length == 0 || length >= kPathCapacity) return false;
  *AfterLastBackslash(base.chars, length) = L'\0';
  return true;
}

bool MakeWorkDir(int count, wchar_t** arguments, ScratchDir& workDir, Line& line) {
  PathBuffer base;
  RunOutcome outcome = MakeOutcome(0);
  if (!ChooseBase(count, arguments, base) || !MakeScratchDir(base.chars, workDir, outcome)) {
    line.Text("error=workdir");
    line.Field("exit", outcome.exitCode);
    line.Field("detail", outcome.detail);
    line.Print();
    return false;
  }
  return true;
}

uint32_t RunExtract(int count, wchar_t** arguments) {
  Line line;
  ScratchDir workDir;
  if (!MakeWorkDir(count, arguments, workDir, line)) return kExitBenchFailure;

  PathBuffer setupPath;
  PayloadType setupType;
  PathBuffer archivePath;
  PayloadType archiveType;
  int32_t maxDeleteAttempts = 0;
  FileHolder setupProgram;
  const Stopwatch extractWatch;
  const RunOutcome outcome = ExtractPayloads(GetModuleHandleW(nullptr), workDir.path.chars, setupPath, setupType,
                                             archivePath, archiveType, maxDeleteAttempts, setupProgram);
  const uint64_t extractMicroseconds = extractWatch.Microseconds();
  setupProgram.Release();

  const bool keep = count > 3 && lstrcmpW(arguments[3], L"keep") == 0;
  const Stopwatch removeWatch;
  if (!keep) RemoveExtracted(archivePath, setupPath, workDir, maxDeleteAttempts);
  const uint64_t removeMicroseconds = removeWatch.Microseconds();

  line.Text("extract");
  line.Field("exit", outcome.exitCode);
  line.Field("detail", outcome.detail);
  line.Field("extract_us", extractMicroseconds);
  line.Field("remove_us", removeMicroseconds);
  line.Field("delete_attempts", static_cast<uint64_t>(maxDeleteAttempts));
  line.Print();
  return outcome.exitCode;
}

// Writes view with CREATE_NEW in the writer's chunks, without the pending file around it: the floor that
// WritePayloadToFile's own write is measured against.
bool WriteNewFile(const PayloadView& view, const wchar_t* path) {
  FileHolder file(CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  for (uint64_t offset = 0; offset < view.size;) {
    const uint64_t left = view.size - offset;
    const DWORD chunk = left < kChunkBytes ? static_cast<DWORD>(left) : kChunkBytes;
    DWORD written = 0;
    if (!WriteFile(file.Get(), view.data + offset, chunk, &written, nullptr) || written != chunk) return false;
    offset += chunk;
  }
  return true;
}

bool JoinPath(PathBuffer& path, const ScratchDir& directory, const wchar_t* name) {
  return BoundedCopy(path, directory.path.chars) && BoundedAppend(path, name);
}

// Results not needed: a leftover shows in the script's check.
void RemoveQuietly(const PathBuffer& path) {
  int32_t attempts = 0;
  RemoveWithRetries(path.chars, attempts);
}
void RemoveQuietly(ScratchDir& directory) {
  int32_t attempts = 0;
  RemoveHeldDirectory(directory, attempts);
}

// The unpacking's steps one by one on the shipped layout, so that each one's share of the time shows.
uint32_t RunParts(int count, wchar_t** arguments) {
  Line line;
  ScratchDir workDir;
  if (!MakeWorkDir(count, arguments, workDir, line)) return kExitBenchFailure;

  FoundPayloads found;
  const Stopwatch findWatch;
  const bool foundBoth = Succeeded(FindPayloads(GetModuleHandleW(nullptr), found, found.collector));
  const uint64_t findMicroseconds = findWatch.Microseconds();
  const PayloadView& archiveBytes = found.archiveBytes;
  const PayloadView& setupBytes = found.setupBytes;

  PathBuffer archivePath;
  PathBuffer cabinetPath;
  PathBuffer setupPath;
  if (!foundBoth || !JoinPath(archivePath, workDir, found.archiveName.chars) ||
      !JoinPath(cabinetPath, workDir, found.setupName.chars) || !JoinPath(setupPath, workDir, kSetupFileName)) {
    line.Text("error=payloads");
    line.Print();
    RemoveQuietly(workDir);
    return kExitBenchFailure;
  }

  const Stopwatch archiveWatch;
  const bool archiveWritten = WritePayloadToFile(archiveBytes, archivePath.chars);
  const uint64_t archiveMicroseconds = archiveWatch.Microseconds();

  const Stopwatch cabinetWatch;
  const bool cabinetWritten = WritePayloadToFile(setupBytes, cabinetPath.chars);
  const uint64_t cabinetMicroseconds = cabinetWatch.Microseconds();

  // The check runs again inside ExpandCabinet, there on the cabinet's file; here on the bytes in memory.
  const Stopwatch checkWatch;
  const bool whole = IsWholeCabinet(setupBytes.data, static_cast<size_t>(setupBytes.size));
  const uint64_t checkMicroseconds = checkWatch.Microseconds();

  const Stopwatch loadWatch;
  const bool loaded = LoadCabinetLibrary();
  const uint64_t loadMicroseconds = loadWatch.Microseconds();

  const Stopwatch expandWatch;
  const bool expanded = ExpandCabinet(cabinetPath.chars, setupPath.chars);
  const uint64_t expandMicroseconds = expandWatch.Microseconds();

  const Stopwatch removeWatch;
  RemoveQuietly(cabinetPath);
  const uint64_t removeCabinetMicroseconds = removeWatch.Microseconds();

  RemoveQuietly(archivePath);
  RemoveQuietly(setupPath);
  RemoveQuietly(workDir);

  line.Text("parts");
  const bool ok = archiveWritten && cabinetWritten && whole && loaded && expanded;
  line.Field("ok", ok);
  line.Field("find_us", findMicroseconds);
  line.Field("archive_write_us", archiveMicroseconds);
  line.Field("cabinet_write_us", cabinetMicroseconds);
  line.Field("check_us", checkMicroseconds);
  line.Field("load_us", loadMicroseconds);
  line.Field("expand_us", expandMicroseconds);
  line.Field("remove_cabinet_us", removeCabinetMicroseconds);
  line.Field("archive_bytes", archiveBytes.size);
  line.Field("cabinet_bytes", setupBytes.size);
  line.Print();
  return ok ? 0 : kExitBenchFailure;
}

// The archive's write alone, in one of three ways, each the first write of its process: "always" as
// WritePayloadToFile does it; "new" with CREATE_NEW, which does not truncate (ext4 flushes a file that was
// truncated when it is closed); "mapped" as "always", after the image's pages have been touched, so that
// the write does not fault them in.
uint32_t RunWrite(int count, wchar_t** arguments) {
  Line line;
  if (count < 3) return kExitUsage;
  const wchar_t* how = arguments[2];
  const bool createNew = lstrcmpW(how, L"new") == 0;
  const bool touchFirst = lstrcmpW(how, L"mapped") == 0;
  if (!createNew && !touchFirst && lstrcmpW(how, L"always") != 0) return kExitUsage;
  ScratchDir workDir;
  if (!MakeWorkDir(count - 1, arguments + 1, workDir, line)) return kExitBenchFailure;

  FoundPayloads found;
  // result not needed: only the archive is written, and its size says whether it was found
  FindPayloads(GetModuleHandleW(nullptr), found, found.collector);
  const PayloadView& archiveBytes = found.archiveBytes;
  PathBuffer archivePath;
  if (archiveBytes.size == 0 || !JoinPath(archivePath, workDir, found.archiveName.chars)) {
    line.Text("error=payloads");
    line.Print();
    RemoveQuietly(workDir);
    return kExitBenchFailure;
  }

  const Stopwatch touchWatch;
  uint32_t sum = 0;
  if (touchFirst) {
    for (uint64_t offset = 0; offset < archiveBytes.size; offset += 4096) {
      sum += *static_cast<const volatile uint8_t*>(archiveBytes.data + offset);
    }
  }
  const uint64_t touchMicroseconds = touchWatch.Microseconds();

  const Stopwatch writeWatch;
  const bool written =
      createNew ? WriteNewFile(archiveBytes, archivePath.chars) : WritePayloadToFile(archiveBytes, archivePath.chars);
  const uint64_t writeMicroseconds = writeWatch.Microseconds();
  RemoveQuietly(archivePath);
  RemoveQuietly(workDir);

  line.Text("write");
  line.Field("ok", written);
  line.Field("touch_us", touchMicroseconds);
  line.Field("write_us", writeMicroseconds);
  line.Field("sum", sum);
  line.Print();
  return written ? 0 : kExitBenchFailure;
}

uint32_t RunCopy(int count, wchar_t** arguments) {
  Line line;
  if (count < 4 || count % 2 != 0) return kExitUsage;
  bool copied = true;
  const Stopwatch watch;
  for (int index = 2; index + 1 < count; index += 2) {
    copied = CopyFileW(arguments[index], arguments[index + 1], TRUE) != FALSE && copied;
  }
  const uint64_t microseconds = watch.Microseconds();
  line.Text("copy");
  line.Field("ok", copied);
  line.Field("copy_us", microseconds);
  line.Print();
  return copied ? 0 : kExitBenchFailure;
}

uint32_t RunBench() {
  int count = 0;
  LocalHolder argumentsHolder(CommandLineToArgvW(GetCommandLineW(), &count));
  auto** arguments = static_cast<wchar_t**>(argumentsHolder.Get());
  if (arguments == nullptr || count < 2) return kExitUsage;
  if (lstrcmpW(arguments[1], L"extract") == 0) return RunExtract(count, arguments);
  if (lstrcmpW(arguments[1], L"parts") == 0) return RunParts(count, arguments);
  if (lstrcmpW(arguments[1], L"copy") == 0) return RunCopy(count, arguments);
  if (lstrcmpW(arguments[1], L"write") == 0) return RunWrite(count, arguments);
  return kExitUsage;
}

}  // namespace

extern "C" {

// The compiler turns fills and copies of records and buffers into these calls. The attribute is GCC's, the
// only compiler that builds the harness; the static analysis reads the file with clang, which does not know it.
// NOLINTBEGIN(clang-diagnostic-unknown-attributes)
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* destination, int value, size_t count) {
  unsigned char* bytes = static_cast<unsigned char*>(destination);
  while (count-- != 0) *bytes++ = static_cast<unsigned char>(value);
  return destination;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memcpy(void* destination, const void* source,
                                                                           size_t count) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  while (count-- != 0) *to++ = *from++;
  return destination;
}
// NOLINTEND(clang-diagnostic-unknown-attributes)

__attribute__((noreturn)) void BenchEntry() {
  // As the bootstrapper does before anything loads a library, so cabinet.dll loads the same way.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ExitProcess(RunBench());
}

}  // extern "C"
