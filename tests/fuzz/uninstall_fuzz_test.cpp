// Random "UninstallString" values through the patch step: the installed setup program is looked up in the
// ClientState key and started. Each case must end with the code the lookup's rules give for its value, and
// when the value names a program, the start is tried on the value's text with one pair of surrounding
// quotes taken off, bounded by the path buffer.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "../launch/launch_support.h"
#include "../registry/client_state.h"
#include "fuzz_loop.h"
#include "launch/setup_invocation.h"
#include "machine_root.h"
#include "scratch.h"

namespace {

constexpr wchar_t kUninstallString[] = L"UninstallString";
constexpr size_t kPathCapacity = 260;

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

wchar_t FoldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; }

bool ContainsAsciiNoCase(const std::wstring& text, const std::wstring& pattern) {
  for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    size_t k = 0;
    while (k < pattern.size() && FoldAscii(text[at + k]) == FoldAscii(pattern[k])) ++k;
    if (k == pattern.size()) return true;
  }
  return pattern.empty();
}

// A program part, quotes placed or misplaced around it, arguments after it, and now and then a length at
// the edge of the path buffer or far past it.
std::wstring RandomUninstallText(Random& random, const std::vector<std::wstring>& programs) {
  std::wstring program;
  if (OneIn(random, 6)) {
    static const wchar_t kChars[] = L" .-_=\"x7\u00e9\u4e2d";
    for (size_t n = Below(random, 12); n > 0; --n) program += kChars[Below(random, std::size(kChars) - 1)];
  } else {
    program = programs[Below(random, programs.size())];
  }
  std::wstring text;
  switch (Below(random, 8)) {
    case 0:
      text = program;
      break;
    case 1:
      text = L"\"" + program;
      break;
    case 2:
      text = program + L"\"";
      break;
    case 3:
      text = L"\"";
      break;
    case 4:
      text = L"\"\"";
      break;
    case 5:
      text = L"\"" + program + L"\"\"\"";
      break;
    default:
      text = Quoted(program);
      break;
  }
  if (OneIn(random, 3)) {
    static const wchar_t* const kArguments[] = {L" --uninstall", L" --multi-install --system-level", L"\t-x",
                                                L" \"quoted argument\"", L"\""};
    text += kArguments[Below(random, std::size(kArguments))];
  }
  if (OneIn(random, 6)) {
    const size_t edges[] = {258, 259, 260, 261, 300 + Below(random, 300)};
    const size_t target = edges[Below(random, std::size(edges))];
    if (text.size() < target) text.append(target - text.size(), OneIn(random, 4) ? L'"' : L'x');
  }
  return text;
}

RawValue RandomUninstallValue(Random& random, const std::wstring& text) {
  if (OneIn(random, 12)) return MissingValue();
  static const DWORD kOtherTypes[] = {REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_NONE};
  const DWORD type = OneIn(random, 5) ? kOtherTypes[Below(random, std::size(kOtherTypes))] : REG_SZ;
  switch (Below(random, 6)) {
    case 0:
      return TextValue(text, false, type);  // no terminator
    case 1: {                               // an odd byte after the terminator
      RawValue value = TextValue(text, true, type);
      value.bytes.push_back(0x41);
      return value;
    }
    case 2:
      return TextValue(text + L'\0' + L"after the terminator", true, type);
    case 3:
      return TextBytes(text.c_str(), static_cast<DWORD>(Below(random, 1001) * 2 * text.size() / 1000), type);
    default:
      return TextValue(text, true, type);
  }
}

// The lookup's outcome for a stored value, and the program it names when it names one.
RunOutcome PredictLookup(bool keyThere, const RawValue& value, const wchar_t* previousVersion, std::wstring& program) {
  if (!keyThere || !value.found) return MakeOutcome(110, ERROR_FILE_NOT_FOUND);
  if (value.bytes.size() > kPathCapacity * sizeof(wchar_t)) return MakeOutcome(110, ERROR_MORE_DATA);
  if (value.type != REG_SZ) return MakeOutcome(110, ERROR_NOT_SUPPORTED);
  const std::wstring text = TextOf(value);
  if (text.size() >= kPathCapacity) return MakeOutcome(110, ERROR_MORE_DATA);  // no room for a terminator
  if (previousVersion != nullptr && !ContainsAsciiNoCase(text, previousVersion)) return MakeOutcome(111);
  program = text.size() >= 2 && text.front() == L'"' && text.back() == L'"' ? text.substr(1, text.size() - 2) : text;
  return MakeOutcome(0);
}

std::wstring Resolved(const std::wstring& path) {
  wchar_t full[1024];
  const DWORD length = GetFullPathNameW(path.c_str(), 1024, full, nullptr);
  return length == 0 || length >= 1024 ? path : std::wstring(full, length);
}

// The current directory for the length of a scope: a relative program path then names nothing that exists.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::wstring& path) {
    wchar_t saved[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, saved);
    saved_.assign(saved, length < MAX_PATH ? length : 0);
    EXPECT_TRUE(SetCurrentDirectoryW(path.c_str())) << GetLastError();
  }
  ~CurrentDirectory() { SetCurrentDirectoryW(saved_.c_str()); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::wstring saved_;
};

