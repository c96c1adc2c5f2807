#include "launch/setup_invocation.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "held_file.h"
#include "launch/process_runner.h"
#include "launch_support.h"
#include "machine_root.h"
#include "process.h"
#include "scratch.h"
#include "workdir/remove.h"

namespace {

// Quotes already inside the text are left as they are; the rows with odd UninstallString values
// count on that.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The stand-in as "setup.exe" in a scratch folder with an archive beside it, both registry roots private,
// and a configuration made from a command line of the test's choosing.
class SetupInvocationTest : public testing::Test {
 protected:
  SetupInvocationTest() {
    CreateFileWithText(archive, "packed archive");
    Configure(L"bootstrapper.exe");
  }
  ~SetupInvocationTest() override { ResetLaunchConfig(config); }

  // The text is stored in a member declared before config, so it stays valid for as long as config
  // until the next call. Config is reset before the old text is replaced. Tests that set
  // previousVersion do so after this call, because it starts config afresh.
  void Configure(const std::wstring& line) {
    ResetLaunchConfig(config);
    commandLine = line;
    ASSERT_TRUE(ParseCommandLine(config, commandLine.c_str()));
  }

  RunOutcome Launch(bool packed = true) {
    return LaunchSetup(config, archive.c_str(), setup.program().c_str(), packed);
  }

  // The one command the stand-in was given.
  std::wstring RecordedCommand() {
    // ASSERT_EQ cannot be used in a function that returns a value, so an empty record gives a text
    // that no expected command equals instead of reading runs[0].
    const auto runs = setup.Runs();
    EXPECT_EQ(1u, runs.size());
    return runs.empty() ? L"(not run)" : runs[0].at(L"command");
  }

  std::wstring InstallCommand() const { return Quoted(setup.program()) + L" --install-archive=" + Quoted(archive); }

  // Declared first, so a NalvexUpdateIsMachine set on the test machine is gone before the
  // constructor parses a command line. It would otherwise send lookups to the machine root.
  ScopedEnvironment noMachineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScratchUserRoot userRoot;
  ScratchMachineRoot machineRoot;
  StandInSetup setup;
  // Built from the setup member's folder, so it must be declared after it.
  const std::wstring archive = setup.folder() / L"BROWSER.PACKED.7Z";
  std::wstring commandLine;
  LaunchConfig config;
};

// ---------------------------------------------------------------------------------------------------------
// The install command.

TEST_F(SetupInvocationTest, TrailingArgumentsFollowTheInstallCommand) {
  struct Row {
    const char* shows;
    const wchar_t* commandLine;
    const wchar_t* appended;
  };
  // The arguments go on exactly as written, double spaces and TABs included. A space is added only
  // where a closing quote is followed directly by more text: "...exe"--alpha x becomes " --alpha
  // x". An unclosed quote makes the whole line the name, so nothing is left to append. The escape
  // \x0B ends at the "s", which is no hexadecimal digit.
  const Row rows[] = {
      {"quoted name, a space, two switches", L"\"C:\\Down loads\\bootstrapper.exe\" --alpha  --beta=\"x y\"",
       L" --alpha  --beta=\"x y\""},
      {"unquoted name and a TAB", L"bootstrapper.exe\t--alpha", L"\t--alpha"},
      {"quoted name followed directly by more", L"\"C:\\Down loads\\bootstrapper.exe\"--alpha x", L" --alpha x"},
      {"a quote never closed", L"\"C:\\Down loads\\bootstrapper.exe --alpha", L""},
      {"only the quoted name", L"\"C:\\Down loads\\bootstrapper.exe\"", L""},
      {"only the name", L"bootstrapper.exe", L""},
      {"only blanks after the name", L"bootstrapper.exe \t ", L" \t "},
      {"a control character belongs to the name", L"boot\x0Bstrapper.exe --alpha", L" --alpha"},
      {"the bootstrapper's own switches go on too", L"bootstrapper.exe --system-level --NALVEX-BETA",
       L" --system-level --NALVEX-BETA"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].shows);
    // RecordedCommand expects exactly one run, so the previous row's run has to go first.
    setup.ClearRuns();
    Configure(rows[i].commandLine);
    EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(Launch()));
    EXPECT_EQ(InstallCommand() + rows[i].appended, RecordedCommand());
  }
  // Looks at the configuration left by the last row, so the row with --system-level must stay
  // last.
  EXPECT_TRUE(config.systemLevel) << "acted on as well as passed on";
}

