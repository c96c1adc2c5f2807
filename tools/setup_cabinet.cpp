// The setup program's cabinet, made by the system's cabinet library (FCI). FCI names files in narrow
// strings of at most 256 bytes; it only hands them back to the callbacks here, so it is given short tokens
// ("#<n>") that stand for wide paths of any length and character.
#include "tools/setup_cabinet.h"

#include <fcntl.h>
#include <fci.h>

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "tools/interruption.h"

namespace {

// DOS date 1980-01-01, time 00:00:00: the format's first day, the same for every packing.
constexpr USHORT kEntryDate = (0 << 9) | (1 << 5) | 1;
constexpr USHORT kEntryTime = 0;
constexpr char kEntryName[] = "setup.exe";

struct CabinetFiles {
  std::vector<std::wstring> paths;  // indexed by token
  std::wstring tempDirectory;
  std::vector<std::wstring> temporaries;  // FCI's scratch files, deleted at the end whatever happened
  DWORD lastError = 0;
  Progress* progress = nullptr;
  uint64_t setupBytes = 0;
  uint64_t compressed = 0;  // of the setup program's bytes, so far
};

CabinetFiles* Files(void* pv) { return static_cast<CabinetFiles*>(pv); }

std::string Token(size_t index) { return "#" + std::to_string(index); }

const std::wstring* PathOfToken(CabinetFiles* files, const char* token) {
  if (token == nullptr || token[0] != '#') return nullptr;
  const size_t index = strtoul(token + 1, nullptr, 10);
  return index < files->paths.size() ? &files->paths[index] : nullptr;
}

HANDLE AsHandle(INT_PTR value) { return reinterpret_cast<HANDLE>(value); }

FNFCIALLOC(Allocate) { return HeapAlloc(GetProcessHeap(), 0, cb); }
FNFCIFREE(Release) { HeapFree(GetProcessHeap(), 0, memory); }

FNFCIOPEN(Open) {
  (void)pmode;
  CabinetFiles* files = Files(pv);
  const std::wstring* path = PathOfToken(files, pszFile);
  if (path == nullptr) {
    *err = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  DWORD access = GENERIC_READ;
  if ((oflag & 3) == _O_WRONLY) access = GENERIC_WRITE;
  if ((oflag & 3) == _O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if ((oflag & _O_CREAT) && (oflag & _O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((oflag & _O_CREAT) && (oflag & _O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (oflag & _O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (oflag & _O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  HANDLE file =
      CreateFileW(path->c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    files->lastError = GetLastError();
    return -1;
  }
  return reinterpret_cast<INT_PTR>(file);
}

FNFCIREAD(Read) {
  (void)pv;
  // FCI reads from handle -1 for a file of no bytes.
  if (hf == -1) return 0;
  DWORD done = 0;
  if (!ReadFile(AsHandle(hf), memory, cb, &done, nullptr)) {
    *err = static_cast<int>(GetLastError());
    return static_cast<UINT>(-1);
  }
  return done;
}

FNFCIWRITE(Write) {
  DWORD done = 0;
  // An interrupted packing ends the cabinet here; FCI then fails and its scratch files are deleted.
  if (Interrupted()) {
    *err = ERROR_OPERATION_ABORTED;
    return static_cast<UINT>(-1);
  }
  const BOOL wrote = WriteFile(AsHandle(hf), memory, cb, &done, nullptr);
  if (!wrote || done != cb) {
    // A disk that fills up takes part of a write and reports success.
    const DWORD error = wrote ? ERROR_DISK_FULL : GetLastError();
    *err = static_cast<int>(error);
    Files(pv)->lastError = error;
    return static_cast<UINT>(-1);
  }
  return done;
}

FNFCICLOSE(Close) {
  (void)pv;
  if (hf == -1) return 0;
  if (!CloseHandle(AsHandle(hf))) {
    *err = static_cast<int>(GetLastError());
    return -1;
  }
  return 0;
}

FNFCISEEK(Seek) {
  (void)pv;
  if (hf == -1) return 0;
  LARGE_INTEGER distance;
  distance.QuadPart = dist;
  LARGE_INTEGER position = {};
  const DWORD method = seektype == SEEK_CUR ? FILE_CURRENT : seektype == SEEK_END ? FILE_END : FILE_BEGIN;
  if (!SetFilePointerEx(AsHandle(hf), distance, &position, method)) {
    *err = static_cast<int>(GetLastError());
    return -1;
  }
  return static_cast<__LONG32>(position.QuadPart);
}

FNFCIDELETE(Delete) {
  const std::wstring* path = PathOfToken(Files(pv), pszFile);
  if (path == nullptr || !DeleteFileW(path->c_str())) {
    *err = path == nullptr ? ERROR_FILE_NOT_FOUND : static_cast<int>(GetLastError());
    return -1;
  }
  return 0;
}

FNFCIGETTEMPFILE(TempName) {
  CabinetFiles* files = Files(pv);
  static LONG counter = 0;
  const std::wstring path = files->tempDirectory + Format(L"installer-tool-%lu-%ld.tmp", GetCurrentProcessId(),
                                                          InterlockedIncrement(&counter));
  const std::string token = Token(files->paths.size());
  if (token.size() + 1 > static_cast<size_t>(cbTempName)) return FALSE;
  files->paths.push_back(path);
  files->temporaries.push_back(path);
  memcpy(pszTempName, token.c_str(), token.size() + 1);
  return TRUE;
}

FNFCIFILEPLACED(Placed) {
  (void)pccab, (void)pszFile, (void)cbFile, (void)fContinuation, (void)pv;
  return 0;
}

// One cabinet only: a request for the next one means the payload would span a set, which the bootstrapper
// refuses.
FNFCIGETNEXTCABINET(NextCabinet) {
  (void)pccab, (void)cbPrevCab, (void)pv;
  return FALSE;
}

FNFCISTATUS(Status) {
  (void)cb1;
  if (typeStatus == statusFile) {
    // cb2: the uncompressed bytes of the block just compressed.
    CabinetFiles* files = Files(pv);
    files->compressed += cb2;
    files->progress->Share(files->compressed, files->setupBytes);
  }
  // For a finished cabinet the answer is the size it may keep.
  return typeStatus == statusCabinet ? static_cast<__LONG32>(cb2) : 0;
}

FNFCIGETOPENINFO(OpenInfo) {
  // The date, time and attributes come from here alone: fixed, so the cabinet does not depend on the
  // file's times. Attributes 0: the expanded setup.exe gets none of the file system's.
  *pdate = kEntryDate;
  *ptime = kEntryTime;
  *pattribs = 0;
  return Open(pszName, _O_RDONLY | _O_BINARY, 0, err, pv);
}

const wchar_t* FciErrorText(int oper) {
  switch (oper) {
    case FCIERR_OPEN_SRC:
      return L"cannot open the setup program";
    case FCIERR_READ_SRC:
      return L"cannot read the setup program";
    case FCIERR_ALLOC_FAIL:
      return L"out of memory";
    case FCIERR_TEMP_FILE:
      return L"cannot use a temporary file";
    case FCIERR_BAD_COMPR_TYPE:
      return L"MSZIP is not supported";
    case FCIERR_CAB_FILE:
      return L"cannot write the cabinet";
    case FCIERR_USER_ABORT:
      return L"aborted";
    case FCIERR_MCI_FAIL:
      return L"compression failed";
    default:
      return L"failed";
  }
}

}  // namespace

bool MakeSetupCabinet(const std::wstring& setupPath, const std::wstring& cabinetPath, std::wstring& error,
                      Progress& progress) {
  CabinetFiles files;
  files.progress = &progress;
  WIN32_FILE_ATTRIBUTE_DATA setup = {};
  if (GetFileAttributesExW(setupPath.c_str(), GetFileExInfoStandard, &setup)) {
    files.setupBytes = static_cast<uint64_t>(setup.nFileSizeHigh) << 32 | setup.nFileSizeLow;
  }
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) {
    error = L"no temporary folder: " + SystemMessage(GetLastError());
    return false;
  }
  files.tempDirectory.assign(temp, length);
  files.paths.push_back(cabinetPath);  // #0
  files.paths.push_back(setupPath);    // #1

  CCAB cab = {};
  cab.cb = CB_MAX_DISK;
  cab.cbFolderThresh = CB_MAX_DISK;
  cab.iCab = 0;  // written as the header's cabinet number: the first (and only) of its set
  cab.setID = 0;
  memcpy(cab.szCab, "#0", 3);

  ERF erf = {};
  bool made = false;
  HFCI fci = FCICreate(&erf, Placed, Allocate, Release, Open, Read, Write, Close, Seek, Delete, TempName, &cab, &files);
  if (fci == nullptr) {
    error = Format(L"FCICreate: %ls", FciErrorText(erf.erfOper));
  } else {
    char source[] = "#1";
    char entry[sizeof(kEntryName)];
    memcpy(entry, kEntryName, sizeof(kEntryName));
    if (!FCIAddFile(fci, source, entry, FALSE, NextCabinet, Status, OpenInfo, tcompTYPE_MSZIP)) {
      error = Format(L"FCIAddFile: %ls", FciErrorText(erf.erfOper));
    } else if (!FCIFlushCabinet(fci, FALSE, NextCabinet, Status)) {
      error = Format(L"FCIFlushCabinet: %ls", FciErrorText(erf.erfOper));
    } else {
      made = true;
    }
    FCIDestroy(fci);
  }
  if (!made && files.lastError != 0) error += L" (" + SystemMessage(files.lastError) + L")";
  for (const std::wstring& path : files.temporaries) DeleteFileW(path.c_str());  // result not needed: most are gone
  if (!made) DeleteFileW(cabinetPath.c_str());  // result not needed: may never have been made
  return made;
}
