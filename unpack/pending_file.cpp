#include "unpack/pending_file.h"

#include "text/holders.h"

namespace {

constexpr uint64_t kChunkBytes = 0x800000;  // 8 MiB: WriteFile takes a 32-bit count, payloads run past 4 GiB

// Delete sharing only: nobody reads a half-written file, and the removal can still reach it.
HANDLE OpenForWriting(const wchar_t* path, DWORD disposition) {
  return CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A disposition, unlike FILE_FLAG_DELETE_ON_CLOSE, can be taken back while the handle is open.
bool SetDeletion(HANDLE file, bool deleteFile) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleteFile;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

// The image's own file, positioned at a payload's bytes, and the buffer they pass through.
struct ImageStream {
  FileHolder file;
  VirtualMemoryHolder buffer;
};

// The file offset of the bytes [data, data + size) of the loaded image that holds them, through the
// image's section table: only bytes that a section takes from the file have one.
bool FileOffsetInImage(const uint8_t* base, const uint8_t* data, uint64_t size, uint64_t& offset) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE) return false;
  const uint64_t rva = static_cast<uint64_t>(data - base);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    const uint64_t start = section->VirtualAddress;
    const uint64_t onFile =
        section->SizeOfRawData < section->Misc.VirtualSize ? section->SizeOfRawData : section->Misc.VirtualSize;
    if (rva >= start && rva - start <= onFile && size <= onFile - (rva - start)) {
      offset = section->PointerToRawData + (rva - start);
      return true;
    }
  }
  return false;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The image file must be the one that was loaded: its file header and section table, which the offset
// was worked out from, read back equal to the mapped ones. (The optional header between them is not
// compared: the loader may write the image's real base into it.)
bool FileMatchesImage(HANDLE file, const uint8_t* base, uint8_t* buffer) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const DWORD fileHeader = static_cast<DWORD>(dos->e_lfanew) + sizeof(DWORD);
  const DWORD sections = fileHeader + sizeof(IMAGE_FILE_HEADER) + nt->FileHeader.SizeOfOptionalHeader;
  const DWORD end = sections + nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
  if (end > kStreamBytes) return false;
  DWORD read = 0;
  return ReadFile(file, buffer, end, &read, nullptr) && read == end &&
         SameBytes(buffer + fileHeader, base + fileHeader, sizeof(IMAGE_FILE_HEADER)) &&
         SameBytes(buffer + sections, base + sections, end - sections);
}

// Opens the image file that holds view's bytes at their offset, with the buffer to read them into. False
// (and nothing held) for bytes outside a loaded image, or an image file that cannot serve them.
bool OpenImageStream(const PayloadView& view, ImageStream& stream) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const wchar_t*>(view.data), &module)) {
    return false;
  }
  // A module handle with its low bits set is an image loaded as data, whose file the loader does not name.
  if ((reinterpret_cast<uintptr_t>(module) & 3) != 0) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  uint64_t offset = 0;
  if (!FileOffsetInImage(base, view.data, view.size, offset)) return false;
  PathBuffer path;
  const DWORD length = GetModuleFileNameW(module, path.chars, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return false;
  // Read and delete sharing, as the loader's own mapping allows: the running image stays renamable.
  *stream.file.Receive() = CreateFileW(path.chars, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (!stream.file.IsValid()) return false;
  *stream.buffer.Receive() = VirtualAlloc(nullptr, kStreamBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  LARGE_INTEGER position = {};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!stream.buffer.IsValid() ||
      !FileMatchesImage(stream.file.Get(), base, static_cast<uint8_t*>(stream.buffer.Get())) ||
      !SetFilePointerEx(stream.file.Get(), position, nullptr, FILE_BEGIN)) {
    stream.buffer.Release();
    stream.file.Release();
    return false;
  }
  return true;
}

}  // namespace

bool PendingFile::Open(const wchar_t* path) {
  Close();
  if (!BoundedCopy(path_, path)) return false;
  // A new file is made as new, and only an existing one is truncated. Wine truncates on every
  // CREATE_ALWAYS, and ext4 then flushes the whole file at its close (its guard for files rewritten in
  // place): some 18 ms for the 132 MB archive, in a work directory that never holds one already.
  handle_ = OpenForWriting(path_.chars, CREATE_NEW);
  if (handle_ == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    handle_ = OpenForWriting(path_.chars, CREATE_ALWAYS);
  }
  if (handle_ == INVALID_HANDLE_VALUE) {
    path_.Clear();
    return false;
  }
  LastErrorKeeper keep;  // a refused disposition is no failure of the creation
  deletionPending_ = SetDeletion(handle_, true);
  return true;
}

bool PendingFile::MarkForDeletion() {
  if (!IsOpen()) return false;
  // From here Close leaves the disposition alone: should this call fail, the one set at the creation
  // still removes the file.
  deletionPending_ = false;
  return SetDeletion(handle_, true);
}

HANDLE PendingFile::Duplicate() {
  if (!IsOpen()) return INVALID_HANDLE_VALUE;
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, handle_, self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return duplicate;
}

bool PendingFile::Close() {
  bool kept = true;
  if (IsOpen()) {
    if (deletionPending_) kept = SetDeletion(handle_, false);
    LastErrorKeeper keep;  // the cancellation's error, when it failed, is the one to report
    // Cleared before the call, so the record never names a handle that is already closed.
    const HANDLE held = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    deletionPending_ = false;
    CloseHandle(held);
  }
  path_.Clear();
  return kept;
}

bool WritePayloadToFile(const PayloadView& view, const wchar_t* path) {
  PendingFile file;
  if (!file.Open(path)) return false;

  ImageStream stream;
  // Without a stream the bytes are written from the view, as they lie.
  if (view.size != 0) OpenImageStream(view, stream);  // result not needed: the stream's file says it
  for (uint64_t offset = 0; offset < view.size;) {
    const uint64_t left = view.size - offset;
    const uint64_t most = stream.file.IsValid() ? kStreamBytes : kChunkBytes;
    const DWORD chunk = static_cast<DWORD>(left < most ? left : most);
    const void* source = view.data + offset;
    if (stream.file.IsValid()) {
      DWORD read = 0;
      if (ReadFile(stream.file.Get(), stream.buffer.Get(), chunk, &read, nullptr) && read == chunk) {
        source = stream.buffer.Get();
      } else {
        // The view still holds the bytes; this chunk and the rest come from there.
        stream.buffer.Release();
        stream.file.Release();
        continue;
      }
    }
    DWORD written = 0;
    bool wrote = WriteFile(file.Handle(), source, chunk, &written, nullptr) != FALSE;
    // A full disk takes part of a chunk and reports success: the file would be cut yet look complete.
    if (wrote && written != chunk) {
      SetLastError(ERROR_DISK_FULL);
      wrote = false;
    }
    if (!wrote) {
      LastErrorKeeper keep;
      file.MarkForDeletion();  // result not needed: the disposition set at the creation is still there
      file.Close();
      return false;
    }
    offset += chunk;
  }
  return file.Close();
}
