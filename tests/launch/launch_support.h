#pragma once
// What the launch tests share: the stand-in setup program in a scratch folder and what it recorded, the
// environment that steers it, a watch on the children started, and ClientState values to find.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "import_swap.h"
#include "scratch.h"

// Sets an environment variable of this process (and so of its children) for a scope; nullptr removes it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

// One run of the stand-in: "command", "directory", "file <switch name>" (size or "missing"), "new-setup",
// "hold", as setup_standin.cpp describes.
using StandInRun = std::map<std::wstring, std::wstring>;

// Every run recorded in a record file (STANDIN_RECORD), oldest first; none when there is no file.
std::vector<StandInRun> ReadStandInRuns(const std::wstring& record);

// The stand-in copied into a scratch folder as "setup.exe", recording into a file beside it.
class StandInSetup {
 public:
  StandInSetup();
  StandInSetup(const StandInSetup&) = delete;
  StandInSetup& operator=(const StandInSetup&) = delete;

  const ScratchDirectory& folder() const { return folder_; }
  const std::wstring& program() const { return program_; }
  // Every run recorded so far, oldest first.
  std::vector<StandInRun> Runs() const;
  void ClearRuns() const;

 private:
  ScratchDirectory folder_;
  std::wstring program_;
  std::wstring record_;
  ScopedEnvironment recordVariable_;
};

// The file's size in decimal, or "missing", as the stand-in records it.
std::wstring FileSizeText(const std::wstring& path);

// Puts a copy of the stand-in at `path`.
void CopyStandIn(const std::wstring& path);

// Watches the processes that the code under test starts: CreateProcessW and CloseHandle are forwarded to
// the real ones, each start's arguments and handles and each close are noted. One ledger at a time.
class ChildLedger {
 public:
  struct Start {
    std::wstring application;
    std::wstring commandLine;
    bool started = false;
    BOOL inheritHandles = FALSE;
    DWORD creationFlags = 0;
    bool environmentGiven = false;
    bool directoryGiven = false;
    bool securityGiven = false;
    STARTUPINFOW startup = {};
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
  };

  ChildLedger();
  ~ChildLedger();
  ChildLedger(const ChildLedger&) = delete;
  ChildLedger& operator=(const ChildLedger&) = delete;

  const std::vector<Start>& starts() const;
  // Success when the process and thread handle of every child started were each closed exactly once.
  testing::AssertionResult ChildHandlesClosedOnce() const;

 private:
  ImportSwap createSwap_;
  ImportSwap closeSwap_;
};

// Writes a value of the application's ClientState key under root, in the 32-bit view the product reads;
// `bytes` are stored exactly as given.
void WriteClientStateValue(HKEY root, const wchar_t* appGuid, const wchar_t* name, DWORD type, const void* bytes,
                           DWORD size);
// A REG_SZ "UninstallString" with its terminator.
void WriteUninstallString(HKEY root, const wchar_t* appGuid, const std::wstring& text);
// Deletes every application's ClientState key under both (private) roots.
void ClearClientState();