TEST_F(SetupInvocationTest, InstallCommandNamesTheArchiveAndThePreviousVersion) {
  struct Row {
    const char* shows;
    bool packed;
    const wchar_t* previousVersion;
    const wchar_t* switches;
  };
  // The "%" stands for the archive's path, which is known only at run time; every row needs one,
  // because the replacement below does not check that it was found. A null previous version leaves
  // the switch out, while an empty one writes it with empty quotes.
  const Row rows[] = {
      {"packed, no previous version", true, nullptr, L" --install-archive=\"%\""},
      {"uncompressed, no previous version", false, nullptr, L" --uncompressed-archive=\"%\""},
      {"an empty previous version still counts", true, L"", L" --install-archive=\"%\" --previous-version=\"\""},
      {"uncompressed with a previous version", false, L"12.0.1 beta",
       L" --uncompressed-archive=\"%\" --previous-version=\"12.0.1 beta\""},
  };
  // With a trailing argument in place, each row also shows that the previous version comes before
  // the user's own arguments.
  Configure(L"bootstrapper.exe --alpha");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].shows);
    setup.ClearRuns();
    config.previousVersion = rows[i].previousVersion;

    EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(Launch(rows[i].packed)));
    std::wstring switches = rows[i].switches;
    switches.replace(switches.find(L'%'), 1, archive);
    const auto runs = setup.Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(Quoted(setup.program()) + switches + L" --alpha", runs[0].at(L"command"));
    // The archive reaches the setup program whole.
    EXPECT_EQ(FileSizeText(archive),
              runs[0].at(rows[i].packed ? L"file install-archive" : L"file uncompressed-archive"));
  }
}

TEST_F(SetupInvocationTest, SetupExitCodeIsPassedOnWhole) {
  for (const wchar_t* code : {L"0", L"3", L"0xC0000005"}) {
    SCOPED_TRACE(testing::Message() << "exit " << testing::PrintToString(std::wstring(code)));
    ScopedEnvironment exitCode(L"STANDIN_EXIT", code);
    // Base 0 lets wcstoul read both "3" and "0xC0000005". The second is above the largest signed
    // 32-bit number, so it shows that the code is carried unsigned and not cut to its low byte.
    EXPECT_EQ(PackOutcome(MakeOutcome(static_cast<uint32_t>(wcstoul(code, nullptr, 0)))), PackOutcome(Launch()));
  }
}

