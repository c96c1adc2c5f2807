#pragma once
// Another process holding a file, let go at a moment the test chooses: the removal's first pause.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "import_swap.h"

// The two events through which a test lets a file_holder go and learns that it has closed the file
// (file_holder.cpp): made before the holder starts, named after the holder's own event.
class HolderRelease {
 public:
  explicit HolderRelease(const std::wstring& holderEvent);
  ~HolderRelease();
  HolderRelease(const HolderRelease&) = delete;
  HolderRelease& operator=(const HolderRelease&) = delete;

  // Lets the holder go and returns once it has closed the file; false when it did not within 30 s.
  bool LetGo() const;

 private:
  HANDLE letGo_ = nullptr;
  HANDLE gone_ = nullptr;
};

// file_holder.exe keeping `path` open without delete sharing (with it, when `shareDelete`) until it is let
// go or `milliseconds` have passed: another process that has the file open. Terminated at the end of the
// scope if it is still running.
class HeldFile {
 public:
  HeldFile(const std::wstring& path, DWORD milliseconds, bool shareDelete = false);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Success once the holder has the file open.
  testing::AssertionResult Holding();
  bool LetGo() const { return release_.LetGo(); }

 private:
  std::wstring eventName_;
  HolderRelease release_;
  HANDLE ready_ = nullptr;
  HANDLE process_ = nullptr;
};

// Swaps the test binary's Sleep for the length of a scope: the removal's pauses are counted and skipped,
// and the first of them runs `atFirstPause`, so that whatever kept a path busy ends exactly after one
// failed attempt, however slow the machine. Other sleeps are left alone.
class FirstRemovalPause {
 public:
  explicit FirstRemovalPause(std::function<void()> atFirstPause);
  ~FirstRemovalPause();
  FirstRemovalPause(const FirstRemovalPause&) = delete;
  FirstRemovalPause& operator=(const FirstRemovalPause&) = delete;

  int pauses() const;

 private:
  ImportSwap swap_;
};
