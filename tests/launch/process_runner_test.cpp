#include "launch/process_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "import_swap.h"
#include "process.h"
#include "launch_support.h"
#include "scratch.h"

namespace {

// Codes of the caller's choosing, apart from every code of the product's own.
constexpr uint32_t kNotFound = 201;
constexpr uint32_t kPathNotFound = 202;
constexpr uint32_t kOtherFailure = 203;

void Fill(CommandBuffer& command, const std::wstring& text) { ASSERT_TRUE(BoundedCopy(command, text.c_str())); }

std::wstring CurrentDirectory() {
  wchar_t directory[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
  return std::wstring(directory, length);
}

TEST(RunAndWaitTest, ChildEndsWithItsWholeExitCode) {
  struct Row {
    const wchar_t* exitVariable;
    uint32_t exitCode;
  };
  const Row rows[] = {{L"0", 0}, {L"1", 1}, {L"3", 3}, {L"0xC0000005", 0xC0000005}, {L"0xFFFFFFFF", 0xFFFFFFFF}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "exit " << row.exitCode);
    StandInSetup setup;
    ScopedEnvironment exitCode(L"STANDIN_EXIT", row.exitVariable);
    // The first token is whatever the caller writes, not the program's path.
    const std::wstring line = L"first-token --archive=\"" + setup.program() + L"\"\t-x ";
    CommandBuffer command;
    Fill(command, line);
    ChildLedger ledger;

    const RunOutcome outcome = RunAndWait(setup.program().c_str(), command, kNotFound, kPathNotFound, kOtherFailure);

    EXPECT_EQ(PackOutcome(MakeOutcome(row.exitCode)), PackOutcome(outcome));
    EXPECT_TRUE(ledger.ChildHandlesClosedOnce());
    ASSERT_EQ(1u, ledger.starts().size());
    if (row.exitCode == 0) {
      // What the child cannot show of its start, once: it inherits none of the bootstrapper's handles
      // (one on a payload would keep the work directory from its removal), a console setup program
      // opens no window, and it gets the default desktop, window and standard handles. The program's
      // path, the inherited environment and the current directory show in what the stand-in records.
      const ChildLedger::Start& start = ledger.starts()[0];
      EXPECT_FALSE(start.inheritHandles);
      EXPECT_EQ(static_cast<DWORD>(CREATE_NO_WINDOW), start.creationFlags);
      // Field by field: the record's padding is nothing the child reads, and a copy need not carry it.
      const STARTUPINFOW& given = start.startup;
      EXPECT_EQ(104u, given.cb);
      const bool bare = given.lpReserved == nullptr && given.lpDesktop == nullptr && given.lpTitle == nullptr &&
                        given.dwX == 0 && given.dwY == 0 && given.dwXSize == 0 && given.dwYSize == 0 &&
                        given.dwXCountChars == 0 && given.dwYCountChars == 0 && given.dwFillAttribute == 0 &&
                        given.dwFlags == 0 && given.wShowWindow == 0 && given.cbReserved2 == 0 &&
                        given.lpReserved2 == nullptr && given.hStdInput == nullptr && given.hStdOutput == nullptr &&
                        given.hStdError == nullptr;
      EXPECT_TRUE(bare) << "startup information beyond cb";
    }

    const auto runs = setup.Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(line, runs[0].at(L"command"));
    EXPECT_EQ(CurrentDirectory(), runs[0].at(L"directory"));
    EXPECT_EQ(FileSizeText(setup.program()), runs[0].at(L"file archive"));
  }
}

TEST(RunAndWaitTest, ProgramToHoldIsHeldUntilItsStartOrCountsAsNotStarted) {
  StandInSetup setup;
  ScopedEnvironment exitCode(L"STANDIN_EXIT", L"0");
  const std::wstring missing = setup.folder() / L"missing.exe";
  struct {
    const char* shows;
    std::wstring program;
    RunOutcome expected;
    size_t starts;
  } const rows[] = {
      {"held, started, let go", setup.program(), MakeOutcome(0), 1},
      // A program that cannot be held is one that cannot be started: nothing is started.
      {"cannot be held", missing, MakeOutcome(kNotFound, INVALID_FILE_ATTRIBUTES), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shows);
    CommandBuffer command;
    Fill(command, L"\"" + row.program + L"\"");
    FileHolder held;
    ChildLedger ledger;
    const RunOutcome outcome = RunAndWait(row.program.c_str(), command, kNotFound, kPathNotFound, kOtherFailure, &held);
    EXPECT_EQ(PackOutcome(row.expected), PackOutcome(outcome));
    EXPECT_EQ(row.starts, ledger.starts().size());
    EXPECT_FALSE(held.IsValid()) << "let go";
  }
}

TEST(RunAndWaitTest, ImageWineCannotLoadCountsAsNotFound) {
  // A missing file, a missing folder and a text file are the setup invocation's table.
  if (!RunningUnderWine()) GTEST_SKIP() << "Windows refuses the image as no program, like a text file";
  // Wine reports a file it cannot load as not found, so the detail is that existing file's attribute word.
  ScratchDirectory folder;
  std::string mzAndZeros = "MZ";
  mzAndZeros.append(510, '\0');
  const std::wstring path = folder / L"mz.exe";
  WriteWholeFile(path, mzAndZeros.data(), mzAndZeros.size(), CREATE_NEW);
  CommandBuffer command;
  Fill(command, L"\"" + path + L"\"");
  EXPECT_EQ(PackOutcome(MakeOutcome(kNotFound, GetFileAttributesW(path.c_str()))),
            PackOutcome(RunAndWait(path.c_str(), command, kNotFound, kPathNotFound, kOtherFailure)));
}

// Wine's waits and exit-code reads do not fail for a live child handle; these stand-ins let the real call
// happen, so the child has ended, and then report a failure.
const ChildLedger* activeLedger = nullptr;
void* Kernel32Export(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name));
}
const auto realWait = reinterpret_cast<decltype(&::WaitForSingleObject)>(Kernel32Export("WaitForSingleObject"));
const auto realGetExitCode = reinterpret_cast<decltype(&::GetExitCodeProcess)>(Kernel32Export("GetExitCodeProcess"));

