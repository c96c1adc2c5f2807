#include "held_file.h"

#include <gtest/gtest.h>

#include <atomic>

#include "process.h"
#include "scratch.h"
#include "workdir/remove.h"

HolderRelease::HolderRelease(const std::wstring& holderEvent)
    : letGo_(CreateEventW(nullptr, TRUE, FALSE, (holderEvent + L"-let-go").c_str())),
      gone_(CreateEventW(nullptr, TRUE, FALSE, (holderEvent + L"-gone").c_str())) {
  EXPECT_TRUE(letGo_ != nullptr && gone_ != nullptr) << GetLastError();
}

HolderRelease::~HolderRelease() {
  if (letGo_ != nullptr) CloseHandle(letGo_);
  if (gone_ != nullptr) CloseHandle(gone_);
}

bool HolderRelease::LetGo() const {
  return letGo_ != nullptr && gone_ != nullptr && SetEvent(letGo_) &&
         WaitForSingleObject(gone_, 30000) == WAIT_OBJECT_0;
}

HeldFile::HeldFile(const std::wstring& path, DWORD milliseconds, bool shareDelete)
    : eventName_(UniqueName(L"FileHolder-")), release_(eventName_) {
  ready_ = CreateEventW(nullptr, TRUE, FALSE, eventName_.c_str());
  process_ = StartExact(BinaryDirectory() + L"file_holder.exe", L"file_holder \"" + path + L"\" " +
                                                                    std::to_wstring(milliseconds) + L" " + eventName_ +
                                                                    (shareDelete ? L" delete" : L""));
}

HeldFile::~HeldFile() {
  if (process_ != nullptr) {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 0);
    // Termination completes asynchronously; waiting means that the holder's handle to the file is
    // closed when the scope ends.
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
  }
  if (ready_ != nullptr) CloseHandle(ready_);
}

testing::AssertionResult HeldFile::Holding() {
  if (ready_ == nullptr || process_ == nullptr) {
    return testing::AssertionFailure() << "holder not started: " << GetLastError();
  }
  // The ready event comes first because the lowest signalled index wins: a holder that signalled
  // and has already exited still counts as success.
  HANDLE either[] = {ready_, process_};
  const DWORD woke = WaitForMultipleObjects(2, either, FALSE, 30000);
  if (woke == WAIT_OBJECT_0) return testing::AssertionSuccess();
  DWORD exitCode = 0;
  GetExitCodeProcess(process_, &exitCode);
  return testing::AssertionFailure() << "holder never held the file (wait " << woke << ", exit " << exitCode << ")";
}

namespace {

decltype(&::Sleep) realSleep = nullptr;
std::function<void()> firstPauseAction;
std::atomic<int> removalPauses{0};

VOID WINAPI PauseOfTheRemoval(DWORD milliseconds) {
  if (milliseconds != kRemovePauseMilliseconds) {
    realSleep(milliseconds);
    return;
  }
  // Counted before the action runs, so a removal pause inside the action becomes number 2 and does
  // not start it again.
  if (++removalPauses == 1 && firstPauseAction) firstPauseAction();
}

}  // namespace

FirstRemovalPause::FirstRemovalPause(std::function<void()> atFirstPause)
    : swap_("KERNEL32.dll", "Sleep",
            reinterpret_cast<const void*>(static_cast<decltype(&::Sleep)>(&PauseOfTheRemoval))) {
  realSleep = swap_.Original<decltype(&::Sleep)>();
  firstPauseAction = std::move(atFirstPause);
  removalPauses = 0;
}

FirstRemovalPause::~FirstRemovalPause() { firstPauseAction = nullptr; }

int FirstRemovalPause::pauses() const { return removalPauses.load(); }
