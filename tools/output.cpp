#include "tools/output.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

// A progress line that is still being drawn: a message starts below it.
bool progressLineOpen = false;
// Why the first write to standard output that failed did; 0 while every write went through whole.
DWORD outputError = 0;

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

std::wstring FormatList(const wchar_t* format, va_list arguments) {
  wchar_t buffer[8192];
  const int length = _vsnwprintf(buffer, 8191, format, arguments);
  buffer[8191] = L'\0';
  return std::wstring(buffer, length < 0 ? wcslen(buffer) : static_cast<size_t>(length));
}

// The errors met on files, in the words a release engineer would use; the number stays for a search.
struct ErrorWords {
  DWORD error;
  const wchar_t* words;
};
constexpr ErrorWords kErrorWords[] = {
    {ERROR_FILE_NOT_FOUND, L"there is no such file"},
    {ERROR_PATH_NOT_FOUND, L"its folder does not exist"},
    {ERROR_ACCESS_DENIED, L"access is denied (read-only, in use, or not yours to open)"},
    {ERROR_SHARING_VIOLATION, L"another program has it open"},
    {ERROR_LOCK_VIOLATION, L"another program has locked part of it"},
    {ERROR_BAD_EXE_FORMAT, L"it is not a Windows program"},
    {ERROR_BAD_FORMAT, L"it is not a Windows program"},
    {ERROR_INVALID_EXE_SIGNATURE, L"it is not a Windows program"},
    {ERROR_EXE_MACHINE_TYPE_MISMATCH, L"it is a Windows program for another processor"},
    {ERROR_RESOURCE_DATA_NOT_FOUND, L"it is a Windows program without resources"},
    {ERROR_DISK_FULL, L"the disk is full"},
    {ERROR_HANDLE_DISK_FULL, L"the disk is full"},
    {ERROR_WRITE_PROTECT, L"the disk is write-protected"},
    {ERROR_INVALID_NAME, L"the name is not a valid path"},
    {ERROR_FILENAME_EXCED_RANGE, L"the path is too long"},
    {ERROR_NOT_ENOUGH_MEMORY, L"there is not enough memory"},
    {ERROR_OUTOFMEMORY, L"there is not enough memory"},
    {ERROR_FILE_TOO_LARGE, L"the file is too large"},
    {ERROR_BROKEN_PIPE, L"the program reading the pipe has ended"},
    {ERROR_NO_DATA, L"the program reading the pipe has ended"},
};

// The whole text, as console text or as UTF-8; 0, or why not all of it was written.
DWORD WriteAll(HANDLE out, const std::wstring& text) {
  if (text.empty()) return 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD written = 0;
  if (IsConsole(out)) {
    if (!WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr)) return GetLastError();
    return written == text.size() ? 0 : ERROR_WRITE_FAULT;
  }
  // A pipe or a file gets UTF-8, which scripts and Linux terminals under Wine read as text.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return GetLastError();
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
  // A file on a disk that fills up takes part of a write and says it succeeded; the next write fails.
  for (size_t done = 0; done < utf8.size(); done += written) {
    if (!WriteFile(out, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &written, nullptr)) {
      return GetLastError();
    }
    if (written == 0) return ERROR_DISK_FULL;
  }
  return 0;
}

}  // namespace

void WriteText(DWORD which, const std::wstring& text) {
  // Once standard output lost a write, nothing more goes there: a reader would get a result with a hole.
  if (which == STD_OUTPUT_HANDLE && outputError != 0) return;
  const DWORD error = WriteAll(GetStdHandle(which), text);
  if (which == STD_OUTPUT_HANDLE) outputError = error;
}

DWORD StandardOutputError() { return outputError; }

std::wstring Format(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::wstring text = FormatList(format, arguments);
  va_end(arguments);
  return text;
}

void Print(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteText(STD_OUTPUT_HANDLE, FormatList(format, arguments));
  va_end(arguments);
}

void Error(const wchar_t* format, ...) {
  if (progressLineOpen) {
    WriteText(STD_ERROR_HANDLE, L"\n");
    progressLineOpen = false;
  }
  va_list arguments;
  va_start(arguments, format);
  WriteText(STD_ERROR_HANDLE, L"installer-tool: " + FormatList(format, arguments));
  va_end(arguments);
}

std::wstring Thousands(uint64_t value) {
  std::wstring digits = std::to_wstring(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, L",");
  return digits;
}

std::wstring Seconds(ULONGLONG milliseconds) {
  const ULONGLONG tenths = (milliseconds + 50) / 100;
  return Format(L"%llu.%llu s", tenths / 10, tenths % 10);
}

std::wstring SystemMessage(DWORD error) {
  for (const ErrorWords& known : kErrorWords) {
    if (known.error == error) return Format(L"%ls (error %lu)", known.words, error);
  }
  // The system's own text for the rest, without its inserts ("%1") and its full stop.
  wchar_t text[512] = L"";
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512, nullptr);
  std::wstring message(text, length);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty() || message.find(L'%') != std::wstring::npos) return Format(L"error %lu", error);
  if (message[0] >= L'A' && message[0] <= L'Z') message[0] = static_cast<wchar_t>(message[0] - L'A' + L'a');
  return Format(L"%ls (error %lu)", message.c_str(), error);
}

std::wstring OpenFault(const wchar_t* role, const std::wstring& given, DWORD error) {
  // Opening a folder as a file fails with "access denied": the attributes tell what it is.
  const DWORD attributes = GetFileAttributesW(given.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Format(L"the %ls %ls is a folder, not a file", role, given.c_str());
  }
  if (error == ERROR_FILE_NOT_FOUND) return Format(L"there is no %ls %ls", role, given.c_str());
  if (error == ERROR_PATH_NOT_FOUND) {
    return Format(L"there is no %ls %ls: its folder does not exist", role, given.c_str());
  }
  return Format(L"cannot open the %ls %ls: %ls", role, given.c_str(), SystemMessage(error).c_str());
}

Progress::Progress(bool wanted) : shown_(wanted && IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {}

void Progress::Begin(const std::wstring& step) {
  End();
  step_ = step;
  started_ = GetTickCount64();
  percent_ = -1;
  if (shown_) {
    WriteText(STD_ERROR_HANDLE, L"  " + step_ + L"...");
    progressLineOpen = true;
  }
}

void Progress::Share(uint64_t done, uint64_t total) {
  if (!shown_ || step_.empty() || total == 0) return;
  const int percent = static_cast<int>(done >= total ? 100 : done * 100 / total);
  if (percent == percent_) return;
  percent_ = percent;
  // Back to the line's start: a console redraws the step in place.
  WriteText(STD_ERROR_HANDLE, Format(L"\r  %ls... %d%%", step_.c_str(), percent));
  progressLineOpen = true;
}

void Progress::End() {
  if (step_.empty()) return;
  if (shown_) {
    WriteText(STD_ERROR_HANDLE,
              Format(L"\r  %ls... done, %ls    \n", step_.c_str(), Seconds(GetTickCount64() - started_).c_str()));
    progressLineOpen = false;
  }
  step_.clear();
}

void Progress::Note(const std::wstring& line) {
  End();
  if (shown_) WriteText(STD_ERROR_HANDLE, L"  " + line + L"\n");
}

Progress::~Progress() {
  // A step still open here did not finish: its line ends without "done".
  if (shown_ && progressLineOpen) WriteText(STD_ERROR_HANDLE, L"\n");
  progressLineOpen = false;
}
