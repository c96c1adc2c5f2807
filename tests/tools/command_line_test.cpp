// installer-tool's command line: help, version, misuse, and the forms an option's value takes.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

#include "tests/tools/tool_test_support.h"

namespace {

// The tool's conventions: help for the tool and each command on stdout with exit 0; --version from the
// tool's own version information; every misuse on stderr with exit 2 and nothing on stdout.
TEST(InstallerToolCommandLine, HelpVersionAndMisuse) {
  struct Row {
    const wchar_t* arguments;
    DWORD exitCode;
    const wchar_t* says;
  };
  const Row rows[] = {
      {L"--help", 0, L"Usage: installer-tool pack ARCHIVE SETUP OUTPUT [options]\n  or:  installer-tool inspect"},
      {L"-h", 0, L"inspect  shows what an installer carries"},
      {L"/?", 0, L"Exit status:\n  0    done"},
      {L"help inspect", 0, L"Usage: installer-tool inspect INSTALLER [--json]"},
      {L"pack --help", 0, L"--product-version=N.N.N.N"},
      {L"pack --help", 0, L"  --quiet                    nothing on standard output"},
      {L"pack --help", 0, L"  130  pack interrupted"},
      {L"pack browser.7z -h", 0, L"--icon=FILE.ico"},
      {L"pack /? browser.7z", 0, L"--setup-form=FORM"},
      {L"inspect --help", 0, L"--json"},
      {L"", 2, L"no command given"},
      {L"unpack browser.7z", 2, L"unknown command \"unpack\""},
      {L"help bogus", 2, L"unknown command \"bogus\""},
      {L"help pack inspect", 2, L"help takes one command"},
      {L"--frobnicate", 2, L"unknown option --frobnicate"},
      {L"pack a.7z setup.exe", 2, L"pack takes three files; 2 given"},
      {L"inspect", 2, L"inspect takes one file; 0 given"},
      // After --, even --help is a file name.
      {L"pack -- a.7z setup.exe out.exe --help", 2, L"pack takes three files; 4 given"},
      {L"pack a.7z setup.exe out.exe --image", 2, L"--image needs a value: --image=FILE or --image FILE"},
      {L"pack a.7z setup.exe out.exe --previous-version --setup-form=plain", 2,
       L"--previous-version needs a value: --previous-version=TEXT or --previous-version TEXT"},
      {L"inspect --json=yes installer.exe", 2, L"--json takes no value"},
      {L"pack a.7z setup.exe out.exe -x", 2, L"unknown option -x (a file whose name begins with - goes after --)"},
      {L"pack a.7z setup.exe out.exe --icon=", 2, L"--icon needs a value"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << testing::PrintToString(std::wstring(rows[i].arguments)));
    const SeparateRun run = RunToolApart(rows[i].arguments);
    EXPECT_EQ(rows[i].exitCode, run.exitCode);
    const std::wstring& said = rows[i].exitCode == 0 ? run.output : run.errors;
    EXPECT_NE(std::wstring::npos, said.find(rows[i].says)) << testing::PrintToString(said);
    EXPECT_EQ(L"", rows[i].exitCode == 0 ? run.errors : run.output);
  }

  const std::wstring tool = BinaryDirectory() + L"installer-tool.exe";
  const std::wstring version = ReadVersionString(tool, L"ProductVersion");
  ASSERT_NE(L"<none>", version) << "the tool carries its version";
  EXPECT_EQ(version, ReadVersionString(tool, L"FileVersion"));
  EXPECT_EQ(version + L".0 " + version + L".0", FixedVersions(tool));
  const SeparateRun shown = RunToolApart(L"--version");
  EXPECT_EQ(0u, shown.exitCode);
  EXPECT_EQ(L"installer-tool " + version + L"\n", shown.output);
}

// A result that does not reach standard output whole fails the command, as the coreutils do, whatever the
// command did: on a full device (Wine's path to the Linux one: Windows has none), and into a pipe whose
// reader has gone. The pack's installer is in place all the same; what a script reads of it is not.
TEST_F(InstallerToolTest, StandardOutputNotWrittenWholeIsAFailure) {
  ASSERT_EQ(0u, Pack(Archive(), SetupProgram(), output).exitCode);
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE full = CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  if (RunningUnderWine()) {
    EXPECT_NE(INVALID_HANDLE_VALUE, full) << GetLastError();
  }
  const std::wstring again = Quoted(folder / L"again.exe");
  const std::wstring arguments[] = {L"--help",
                                    L"--version",
                                    L"pack --help",
                                    L"inspect " + Quoted(output),
                                    L"inspect --json " + Quoted(output),
                                    L"pack " + Quoted(Archive()) + L" " + Quoted(SetupProgram()) + L" " + again};
  for (const std::wstring& argument : arguments) {
    SCOPED_TRACE(testing::PrintToString(argument));
    if (full != INVALID_HANDLE_VALUE) {
      const SeparateRun run = RunToolInto(argument, full);
      EXPECT_EQ(1u, run.exitCode);
      EXPECT_EQ(L"installer-tool: failed: writing to standard output: the disk is full (error 112)\n", run.errors);
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    CloseHandle(readEnd);
    const SeparateRun run = RunToolInto(argument, writeEnd);
    CloseHandle(writeEnd);
    EXPECT_EQ(1u, run.exitCode);
    EXPECT_NE(std::wstring::npos,
              run.errors.find(L"failed: writing to standard output: the program reading the pipe has ended"))
        << testing::PrintToString(run.errors);
  }
  if (full != INVALID_HANDLE_VALUE) CloseHandle(full);
}

// --name VALUE packs what --name=VALUE packs, and after -- a file whose name begins with a dash is a file.
TEST_F(InstallerToolTest, OptionValuesTakeEitherFormAndDashDashEndsOptions) {
  const std::wstring dashed = folder / L"-browser.7z";
  ASSERT_TRUE(CopyFileW(Archive().c_str(), dashed.c_str(), FALSE));
  const std::wstring spaced = folder / L"spaced.exe";
  const ToolRun joined =
      Pack(Archive(), SetupProgram(), output, L" --previous-version=7.0.1 --setup-form=plain --product-name=Nalvex");
  ASSERT_EQ(0u, joined.exitCode) << testing::PrintToString(joined.output);
  // The archive named relatively, from its folder: "-browser.7z" would otherwise be read as an option.
  const ToolRun apart = RunTool(
      L"pack --previous-version 7.0.1 --setup-form plain --product-name Nalvex -- "
      L"-browser.7z " +
          Quoted(SetupProgram()) + L" spaced.exe",
      nullptr, folder.path());
  ASSERT_EQ(0u, apart.exitCode) << testing::PrintToString(apart.output);
  EXPECT_TRUE(FileBytes(output) == FileBytes(spaced)) << "the two forms packed different installers";
  EXPECT_NE(std::wstring::npos, apart.output.find(L"packed spaced.exe: ")) << "named as given";
}

}  // namespace
