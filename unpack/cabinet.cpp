#include "unpack/cabinet.h"

#include <windows.h>
// Only the FDI types: the functions come from cabinet.dll at run time, which keeps the import table to
// KERNEL32 and ADVAPI32.
#include <fdi.h>

#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/system_library.h"
#include "unpack/cabinet_check.h"
#include "unpack/pending_file.h"

namespace {

using CreateFunction = decltype(&FDICreate);
using DestroyFunction = decltype(&FDIDestroy);
using CopyFunction = decltype(&FDICopy);

// One per process; the module, once loaded, stays loaded to the end.
struct CabinetLibrary {
  HMODULE module;
  CreateFunction create;
  DestroyFunction destroy;
  CopyFunction copy;
};

CabinetLibrary g_library;

constexpr int kOpenWriteOnly = 0x1;
constexpr int kOpenReadWrite = 0x2;
constexpr int kOpenCreate = 0x100;
constexpr USHORT kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr INT_PTR kAbort = -1;
constexpr INT_PTR kSkip = 0;

// The library copies the cabinet's directory and name into a buffer of about 256 bytes, short of a wide
// path of 259 characters in UTF-8. It is handed these instead, and LibraryOpen opens the real cabinet for
// their join; '<' cannot be part of a real path, so no file of the cabinet's set is mistaken for it.
// FDICopy takes the two as char* but only copies them, so they stay read-only data: a writable copy would
// put a data section, and a page, into the image for two constants.
constexpr char kCabinetDirectory[] = "<cabinet>\\";
constexpr char kCabinetName[] = "first.cab";
constexpr char kCabinetStandIn[] = "<cabinet>\\first.cab";

// The cabinet that kCabinetStandIn stands for, set for the length of one FDICopy (all on one thread).
const wchar_t* g_cabinetPath = nullptr;

struct ExpandContext {
  const wchar_t* destination;
  PendingFile output;
  bool done;
  // The first fdintCOPY_FILE has arrived: every later file is skipped, since Wine goes on to the next file
  // whatever the answer at fdintCLOSE_FILE_INFO was, and a second Open would fail on the destination.
  bool started;
  uint32_t expectedBytes;  // the entry's size, as announced at fdintCOPY_FILE
};

HANDLE AsHandle(INT_PTR hf) { return reinterpret_cast<HANDLE>(hf); }

FNALLOC(LibraryAlloc) { return HeapAlloc(GetProcessHeap(), 0, cb); }

FNFREE(LibraryFree) { HeapFree(GetProcessHeap(), 0, pv); }

HANDLE OpenForLibrary(const wchar_t* path, int oflag) {
  DWORD access = GENERIC_READ;
  if (oflag & kOpenReadWrite) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (oflag & kOpenWriteOnly) {
    access = GENERIC_WRITE;
  }
  const DWORD disposition = (oflag & kOpenCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

FNOPEN(LibraryOpen) {
  static_cast<void>(pmode);
  if (g_cabinetPath != nullptr && lstrcmpA(pszFile, kCabinetStandIn) == 0) {
    return reinterpret_cast<INT_PTR>(OpenForLibrary(g_cabinetPath, oflag));
  }
  const int count = MultiByteToWideChar(CP_UTF8, 0, pszFile, -1, nullptr, 0);
  if (count == 0) return reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE);
  auto* wide = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, 2 * static_cast<SIZE_T>(count)));
  if (wide == nullptr) return reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE);
  HANDLE file = INVALID_HANDLE_VALUE;
  if (MultiByteToWideChar(CP_UTF8, 0, pszFile, -1, wide, count) != 0) file = OpenForLibrary(wide, oflag);
  HeapFree(GetProcessHeap(), 0, wide);
  return reinterpret_cast<INT_PTR>(file);
}

FNREAD(LibraryRead) {
  DWORD read = 0;
  return ReadFile(AsHandle(hf), pv, cb, &read, nullptr) ? read : 0xFFFFFFFF;
}

FNWRITE(LibraryWrite) {
  DWORD written = 0;
  return WriteFile(AsHandle(hf), pv, cb, &written, nullptr) ? written : 0xFFFFFFFF;
}

FNCLOSE(LibraryClose) { return CloseHandle(AsHandle(hf)) ? 0 : -1; }

// FDI's seek types 0, 1, 2 are FILE_BEGIN, FILE_CURRENT, FILE_END; a failure is INVALID_SET_FILE_POINTER,
// which FDI reads as -1.
FNSEEK(LibrarySeek) { return static_cast<LONG>(SetFilePointer(AsHandle(hf), dist, nullptr, seektype)); }

INT_PTR StartOutput(ExpandContext* context, const FDINOTIFICATION* notification) {
  if (context->started) return kSkip;
  context->started = true;
  context->expectedBytes = static_cast<uint32_t>(notification->cb);
  context->output.Open(context->destination);  // result not needed: a closed output duplicates to -1
  const HANDLE duplicate = context->output.Duplicate();
  return duplicate == INVALID_HANDLE_VALUE ? kAbort : reinterpret_cast<INT_PTR>(duplicate);
}