TEST(FuzzTest, UninstallValuesFindAndStartTheInstalledSetup) {
  ScopedEnvironment noMachineVariable(L"NalvexUpdateIsMachine", nullptr);
  ScratchUserRoot userRoot;
  ScratchMachineRoot machineRoot;
  StandInSetup setup;
  ScratchDirectory empty;
  CurrentDirectory inEmpty(empty.path());
  ASSERT_TRUE(CreateDirectoryW((setup.folder() / L"work").c_str(), nullptr));
  CreateFileWithText(setup.folder() / L"text.exe", "not a program");
  const std::wstring patch = setup.folder() / L"work\\SETUP.PATCH";
  const std::wstring newSetup = setup.folder() / L"work\\setup.exe";
  const std::wstring folder = setup.folder().path();
  // The stand-in (it runs), a missing file and a missing folder, a text file, a folder, a relative name.
  const std::vector<std::wstring> programs = {setup.program(),
                                              setup.program(),
                                              folder + L"absent.exe",
                                              folder + L"absent\\setup.exe",
                                              folder + L"text.exe",
                                              folder.substr(0, folder.size() - 1),
                                              L"setup.exe"};

  FuzzLoop loop("uninstall values", 4, 600);  // a start is tried in most cases
  OutcomeCounts outcomes;
  int runs = 0, quotesTaken = 0;
  const auto report = [&] {
    std::printf("uninstall values: %lld cases, stand-in run %d times, surrounding quotes taken %d", loop.finished(),
                runs, quotesTaken);
    PrintOutcomes(outcomes);
  };
  while (loop.More(report)) {
    Random random = loop.CaseRandom();
    SCOPED_TRACE(loop.Where());
    LaunchConfig config;
    config.systemLevel = OneIn(random, 4);
    config.commandLine = L"boot.exe";
    const HKEY root = config.systemLevel ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const std::wstring text = RandomUninstallText(random, programs);
    const RawValue value = RandomUninstallValue(random, text);
    std::wstring version;
    const wchar_t* previousVersion = nullptr;
    const size_t versionPick = Below(random, 10);
    if (versionPick == 0) {
      previousVersion = L"";
    } else if (versionPick < 3 && !text.empty()) {
      // A piece of the text, letters A-Z in either case. Drawn as fractions, so the draws do not depend on
      // how long the scratch folder's path is.
      const size_t at = Below(random, 1000) * text.size() / 1000;
      version = text.substr(at, 1 + Below(random, 1000) * (text.size() - at) / 1000);
      for (wchar_t& c : version) {
        if (OneIn(random, 2)) c = c >= L'a' && c <= L'z' ? c - (L'a' - L'A') : FoldAscii(c);
      }
      previousVersion = version.c_str();
    } else if (versionPick < 4) {
      previousVersion = L"98.0.4758";
    }
    config.previousVersion = previousVersion;

    ClearClientState();
    const bool keyThere = !OneIn(random, 15);
    if (keyThere) {
      CreateClientStateKey(root, kStableAppGuid);
      StoreValue(root, kStableAppGuid, kUninstallString, value);
    }
    RemoveTree(newSetup);
    if (!PathExists(patch)) CreateFileWithText(patch, "patch bytes");
    ASSERT_FALSE(testing::Test::HasFailure());

    std::wstring program;
    const RunOutcome lookup = PredictLookup(keyThere, value, previousVersion, program);
    ChildLedger ledger;
    int32_t maxDeleteAttempts = 0;
    const RunOutcome outcome = PatchPreviousSetup(config, patch.c_str(), newSetup.c_str(), maxDeleteAttempts);
    // 119 and 120 carry the path's attributes: counted by the code alone.
    CountOutcome(outcomes, outcome.exitCode, outcome.exitCode == 119 || outcome.exitCode == 120 ? 0 : outcome.detail);

    if (!Succeeded(lookup)) {
      EXPECT_EQ(PackOutcome(lookup), PackOutcome(outcome)) << "exit " << outcome.exitCode << ", " << outcome.detail;
      EXPECT_TRUE(ledger.starts().empty());
      EXPECT_TRUE(PathExists(patch)) << "kept when nothing was started";
      continue;
    }
    quotesTaken += program.size() != TextOf(value).size();
    ASSERT_EQ(1u, ledger.starts().size()) << "exit " << outcome.exitCode;
    const ChildLedger::Start& start = ledger.starts()[0];
    EXPECT_EQ(program, start.application);
    EXPECT_LT(program.size(), kPathCapacity);
    EXPECT_EQ(Quoted(program) + L" --update-setup-exe=" + Quoted(patch) + L" --new-setup-exe=" + Quoted(newSetup),
              start.commandLine);
    EXPECT_FALSE(PathExists(patch)) << "the start was tried";
    const bool standIn =
        CompareStringOrdinal(Resolved(program).c_str(), -1, setup.program().c_str(), -1, TRUE) == CSTR_EQUAL;
    EXPECT_EQ(standIn, start.started);
    EXPECT_EQ(start.started, PathExists(newSetup)) << "the stand-in writes it";
    if (start.started) {
      ++runs;
      EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(outcome));
    } else if (outcome.exitCode == 119 || outcome.exitCode == 120) {
      EXPECT_EQ(GetFileAttributesW(program.c_str()), outcome.detail);
    } else {
      EXPECT_EQ(121u, outcome.exitCode) << outcome.detail;
    }
    EXPECT_TRUE(ledger.ChildHandlesClosedOnce());
  }
  ClearClientState();
  report();
}

}  // namespace
