// Ctrl-C during a pack, at each step that must notice it. The tool's code runs in this process, so that
// the interruption comes at a chosen moment: the console handler that the tool installs is taken from its
// SetConsoleCtrlHandler call (Wine gives a test process no console to send Ctrl-C to) and called from a
// swapped import at that moment. The flag it raises stays raised, so each case runs in a process of its
// own, as ctest runs every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "import_swap.h"
#include "scratch.h"
#include "tests/launch/launch_support.h"
#include "tests/tools/tool_test_support.h"
#include "tools/interruption.h"
#include "tools/pack.h"

namespace {

// The moments a case interrupts at.
enum class Moment {
  kPayloadCopy,     // the first slice of the archive's bytes read for the payload copy
  kCabinetWrite,    // the cabinet library's first write
  kResourceUpdate,  // the first resource added, before the update is written
  kFinalCheck,      // the version information read back while the installer is checked, before the move
};

PHANDLER_ROUTINE toolHandler = nullptr;
Moment moment = Moment::kPayloadCopy;
bool interrupted = false;
// What the work did after the interruption, where it should have stopped.
int slicesAfter = 0;         // reads of a whole copy slice (1 MiB)
int cabinetWritesAfter = 0;  // writes without a position: the cabinet library's (the tool's own give one)
int discardedUpdate = -1;    // EndUpdateResourceW's fDiscard
constexpr DWORD kSlice = 1 << 20;

void Interrupt() {
  if (interrupted) return;
  interrupted = true;
  ASSERT_NE(nullptr, toolHandler) << "the tool installed no console handler";
  toolHandler(CTRL_C_EVENT);
}

BOOL WINAPI RecordHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (add) toolHandler = handler;
  return TRUE;
}

ImportSwap* readSwap = nullptr;
BOOL WINAPI ReadThenInterrupt(HANDLE file, LPVOID bytes, DWORD count, LPDWORD read, LPOVERLAPPED at) {
  if (count == kSlice && interrupted) ++slicesAfter;
  const BOOL done = readSwap->Original<decltype(&ReadFile)>()(file, bytes, count, read, at);
  if (count == kSlice && moment == Moment::kPayloadCopy) Interrupt();
  return done;
}

ImportSwap* writeSwap = nullptr;
BOOL WINAPI WriteThenInterrupt(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED at) {
  const bool cabinetWrite =
      at == nullptr && file != GetStdHandle(STD_OUTPUT_HANDLE) && file != GetStdHandle(STD_ERROR_HANDLE);
  if (cabinetWrite && interrupted) ++cabinetWritesAfter;
  const BOOL done = writeSwap->Original<decltype(&WriteFile)>()(file, bytes, count, written, at);
  if (cabinetWrite && moment == Moment::kCabinetWrite) Interrupt();
  return done;
}

ImportSwap* updateSwap = nullptr;
BOOL WINAPI UpdateThenInterrupt(HANDLE update, LPCWSTR type, LPCWSTR name, WORD language, LPVOID bytes, DWORD size) {
  const BOOL done = updateSwap->Original<decltype(&UpdateResourceW)>()(update, type, name, language, bytes, size);
  if (moment == Moment::kResourceUpdate) Interrupt();
  return done;
}

ImportSwap* endSwap = nullptr;
BOOL WINAPI RecordEnd(HANDLE update, BOOL discard) {
  discardedUpdate = discard;
  return endSwap->Original<decltype(&EndUpdateResourceW)>()(update, discard);
}

ImportSwap* versionSwap = nullptr;
DWORD WINAPI VersionSizeThenInterrupt(LPCWSTR path, LPDWORD handle) {
  if (moment == Moment::kFinalCheck) Interrupt();
  return versionSwap->Original<decltype(&GetFileVersionInfoSizeW)>()(path, handle);
}

struct Case {
  const char* what;
  Moment moment;
  SetupForm form;
};