TEST_F(SetupInvocationTest, CommandThatDoesNotFitRunsNothing) {
  // Without trailing arguments the install command with an empty previous version is this long; a
  // previous-version text fills the rest of the characters a command may have, its terminator aside.
  constexpr size_t kLongestCommand = kCommandCapacity - 1;
  config.previousVersion = L"";
  const size_t bare = (InstallCommand() + L" --previous-version=\"\"").size();
  ASSERT_LT(bare, kLongestCommand);
  const std::wstring filling(kLongestCommand - bare, L'v');
  const std::wstring overfilling(kLongestCommand + 1 - bare, L'v');
  const std::wstring longArchive = setup.folder() / std::wstring(1000, L'a');
  const std::wstring longProgram =
      setup.folder() / (std::wstring(260 - setup.folder().path().size() - 4, L's') + L".exe");
  ASSERT_EQ(260u, longProgram.size());

  struct Row {
    const char* shows;
    const std::wstring* program;
    const std::wstring* archivePath;
    const std::wstring* previousVersion;
  };
  const std::wstring& program = setup.program();
  const Row rows[] = {
      {"a setup path of 260 characters", &longProgram, &archive, nullptr},
      {"an archive path too long for the command", &program, &longArchive, nullptr},
      {"one character more than the command holds", &program, &archive, &overfilling},
  };
  Configure(L"bootstrapper.exe --alpha");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shows);
    config.previousVersion = row.previousVersion != nullptr ? row.previousVersion->c_str() : nullptr;
    ChildLedger ledger;
    EXPECT_EQ(PackOutcome(MakeOutcome(105)),
              PackOutcome(LaunchSetup(config, row.archivePath->c_str(), row.program->c_str(), true)));
    EXPECT_TRUE(ledger.starts().empty());
  }

  // Exactly full: it runs, and the trailing arguments that no longer fit are dropped.
  config.previousVersion = filling.c_str();
  EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(Launch()));
  const std::wstring command = RecordedCommand();
  EXPECT_EQ(InstallCommand() + L" --previous-version=" + Quoted(filling), command);
  EXPECT_EQ(kLongestCommand, command.size());
}

TEST_F(SetupInvocationTest, TrailingArgumentsTooLongAreDroppedAndTheSetupStillRuns) {
  Configure(L"bootstrapper.exe --alpha=" + std::wstring(kCommandCapacity, L'x'));  // longer than any command
  EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(Launch()));
  EXPECT_EQ(InstallCommand(), RecordedCommand());
}

