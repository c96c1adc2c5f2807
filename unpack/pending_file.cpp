#include "unpack/pending_file.h"

#include "text/holders.h"
#include "text/system_library.h"
#include "workdir/remove.h"

namespace {

constexpr uint64_t kChunkBytes = 0x800000;  // 8 MiB: WriteFile takes a 32-bit count, payloads run past 4 GiB

// Delete sharing only: nobody reads a half-written file, and the removal can still reach it. Read access
// for the seal of the file as written.
HANDLE CreateForWriting(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The image's own file, positioned at a payload's bytes, and the buffer they pass through.
struct ImageStream {
  FileHolder file;
  // A block above the heap's threshold for large blocks: pages of their own, returned whole when freed.
  LocalHolder buffer;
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

using SameFileFunction = LONG(NTAPI*)(PVOID imageView, PVOID fileView);

// Whether file is the very file that the image at base was mapped from. By its path it may be another by
// now (a running program's file can be renamed away and another put in its place), and another installer
// can hold the same headers and sizes: only the system can tell, by the file behind both views. Once it is
// that file, its bytes are the image's: Windows lets no one write to the file of a mapped image.
bool IsFileOfImage(HANDLE file, const uint8_t* base) {
  // ntdll is in every process; its function is looked up, as the import table holds two system DLLs only.
  const auto same = ResolveExport<SameFileFunction>(GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame");
  if (same == nullptr) return false;
  // One page of it: Wine keeps a byte for each page of a view, which for the whole file would be a quarter
  // of a megabyte of the run's own memory at 1 GiB.
  ViewHolder view;
  const uint8_t* bytes = MapFile(file, view, 1);
  return bytes != nullptr && same(const_cast<uint8_t*>(base), const_cast<uint8_t*>(bytes)) == 0;  // STATUS_SUCCESS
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
  *stream.buffer.Receive() = LocalAlloc(LMEM_FIXED, kStreamBytes);
  LARGE_INTEGER position = {};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!stream.buffer.IsValid() || !IsFileOfImage(stream.file.Get(), base) ||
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
  // Only ever a new file: one already at the path is another's (a program of the user's can put files in
  // the work directory where the volume keeps no access lists) and is neither written over nor taken over.
  handle_ = CreateForWriting(path_.chars);
  if (handle_ == INVALID_HANDLE_VALUE) {
    path_.Clear();
    return false;
  }
  LastErrorKeeper keep;  // a refused disposition is no failure of the creation
  deletionPending_ = SetDeleteDisposition(handle_, true);
  return true;
}

bool PendingFile::MarkForDeletion() {
  if (!IsOpen()) return false;
  // From here Close leaves the disposition alone: should this call fail, the one set at the creation
  // still removes the file.
  deletionPending_ = false;
  return SetDeleteDisposition(handle_, true);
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
    if (deletionPending_) kept = SetDeleteDisposition(handle_, false);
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

bool WritePayloadToFile(const PayloadView& view, const wchar_t* path, FileSeal* seal) {
  PendingFile file;
  if (!file.Open(path)) return false;

  ImageStream stream;
  // Without a stream the bytes are written from the view, as they lie.
  if (view.size != 0) OpenImageStream(view, stream);  // result not needed: the stream's file says it
  bool wrote = true;
  for (uint64_t offset = 0; wrote && offset < view.size;) {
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
    wrote = WriteFile(file.Handle(), source, chunk, &written, nullptr) != FALSE;
    // A full disk takes part of a chunk and reports success: the file would be cut yet look complete.
    if (wrote && written != chunk) {
      SetLastError(ERROR_DISK_FULL);
      wrote = false;
    }
    offset += chunk;
  }
  if (wrote && seal != nullptr) wrote = SealFile(file.Handle(), *seal);
  if (!wrote) {
    LastErrorKeeper keep;
    file.MarkForDeletion();  // result not needed: the disposition set at the creation is still there
    file.Close();
    return false;
  }
  return file.Close();
}