void PrintTo(const Case& row, std::ostream* out) { *out << row.what; }

class PackInterruptTest : public testing::TestWithParam<Case> {};

// Each case ends with 130, the old output as it was, nothing beside it and nothing in the temporary
// folder, and the step that was under way did no more work after the interruption.
TEST_P(PackInterruptTest, StopsAtTheStepUnderWayAndLeavesNothing) {
  const Case& row = GetParam();
  ScratchDirectory folder;
  ScratchDirectory temp;
  ScopedEnvironment tmp{L"TMP", temp.path().c_str()};
  ScopedEnvironment tempVariable{L"TEMP", temp.path().c_str()};
  // An archive of several copy slices.
  std::vector<char> archive(3 * kSlice + 17, '\0');
  const char signature[] = {'7', 'z', '\xBC', '\xAF', '\x27', '\x1C'};
  std::copy(std::begin(signature), std::end(signature), archive.begin());
  const std::wstring archivePath = folder / L"browser.7z";
  WriteWholeFile(archivePath, archive.data(), archive.size());
  const std::wstring output = folder / L"installer.exe";
  CreateFileWithText(output, "old installer");

  SWAP_IMPORT("kernel32.dll", SetConsoleCtrlHandler, RecordHandler);
  CatchInterruptions();
  moment = row.moment;
  SWAP_IMPORT("kernel32.dll", ReadFile, ReadThenInterrupt);
  readSwap = &swap_ReadFile;
  SWAP_IMPORT("kernel32.dll", WriteFile, WriteThenInterrupt);
  writeSwap = &swap_WriteFile;
  SWAP_IMPORT("kernel32.dll", UpdateResourceW, UpdateThenInterrupt);
  updateSwap = &swap_UpdateResourceW;
  SWAP_IMPORT("kernel32.dll", EndUpdateResourceW, RecordEnd);
  endSwap = &swap_EndUpdateResourceW;
  SWAP_IMPORT("version.dll", GetFileVersionInfoSizeW, VersionSizeThenInterrupt);
  versionSwap = &swap_GetFileVersionInfoSizeW;

  PackRequest request;
  request.archive = archivePath;
  request.setup = SetupProgram();
  request.output = output;
  request.image = ShippedImage();
  request.setupForm = row.form;
  request.identity.productVersion = L"1.2.3.4";  // so that the final check reads version information
  const int exitCode = Pack(request);

  EXPECT_TRUE(interrupted) << "the moment never came";
  EXPECT_EQ(kExitInterrupted, exitCode);
  EXPECT_EQ("old installer", FileBytesOrMissing(output));
  std::vector<std::wstring> left = FolderEntries(folder.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::wstring>{L"browser.7z", L"installer.exe"}), left) << "nothing beside the output";
  EXPECT_TRUE(FolderEntries(temp.path()).empty()) << testing::PrintToString(FolderEntries(temp.path()));
  switch (row.moment) {
    case Moment::kPayloadCopy:
      EXPECT_EQ(0, slicesAfter) << "the copy went on after Ctrl-C";
      break;
    case Moment::kCabinetWrite:
      EXPECT_EQ(0, cabinetWritesAfter) << "the cabinet went on after Ctrl-C";
      break;
    case Moment::kResourceUpdate:
      EXPECT_EQ(TRUE, discardedUpdate) << "the resource update was written after Ctrl-C";
      break;
    case Moment::kFinalCheck:
      break;  // the old output above: the move did not happen
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, PackInterruptTest,
                         testing::Values(Case{"PayloadCopy", Moment::kPayloadCopy, SetupForm::kPlain},
                                         Case{"CabinetWrite", Moment::kCabinetWrite, SetupForm::kCabinet},
                                         Case{"ResourceUpdate", Moment::kResourceUpdate, SetupForm::kCabinet},
                                         Case{"FinalCheck", Moment::kFinalCheck, SetupForm::kCabinet}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