TEST(AppendTrailingArgumentsTest, OnlyWhatFitsIsAppended) {
  struct Row {
    const char* shows;
    size_t filled;  // characters already in the command
    const wchar_t* commandLine;
    const wchar_t* appended;
  };
  const Row rows[] = {
      {"fills the command exactly", kCommandCapacity - 10, L"boot.exe 23456789", L" 23456789"},
      {"one character too many", kCommandCapacity - 9, L"boot.exe 23456789", L""},
      {"the inserted space fits, the rest does not", kCommandCapacity - 10, L"\"boot.exe\"123456789", L" "},
      {"not even the inserted space fits", kCommandCapacity - 1, L"\"boot.exe\"1", L""},
      {"a TAB is kept, never replaced", kCommandCapacity - 3, L"boot.exe\t1", L"\t1"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].shows);
    const std::wstring before(rows[i].filled, L'c');
    CommandBuffer command;
    ASSERT_TRUE(BoundedCopy(command, before.c_str()));
    AppendTrailingArguments(command, rows[i].commandLine);
    EXPECT_EQ(before + rows[i].appended, std::wstring(command.chars));
    EXPECT_EQ(L'\0', command.chars[kCommandCapacity]);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The installed setup program and the patch command.

class PatchTest : public SetupInvocationTest {
 protected:
  // The folder must exist before the patch can be written into it. EXPECT_TRUE is used because the
  // ASSERT macros return, which a constructor does not allow.
  PatchTest() {
    EXPECT_TRUE(CreateDirectoryW((setup.folder() / L"work").c_str(), nullptr));
    RestorePatch();
  }

  // The unpacked patch file, as the unpacking leaves it.
  void RestorePatch() {
    // The result is ignored, because there may be no patch to delete: the constructor's call finds
    // none, and a patch step that ran has removed it.
    DeleteFileW(patch.c_str());
    CreateFileWithText(patch, "patch bytes");
  }

  RunOutcome Patch(int32_t& maxDeleteAttempts) {
    return PatchPreviousSetup(config, patch.c_str(), newSetup.c_str(), maxDeleteAttempts);
  }
  // For tests that do not look at the attempt count, which starts at 0 and is thrown away.
  RunOutcome Patch() {
    int32_t maxDeleteAttempts = 0;
    return Patch(maxDeleteAttempts);
  }

  std::wstring PatchCommand(const std::wstring& program) const {
    return Quoted(program) + L" --update-setup-exe=" + Quoted(patch) + L" --new-setup-exe=" + Quoted(newSetup);
  }

  const std::wstring patch = setup.folder() / L"work\\SETUP.PATCH";
  // The file the patch step is to produce, apart from setup.program() one folder up, which plays
  // the installed setup.
  const std::wstring newSetup = setup.folder() / L"work\\setup.exe";
};

TEST_F(PatchTest, PatchCommandRunsTheInstalledSetupAndThePatchGoes) {
  struct Row {
    const char* shows;
    const wchar_t* exit;
    const wchar_t* patchExit;
    int32_t attemptsBefore;
    RunOutcome outcome;
    int32_t attemptsAfter;
  };
  // The count is raised to at least 1 and not lowered: 0 becomes 1, 37 stays 37. In the last row
  // STANDIN_PATCH_EXIT takes the place of STANDIN_EXIT, so the outcome is 0 and not 3; with a null
  // value it is removed and STANDIN_EXIT decides.
  const Row rows[] = {
      {"success raises the attempt count", L"0", nullptr, 0, MakeOutcome(0), 1},
      {"failure: the patch goes as well", L"4", nullptr, 0, MakeOutcome(4), 1},
      {"a larger count stays", L"0", nullptr, 37, MakeOutcome(0), 37},
      {"the patch step's own exit code", L"3", L"0", 0, MakeOutcome(0), 1},
  };
  Configure(L"\"C:\\Down loads\\bootstrapper.exe\" --alpha --beta");
  WriteUninstallString(HKEY_CURRENT_USER, kStableAppGuid, Quoted(setup.program()));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    setup.ClearRuns();
    RemoveTree(newSetup);
    RestorePatch();
    ScopedEnvironment exitCode(L"STANDIN_EXIT", row.exit);
    ScopedEnvironment patchExitCode(L"STANDIN_PATCH_EXIT", row.patchExit);

    int32_t maxDeleteAttempts = row.attemptsBefore;
    EXPECT_EQ(PackOutcome(row.outcome), PackOutcome(Patch(maxDeleteAttempts)));
    EXPECT_EQ(row.attemptsAfter, maxDeleteAttempts);
    // Holds for the failing row too: once the command has run, the patch is used up whatever the
    // exit code.
    EXPECT_FALSE(PathExists(patch));
    EXPECT_EQ(row.outcome.exitCode == 0, PathExists(newSetup)) << "the stand-in writes it only on success";

    const auto runs = setup.Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(PatchCommand(setup.program()) + L" --alpha --beta", runs[0].at(L"command"));
    EXPECT_EQ(std::to_wstring(strlen("patch bytes")), runs[0].at(L"file update-setup-exe"));
    EXPECT_EQ(L"missing", runs[0].at(L"file new-setup-exe"));
  }
}

