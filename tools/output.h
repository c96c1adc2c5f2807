#pragma once
// What the tool says: results on standard output, messages and progress on standard error, as console
// text or as UTF-8 into pipes and files, and failures in words that name the file as it was given.
#include <windows.h>
#include <stdint.h>

#include <string>

// Output on the console, or UTF-8 into a pipe or file. Error() prefixes "installer-tool: ".
void Print(const wchar_t* format, ...);
void Error(const wchar_t* format, ...);
void WriteText(DWORD which, const std::wstring& text);  // STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
// 0 while everything meant for standard output reached it whole; otherwise why the first write that did
// not failed (after which nothing more is written there).
DWORD StandardOutputError();
std::wstring Format(const wchar_t* format, ...);
std::wstring Thousands(uint64_t value);        // 132096694 -> "132,096,694"
std::wstring Seconds(ULONGLONG milliseconds);  // 1949 -> "1.9 s"
// In words, for a message about one file: "there is no such file (error 2)".
std::wstring SystemMessage(DWORD error);
// Why a file could not be opened, naming it as the user gave it: "the archive x.7z is a folder",
// "cannot open the icon a.ico: there is no such file (error 2)".
std::wstring OpenFault(const wchar_t* role, const std::wstring& given, DWORD error);

// Steps of long work and their share done, on standard error while it is a console (a terminal under
// Wine); silent into pipes and files, so that scripts see only results.
class Progress {
 public:
  // Shown only when wanted and standard error is a console.
  explicit Progress(bool wanted = true);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();
  void Begin(const std::wstring& step);       // ends the step before as done
  void Share(uint64_t done, uint64_t total);  // redraws the step's percentage when it changed
  void End();                                 // the step done, with its time
  void Note(const std::wstring& line);        // a line of its own, after the step before is done

 private:
  bool shown_ = false;
  std::wstring step_;
  ULONGLONG started_ = 0;
  int percent_ = -1;
};