INT_PTR FinishOutput(ExpandContext* context, const FDINOTIFICATION* notification) {
  const HANDLE file = AsHandle(notification->hf);
  // Wine's library announces the close also after a file that the data ran out on; only a file of the
  // announced size is done. Checked before the attributes are set: a read-only file could not be deleted.
  LARGE_INTEGER size = {};
  const bool complete = GetFileSizeEx(file, &size) && static_cast<uint64_t>(size.QuadPart) == context->expectedBytes;
  if (complete) {
    FILE_BASIC_INFO basic;
    FillBytes(&basic, 0, sizeof(basic));
    FILETIME local = {};
    FILETIME utc = {};
    if (DosDateTimeToFileTime(notification->date, notification->time, &local) &&
        LocalFileTimeToFileTime(&local, &utc)) {
      basic.CreationTime.LowPart = utc.dwLowDateTime;
      basic.CreationTime.HighPart = static_cast<LONG>(utc.dwHighDateTime);
    }
    // Zero times leave those times as they are; zero attributes too. 0x40 (run after extraction) and 0x80
    // (name in UTF-8) are the format's own bits, not the file system's.
    basic.FileAttributes = notification->attribs & kKeptAttributes;
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));  // result not needed
  }
  CloseHandle(file);  // the duplicate handed out at fdintCOPY_FILE; FDI does not close it
  if (complete) context->done = true;
  return kAbort;
}

FNFDINOTIFY(Notify) {
  auto* context = static_cast<ExpandContext*>(pfdin->pv);
  switch (fdint) {
    case fdintCABINET_INFO:
      return 0;
    case fdintCOPY_FILE:
      return StartOutput(context, pfdin);
    case fdintCLOSE_FILE_INFO:
      return FinishOutput(context, pfdin);
    case fdintENUMERATE:
      return 0;
    case fdintPARTIAL_FILE:  // the first file began in an earlier cabinet
    case fdintNEXT_CABINET:  // the file goes on in a later one
    default:
      return kAbort;
  }
}

// Reads the cabinet once through a read-only view, so that the library only ever sees a whole one.
bool IsWholeCabinetFile(const wchar_t* path) {
  FileHolder file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  LARGE_INTEGER size = {};
  // A cabinet states its size in 32 bits; an empty file cannot be mapped.
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0 || size.QuadPart > 0xFFFFFFFFLL) return false;
  ViewHolder view;
  const uint8_t* bytes = MapFile(file.Get(), view);
  return bytes != nullptr && IsWholeCabinet(bytes, static_cast<size_t>(size.QuadPart));
}

bool CopyFirstFile(const wchar_t* cabinetPath, const wchar_t* destinationPath, FileSeal* seal) {
  ERF erf;
  FillBytes(&erf, 0, sizeof(erf));
  const HFDI fdi = g_library.create(LibraryAlloc, LibraryFree, LibraryOpen, LibraryRead, LibraryWrite, LibraryClose,
                                    LibrarySeek, cpuUNKNOWN, &erf);
  if (fdi == nullptr) return false;

  ExpandContext context;
  context.destination = destinationPath;
  context.done = false;
  context.started = false;
  context.expectedBytes = 0;
  // Success is judged by done alone: FDICopy fails after the -1 that ends a completed copy.
  g_cabinetPath = cabinetPath;
  g_library.copy(fdi, const_cast<char*>(kCabinetName), const_cast<char*>(kCabinetDirectory), 0, Notify, nullptr,
                 &context);
  g_cabinetPath = nullptr;
  g_library.destroy(fdi);  // result not needed

  // Sealed while the output is still held for writing, with no sharing but deletion.
  if (context.done && (seal == nullptr || SealFile(context.output.Handle(), *seal))) {
    FlushFileBuffers(context.output.Handle());  // result not needed: the file is complete either way
    return context.output.Close();
  }
  if (context.output.IsOpen()) context.output.MarkForDeletion();
  context.output.Close();  // result not needed: the file goes either way
  return false;
}

}  // namespace

bool LoadCabinetLibrary() {
  if (g_library.module == nullptr) {
    g_library.module = LoadSystemLibrary(L"cabinet.dll");
    if (g_library.module == nullptr) return false;
  }
  g_library.create = ResolveExport<CreateFunction>(g_library.module, "FDICreate");
  g_library.destroy = ResolveExport<DestroyFunction>(g_library.module, "FDIDestroy");
  g_library.copy = ResolveExport<CopyFunction>(g_library.module, "FDICopy");
  return g_library.create != nullptr && g_library.destroy != nullptr && g_library.copy != nullptr;
}

bool ExpandCabinet(const wchar_t* cabinetPath, const wchar_t* destinationPath, FileSeal* seal) {
  if (!LoadCabinetLibrary()) return false;

  const int length = lstrlenW(cabinetPath);
  const wchar_t* name = AfterLastBackslash(cabinetPath, static_cast<size_t>(length));
  // Only a path with a directory names one file whatever the current directory: no backslash gives the
  // path itself, and a backslash only at the start leaves an empty directory.
  if (name == cabinetPath || name == cabinetPath + 1) return false;

  if (!IsWholeCabinetFile(cabinetPath)) return false;
  return CopyFirstFile(cabinetPath, destinationPath, seal);
}