TEST_F(PatchTest, UninstallStringLosesOnlyOneSurroundingPairOfQuotes) {
  struct Row {
    const char* shows;
    std::wstring value;
    std::wstring program;  // what is started
    RunOutcome outcome;    // for a program that is not one, as Wine refuses it
  };
  const std::wstring& program = setup.program();
  const RunOutcome badName = MakeOutcome(121, ERROR_INVALID_NAME);
  // A pair is taken off only when the value both starts and ends with a quote and these are two
  // characters. With arguments behind it the value ends in another character and stays whole; a
  // lone quote cannot be both ends; two quotes leave an empty path. The last row starts with one
  // quote and ends with three, so two remain.
  const Row rows[] = {
      {"quoted path", Quoted(program), program, MakeOutcome(0)},
      {"unquoted path", program, program, MakeOutcome(0)},
      {"quoted path followed by arguments", Quoted(program) + L" --uninstall", Quoted(program) + L" --uninstall",
       badName},
      {"a lone quote", L"\"", L"\"", badName},
      {"two quotes", L"\"\"", L"", MakeOutcome(120, INVALID_FILE_ATTRIBUTES)},
      {"a quote only at the end", program + L"\"", program + L"\"", badName},
      {"quotes inside", L"\"" + program + L"\"\"\"", program + L"\"\"", badName},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    WriteUninstallString(HKEY_CURRENT_USER, kStableAppGuid, row.value);
    RestorePatch();
    // Most rows name no program that can run and leave no record, so the ledger is read instead:
    // it notes a start that fails as well.
    ChildLedger ledger;
    EXPECT_EQ(PackOutcome(row.outcome), PackOutcome(Patch()));
    ASSERT_EQ(1u, ledger.starts().size());
    EXPECT_EQ(row.program, ledger.starts()[0].application);
    // The command puts its own quotes around the stripped name, so the lone quote appears there as
    // three in a row.
    EXPECT_EQ(PatchCommand(row.program), ledger.starts()[0].commandLine);
  }
}

TEST_F(PatchTest, ProgramThatCannotStartGivesEachStepItsOwnCodes) {
  // The start itself hands on the caller's codes; the install and the patch step each have theirs.
  constexpr uint32_t kNotFound = 201;
  constexpr uint32_t kPathNotFound = 202;
  constexpr uint32_t kOtherFailure = 203;
  CreateFileWithText(setup.folder() / L"work\\text.exe", "not a program");
  struct Row {
    const char* shows;
    std::wstring program;
    RunOutcome started;  // RunAndWait with the codes above
    RunOutcome install;
    RunOutcome patchStep;
  };
  const Row rows[] = {
      {"missing file", setup.folder() / L"absent.exe", MakeOutcome(kNotFound, INVALID_FILE_ATTRIBUTES),
       MakeOutcome(122, INVALID_FILE_ATTRIBUTES), MakeOutcome(119, INVALID_FILE_ATTRIBUTES)},
      {"missing directory", setup.folder() / L"absent\\setup.exe", MakeOutcome(kPathNotFound, INVALID_FILE_ATTRIBUTES),
       MakeOutcome(123, INVALID_FILE_ATTRIBUTES), MakeOutcome(120, INVALID_FILE_ATTRIBUTES)},
      {"a text file", setup.folder() / L"work\\text.exe", MakeOutcome(kOtherFailure, ERROR_BAD_EXE_FORMAT),
       MakeOutcome(124, ERROR_BAD_EXE_FORMAT), MakeOutcome(121, ERROR_BAD_EXE_FORMAT)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shows);
    CommandBuffer command;
    ASSERT_TRUE(BoundedCopy(command, Quoted(row.program).c_str()));
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(PackOutcome(row.started),
              PackOutcome(RunAndWait(row.program.c_str(), command, kNotFound, kPathNotFound, kOtherFailure)));
    EXPECT_EQ(PackOutcome(row.install), PackOutcome(LaunchSetup(config, archive.c_str(), row.program.c_str(), true)));

    WriteUninstallString(HKEY_CURRENT_USER, kStableAppGuid, Quoted(row.program));
    RestorePatch();
    EXPECT_EQ(PackOutcome(row.patchStep), PackOutcome(Patch()));
    // The start was tried: the patch is not kept for another.
    EXPECT_FALSE(PathExists(patch));
  }
}