// Only the child's own handle fails; every other caller gets the real result.
bool IsTheChild(HANDLE handle) {
  return activeLedger != nullptr && !activeLedger->starts().empty() && activeLedger->starts().back().process == handle;
}

DWORD WINAPI FailingWait(HANDLE handle, DWORD milliseconds) {
  const DWORD result = realWait(handle, milliseconds);
  if (!IsTheChild(handle)) return result;
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

DWORD WINAPI AbandonedWait(HANDLE handle, DWORD milliseconds) {
  const DWORD result = realWait(handle, milliseconds);
  if (!IsTheChild(handle)) return result;
  SetLastError(ERROR_SEM_OWNER_DIED);
  return WAIT_ABANDONED;
}

BOOL WINAPI FailingGetExitCode(HANDLE handle, LPDWORD exitCode) {
  const BOOL result = realGetExitCode(handle, exitCode);
  if (!IsTheChild(handle)) return result;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(RunAndWaitTest, FailedWaitOrExitCodeGives107WithTheError) {
  struct Row {
    const char* name;
    const char* function;
    const void* replacement;
    uint32_t error;
  };
  const Row rows[] = {
      {"wait failed", "WaitForSingleObject", reinterpret_cast<const void*>(&FailingWait), ERROR_INVALID_HANDLE},
      {"wait abandoned", "WaitForSingleObject", reinterpret_cast<const void*>(&AbandonedWait), ERROR_SEM_OWNER_DIED},
      {"exit code unreadable", "GetExitCodeProcess", reinterpret_cast<const void*>(&FailingGetExitCode),
       ERROR_ACCESS_DENIED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInSetup setup;
    CommandBuffer command;
    Fill(command, L"\"" + setup.program() + L"\"");
    ChildLedger ledger;
    activeLedger = &ledger;
    ImportSwap failure("KERNEL32.dll", row.function, row.replacement);

    const RunOutcome outcome = RunAndWait(setup.program().c_str(), command, kNotFound, kPathNotFound, kOtherFailure);
    activeLedger = nullptr;

    EXPECT_EQ(PackOutcome(MakeOutcome(kExitWaitFailed, row.error)), PackOutcome(outcome));
    EXPECT_TRUE(ledger.ChildHandlesClosedOnce());
    EXPECT_EQ(1u, setup.Runs().size()) << "the child ran to its end";
  }
}

}  // namespace