TEST_F(PatchTest, InstalledSetupIsLookedUpWhereTheConfigurationSays) {
  struct Row {
    const char* shows;
    const wchar_t* commandLine;
    const wchar_t* machineVariable;
    HKEY root;
    const wchar_t* appGuid;
  };
  const Row rows[] = {
      {"user root by default", L"boot.exe", nullptr, HKEY_CURRENT_USER, kStableAppGuid},
      {"machine root for --system-level", L"boot.exe --system-level", nullptr, HKEY_LOCAL_MACHINE, kStableAppGuid},
      {"machine root for NalvexUpdateIsMachine", L"boot.exe", L"1", HKEY_LOCAL_MACHINE, kStableAppGuid},
      {"beta application", L"boot.exe --nalvex-beta", nullptr, HKEY_CURRENT_USER, kBetaAppGuid},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    ClearClientState();
    ScopedEnvironment machineVariable(L"NalvexUpdateIsMachine", row.machineVariable);
    Configure(row.commandLine);
    RestorePatch();
    // Only the right place names the stand-in; the others name a program that does not exist.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      for (const wchar_t* guid : {kStableAppGuid, kBetaAppGuid}) {
        WriteUninstallString(root, guid, root == row.root && guid == row.appGuid ? setup.program() : L"C:\\wrong.exe");
      }
    }
    ChildLedger ledger;
    EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(Patch()));
    ASSERT_EQ(1u, ledger.starts().size());
    EXPECT_EQ(setup.program(), ledger.starts()[0].application);
  }
}

TEST_F(PatchTest, PreviousVersionMustOccurInTheUninstallString) {
  const std::wstring folder = setup.folder() / L"Nalvex 12.0.1-Beta";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring program = folder + L"\\setup.exe";
  CopyStandIn(program);
  WriteUninstallString(HKEY_CURRENT_USER, kStableAppGuid, Quoted(program));
  struct Row {
    const wchar_t* previousVersion;
    bool runs;
  };
  const Row rows[] = {
      {nullptr, true},
      {L"", true},
      {L"12.0.1-Beta", true},
      {L"12.0.1-BETA", true},
      {L"nALVEX 12", true},
      {L"12.0.2", false},
      // Looked for in the value as stored, before its quotes are taken off.
      {L"setup.exe\"", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "previous version "
                                    << (row.previousVersion ? testing::PrintToString(std::wstring(row.previousVersion))
                                                            : "none"));
    config.previousVersion = row.previousVersion;
    RestorePatch();
    ChildLedger ledger;
    EXPECT_EQ(PackOutcome(MakeOutcome(row.runs ? 0 : 111)), PackOutcome(Patch()));
    EXPECT_EQ(row.runs ? 1u : 0u, ledger.starts().size());
    EXPECT_EQ(!row.runs, PathExists(patch)) << "kept when the command never ran";
    RemoveTree(patch);
  }
}

TEST_F(PatchTest, InstalledSetupNotFoundGives110WithTheRegistryError) {
  struct Row {
    const char* shows;
    std::function<void()> prepare;
    const wchar_t* commandLine;
    RunOutcome outcome;
  };
  auto store = [](const wchar_t* name, DWORD type, const void* bytes, DWORD size) {
    WriteClientStateValue(HKEY_CURRENT_USER, kStableAppGuid, name, type, bytes, size);
  };
  const DWORD number = 7;
  const std::wstring tooLong(300, L'x');
  const Row rows[] = {
      {"no ClientState key", [] {}, L"boot.exe", MakeOutcome(110, ERROR_FILE_NOT_FOUND)},
      {"no UninstallString", [&] { store(L"ap", REG_SZ, L"", 2); }, L"boot.exe",
       MakeOutcome(110, ERROR_FILE_NOT_FOUND)},
      {"a number", [&] { store(L"UninstallString", REG_DWORD, &number, 4); }, L"boot.exe",
       MakeOutcome(110, ERROR_NOT_SUPPORTED)},
      {"a text to expand", [&] { store(L"UninstallString", REG_EXPAND_SZ, L"C:\\x.exe", 18); }, L"boot.exe",
       MakeOutcome(110, ERROR_NOT_SUPPORTED)},
      {"longer than a path", [&] { store(L"UninstallString", REG_SZ, tooLong.c_str(), 602); }, L"boot.exe",
       MakeOutcome(110, ERROR_MORE_DATA)},
      {"only under the user root, machine asked for",
       [&] { WriteUninstallString(HKEY_CURRENT_USER, kStableAppGuid, setup.program()); }, L"boot.exe --system-level",
       MakeOutcome(110, ERROR_FILE_NOT_FOUND)},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.shows);
    ClearClientState();
    row.prepare();
    Configure(row.commandLine);
    ChildLedger ledger;
    EXPECT_EQ(PackOutcome(row.outcome), PackOutcome(Patch()));
    EXPECT_TRUE(ledger.starts().empty());
    EXPECT_TRUE(PathExists(patch)) << "kept when the command never ran";
  }
}

TEST_F(PatchTest, PatchCommandThatDoesNotFitRunsNothing) {
  WriteUninstallString(HKEY_CURRENT_USER, kStableAppGuid, Quoted(setup.program()));
  // This name goes into the --new-setup-exe switch; with the program's and the patch's paths
  // before it, the command passes 1039 characters.
  const std::wstring longNewSetup = setup.folder() / std::wstring(1000, L'n');
  ChildLedger ledger;
  int32_t maxDeleteAttempts = 0;
  EXPECT_EQ(PackOutcome(MakeOutcome(105)),
            PackOutcome(PatchPreviousSetup(config, patch.c_str(), longNewSetup.c_str(), maxDeleteAttempts)));
  EXPECT_TRUE(ledger.starts().empty());
  EXPECT_TRUE(PathExists(patch));
  // The count is raised only once the command is tried; a command that cannot be built leaves it
  // alone.
  EXPECT_EQ(0, maxDeleteAttempts);
}

TEST_F(SetupInvocationTest, EmptySetupPathRunsTheInstalledSetup) {
  // Nothing is stored yet, so the fallback to the installed setup fails like the patch step does,
  // with 110 and the registry's error.
  EXPECT_EQ(PackOutcome(MakeOutcome(110, ERROR_FILE_NOT_FOUND)),
            PackOutcome(LaunchSetup(config, archive.c_str(), L"", true)));
  EXPECT_TRUE(setup.Runs().empty());

  WriteUninstallString(HKEY_CURRENT_USER, kStableAppGuid, Quoted(setup.program()));
  EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(LaunchSetup(config, archive.c_str(), L"", true)));
  EXPECT_EQ(InstallCommand(), RecordedCommand());
}

// ---------------------------------------------------------------------------------------------------------
// The stand-in itself: the removal tests of whole runs rely on it keeping the archive busy.

TEST_F(SetupInvocationTest, StandInCanKeepTheArchiveOpenAfterItEnds) {
  // Held until the removal's first pause lets it go: the 10 minutes only bound a holder left behind.
  const std::wstring holderEvent = UniqueName(L"StandInHolder-");
  HolderRelease release(holderEvent);
  ScopedEnvironment hold(L"STANDIN_HOLD_MS", L"600000");
  ScopedEnvironment holder(L"STANDIN_HOLDER", (BinaryDirectory() + L"file_holder.exe").c_str());
  ScopedEnvironment event(L"STANDIN_HOLD_EVENT", holderEvent.c_str());
  EXPECT_EQ(PackOutcome(MakeOutcome(0)), PackOutcome(Launch()));
  // Busy for a deletion right after the setup program has ended.
  HANDLE busy = CreateFileW(archive.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, busy);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  if (busy != INVALID_HANDLE_VALUE) CloseHandle(busy);
  const auto runs = setup.Runs();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(L"started", runs[0].at(L"hold"));

  int32_t attempts = 0;
  {
    FirstRemovalPause pause([&release] { EXPECT_TRUE(release.LetGo()); });
    EXPECT_TRUE(RemoveWithRetries(archive.c_str(), attempts));
  }
  EXPECT_EQ(2, attempts);
}

}  // namespace
