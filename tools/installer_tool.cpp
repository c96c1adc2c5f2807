// installer-tool pack ARCHIVE SETUP OUTPUT [options] | installer-tool inspect INSTALLER [--json]
// A console program of the release engineer's, run natively on Windows or under Wine; see docs/manual.md
// (the release engineer's manual). Its command line follows the usual conventions: --help, -h and /?
// for the tool and each command, --version, --name=VALUE or --name VALUE, and -- to end the options.
#include <string.h>

#include <iterator>

#include <string>
#include <vector>

#include "tools/inspect.h"
#include "tools/interruption.h"
#include "tools/output.h"
#include "tools/pack.h"
#include "tools/tool_version.h"

namespace {

// Two steps are needed because ## pastes its operand before expanding it. WIDE expands
// TOOL_VERSION_TEXT to its string first and WIDEN_TEXT then puts the L in front; a single macro
// would produce the name LTOOL_VERSION_TEXT.
#define WIDEN_TEXT(text) L##text
#define WIDE(text) WIDEN_TEXT(text)
constexpr wchar_t kVersion[] = WIDE(TOOL_VERSION_TEXT);

// The shipped bootstrapper, which the build puts beside this program.
constexpr wchar_t kDefaultImageName[] = L"bootstrapper.exe";

// help2man makes the manual page from the help: an "Exit status:" section of indented lines.
constexpr wchar_t kExitCodes[] =
    L"Exit status:\n"
    L"  0    done (inspect: the bootstrapper takes the payloads)\n"
    L"  1    refused or failed, or standard output not written whole (inspect: the bootstrapper does not\n"
    L"       take the payloads)\n"
    L"  2    a command line this program does not take\n";
constexpr wchar_t kExitInterruptedLine[] =
    L"  130  pack interrupted by Ctrl-C or Ctrl-Break (nothing is left behind)\n";

// One row of a command's option table. The row's position is also the option's index in
// Arguments::values and Arguments::seen, so the table's order matters.
struct OptionSpec {
  const wchar_t* name;
  const wchar_t* value;  // what the value is, for the help; nullptr for a switch without one
  const wchar_t* help;
};

struct Command {
  const wchar_t* name;
  const wchar_t* operands;  // after the command's name in the usage line
  size_t operandCount;
  const wchar_t* summary;  // one line, for the tool's help
  const wchar_t* about;
  const OptionSpec* options;
  size_t optionCount;
  bool interruptible;  // Ctrl-C stops it with kExitInterrupted
};

enum PackOption {
  kImage,
  kSetupForm,
  kArchiveType,
  kPreviousVersion,
  kIcon,
  kProductName,
  kProductVersion,
  kFileVersion,
  kCompany,
  kDescription,
  kCopyright,
  kQuiet,
  kPackOptions
};
constexpr OptionSpec kPackOptionSpecs[kPackOptions] = {
    {L"--image", L"FILE", L"the bootstrapper to copy (default: bootstrapper.exe beside this program)"},
    {L"--setup-form", L"FORM",
     L"cabinet (default: SETUP in an MSZIP cabinet, BL SETUP.EX_), plain (BN\n"
     L"SETUP.EXE) or patch (SETUP patches the installed setup program, B7 SETUP.PATCH)"},
    {L"--archive-type", L"TYPE",
     L"B7 (default: handed on as --install-archive), BL or BN (handed on as\n"
     L"--uncompressed-archive)"},
    {L"--previous-version", L"TEXT", L"handed to the setup program as --previous-version (RT_RCDATA 1)"},
    {L"--icon", L"FILE.ico", L"the installer's icon"},
    {L"--product-name", L"TEXT", L"product name, in the version information that Explorer's Properties show"},
    {L"--product-version", L"N.N.N.N", L"product version: one to four numbers 0 to 65535 (120.0.6099.71)"},
    {L"--file-version", L"N.N.N.N", L"file version (default: the product version, and the other way round)"},
    {L"--company", L"TEXT", L"company name"},
    {L"--description", L"TEXT", L"file description (what a download list or Task Manager shows)"},
    {L"--copyright", L"TEXT", L"copyright"},
    {L"--quiet", nullptr, L"nothing on standard output, and no progress, unless something fails"},
};
enum InspectOption { kJson, kInspectOptions };
constexpr OptionSpec kInspectOptionSpecs[kInspectOptions] = {
    {L"--json", nullptr,
     L"the same facts as one JSON object, for scripts (its formatVersion is raised\n"
     L"when a field changes its meaning; docs/manual.md lists the fields)"},
};

constexpr Command kPack = {
    L"pack",
    L"ARCHIVE SETUP OUTPUT [options]",
    3,
    L"makes an installer from an archive and a setup program",
    L"Packs ARCHIVE (the browser's 7z archive) and SETUP (its setup program) into a copy of the bootstrapper\n"
    L"and writes the installer to OUTPUT, which it replaces only once the new one is whole and checked.\n",
    kPackOptionSpecs,
    kPackOptions,
    true};
constexpr Command kInspect = {
    L"inspect",
    L"INSTALLER [--json]",
    1,
    L"shows what an installer carries and whether the bootstrapper takes it",
    L"Lists the payloads an installer carries as the bootstrapper searches them, and says whether the\n"
    L"bootstrapper takes them; also its previous-version text, icon, version information and signature.\n",
    kInspectOptionSpecs,
    kInspectOptions,
    false};
// The usage lines, the tool's help and "help COMMAND" are made from this list. Running a command
// is not: wmain compares the names itself, so a new command needs a branch there too.
constexpr const Command* kCommands[] = {&kPack, &kInspect};

bool IsHelp(const wchar_t* argument) {
  return wcscmp(argument, L"--help") == 0 || wcscmp(argument, L"-h") == 0 || wcscmp(argument, L"/?") == 0;
}

std::wstring UsageLines() {
  std::wstring text;
  for (const Command* command : kCommands) {
    text +=
        Format(L"%ls installer-tool %ls %ls\n", text.empty() ? L"Usage:" : L"  or: ", command->name, command->operands);
  }
  return text + L"  or:  installer-tool help [COMMAND]\n  or:  installer-tool --version | --help\n";
}

// The help's lines of options: the option, its value, and its text, which goes on under its first line.
std::wstring OptionLines(const OptionSpec* options, size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) {
    std::wstring left = options[i].name;
    if (options[i].value != nullptr) left += L"=" + std::wstring(options[i].value);
    std::wstring help = options[i].help;
    for (size_t at = help.find(L'\n'); at != std::wstring::npos; at = help.find(L'\n', at + 1)) {
      help.insert(at + 1, std::wstring(29, L' '));
    }
    text += Format(L"  %-26ls %ls\n", left.c_str(), help.c_str());
  }
  return text;
}

constexpr OptionSpec kToolOptionSpecs[] = {
    {L"-h, --help", nullptr, L"this text (also /?); COMMAND --help gives a command's"},
    {L"    --version", nullptr, L"the tool's version"},
};

std::wstring ToolHelp() {
  std::wstring text = UsageLines() + L"Packs and inspects installers made from the bootstrapper.\n\nCommands:\n";
  for (const Command* command : kCommands) {
    text += Format(L"  %-8ls %ls\n", command->name, command->summary);
  }
  text += Format(L"  %-8ls %ls\n", L"help", L"this text, or a command's (help COMMAND)");
  return text + L"\nOptions:\n" + OptionLines(kToolOptionSpecs, std::size(kToolOptionSpecs)) + L"\n" + kExitCodes +
         kExitInterruptedLine;
}

constexpr OptionSpec kHelpOptionSpecs[] = {{L"-h, --help", nullptr, L"this text (also /?)"}};

std::wstring CommandHelp(const Command& command) {
  return Format(L"Usage: installer-tool %ls %ls\n%ls\nOptions (--name=VALUE or --name VALUE; -- ends the options):\n",
                command.name, command.operands, command.about) +
         OptionLines(command.options, command.optionCount) + OptionLines(kHelpOptionSpecs, 1) + L"\n" + kExitCodes +
         (command.interruptible ? kExitInterruptedLine : L"");
}

// A command line the tool does not take: why, and how to learn more; exit code 2.
int Misuse(const Command* command, const std::wstring& why) {
  Error(L"%ls\n", why.c_str());
  if (command == nullptr) {
    WriteText(STD_ERROR_HANDLE, UsageLines());
  } else {
    WriteText(STD_ERROR_HANDLE, Format(L"Usage: installer-tool %ls %ls\n(installer-tool %ls --help lists the "
                                       L"options)\n",
                                       command->name, command->operands, command->name));
  }
  return 2;
}

// A command's operands, and its options by their index in the command's own list.
struct Arguments {
  explicit Arguments(const Command& command) : values(command.optionCount), seen(command.optionCount) {}
  std::vector<std::wstring> operands;
  std::vector<std::wstring> values;
  std::vector<bool> seen;
};

// -1 when the command may run, otherwise the exit code: 0 after the help that was asked for, 2 for a misuse.
int ParseArguments(const Command& command, int count, wchar_t** arguments, Arguments& parsed) {
  bool optionsEnded = false;
  for (int i = 2; i < count; ++i) {
    const wchar_t* argument = arguments[i];
    if (optionsEnded || argument[0] != L'-' || argument[1] == L'\0') {
      if (!optionsEnded && wcscmp(argument, L"/?") == 0) {
        WriteText(STD_OUTPUT_HANDLE, CommandHelp(command));
        return 0;
      }
      parsed.operands.push_back(argument);
      continue;
    }
    if (wcscmp(argument, L"--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (IsHelp(argument)) {
      WriteText(STD_OUTPUT_HANDLE, CommandHelp(command));
      return 0;
    }
    if (argument[1] != L'-') {
      return Misuse(&command, Format(L"unknown option %ls (a file whose name begins with - goes after --)", argument));
    }
    const wchar_t* equals = wcschr(argument, L'=');
    const std::wstring name = equals != nullptr ? std::wstring(argument, equals) : std::wstring(argument);
    size_t index = 0;
    while (index < command.optionCount && name != command.options[index].name) ++index;
    if (index == command.optionCount) return Misuse(&command, Format(L"unknown option %ls", argument));
    const OptionSpec& option = command.options[index];
    if (parsed.seen[index]) return Misuse(&command, Format(L"%ls is given twice", option.name));
    parsed.seen[index] = true;
    if (option.value == nullptr) {
      if (equals != nullptr) return Misuse(&command, Format(L"%ls takes no value", option.name));
      continue;
    }
    if (equals != nullptr) {
      parsed.values[index] = equals + 1;
    } else if (i + 1 < count && wcsncmp(arguments[i + 1], L"--", 2) != 0) {
      parsed.values[index] = arguments[++i];
    } else {
      // A value that begins with "--" is taken only after "=", where it cannot be read as the next option.
      return Misuse(&command, Format(L"%ls needs a value: %ls=%ls or %ls %ls", option.name, option.name, option.value,
                                     option.name, option.value));
    }
  }
  if (parsed.operands.size() != command.operandCount) {
    return Misuse(&command, Format(L"%ls takes %ls; %zu given", command.name,
                                   command.operandCount == 1 ? L"one file" : L"three files", parsed.operands.size()));
  }
  return -1;
}

// The folder of this program, ending in a backslash.
std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  // The call returns 0 when it fails and MAX_PATH when the path was cut short. Both give an empty
  // folder, so that half a path is never used.
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length < MAX_PATH ? length : 0);
  // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0: the result is an empty
  // string, not an error.
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

int RunPack(int count, wchar_t** arguments) {
  Arguments parsed(kPack);
  const int done = ParseArguments(kPack, count, arguments, parsed);
  if (done >= 0) return done;
  PackRequest request;
  request.archive = parsed.operands[0];
  request.setup = parsed.operands[1];
  request.output = parsed.operands[2];
  request.image = parsed.seen[kImage] ? parsed.values[kImage] : OwnFolder() + kDefaultImageName;

  const std::wstring& form = parsed.values[kSetupForm];
  if (!parsed.seen[kSetupForm] || form == L"cabinet") {
    request.setupForm = SetupForm::kCabinet;
  } else if (form == L"plain") {
    request.setupForm = SetupForm::kPlain;
  } else if (form == L"patch") {
    request.setupForm = SetupForm::kPatch;
  } else {
    return Misuse(&kPack, Format(L"--setup-form is cabinet, plain or patch, not \"%ls\"", form.c_str()));
  }
  if (parsed.seen[kArchiveType]) {
    bool known = false;
    for (const wchar_t* payloadType : kPayloadTypes) known = known || parsed.values[kArchiveType] == payloadType;
    if (!known) {
      return Misuse(&kPack,
                    Format(L"--archive-type is B7, BL or BN, not \"%ls\"", parsed.values[kArchiveType].c_str()));
    }
    request.archiveType = parsed.values[kArchiveType];
  }
  request.hasPreviousVersion = parsed.seen[kPreviousVersion];
  request.previousVersion = parsed.values[kPreviousVersion];
  request.identity.icon = parsed.values[kIcon];
  request.identity.productName = parsed.values[kProductName];
  request.identity.productVersion = parsed.values[kProductVersion];
  request.identity.fileVersion = parsed.values[kFileVersion];
  request.identity.company = parsed.values[kCompany];
  request.identity.description = parsed.values[kDescription];
  request.identity.copyright = parsed.values[kCopyright];
  request.quiet = parsed.seen[kQuiet];
  for (int option = kIcon; option <= kCopyright; ++option) {
    if (parsed.seen[option] && parsed.values[option].empty()) {
      return Misuse(&kPack, Format(L"%ls needs a value", kPackOptionSpecs[option].name));
    }
  }
  return Pack(request);
}

int RunInspect(int count, wchar_t** arguments) {
  Arguments parsed(kInspect);
  const int done = ParseArguments(kInspect, count, arguments, parsed);
  if (done >= 0) return done;
  const std::wstring& path = parsed.operands[0];
  Inspection inspection;
  bool satisfied = false;
  if (parsed.seen[kJson]) {
    Progress progress;
    satisfied = InspectInstaller(path.c_str(), inspection, &progress);
    progress.End();
    WriteText(STD_OUTPUT_HANDLE, InspectionJson(path.c_str(), inspection));
    return satisfied ? 0 : 1;
  }
  satisfied = InspectInstaller(path.c_str(), inspection);
  std::wstring text;
  for (const std::wstring& line : inspection.lines) text += line + L"\n";
  if (satisfied) {
    text += L"rules: satisfied\n";
  } else {
    text += L"rules: NOT satisfied\n";
    for (const std::wstring& problem : inspection.problems) text += L"  - " + problem + L"\n";
  }
  WriteText(STD_OUTPUT_HANDLE, text);
  return satisfied ? 0 : 1;
}

int RunCommand(int count, wchar_t** arguments) {
  if (count < 2) return Misuse(nullptr, L"no command given");
  const wchar_t* first = arguments[1];
  if (IsHelp(first)) {
    WriteText(STD_OUTPUT_HANDLE, ToolHelp());
    return 0;
  }
  if (wcscmp(first, L"--version") == 0) {
    WriteText(STD_OUTPUT_HANDLE, Format(L"installer-tool %ls\n", kVersion));
    return 0;
  }
  if (wcscmp(first, L"help") == 0) {
    if (count == 2) {
      WriteText(STD_OUTPUT_HANDLE, ToolHelp());
      return 0;
    }
    for (const Command* command : kCommands) {
      if (count == 3 && wcscmp(arguments[2], command->name) == 0) {
        WriteText(STD_OUTPUT_HANDLE, CommandHelp(*command));
        return 0;
      }
    }
    if (count > 3) return Misuse(nullptr, L"help takes one command");
    return Misuse(nullptr, Format(L"unknown command \"%ls\"", arguments[2]));
  }
  if (wcscmp(first, kPack.name) == 0) return RunPack(count, arguments);
  if (wcscmp(first, kInspect.name) == 0) return RunInspect(count, arguments);
  return Misuse(nullptr, Format(first[0] == L'-' ? L"unknown option %ls" : L"unknown command \"%ls\"", first));
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
  CatchInterruptions();
  const int exitCode = RunCommand(count, arguments);
  const DWORD lost = StandardOutputError();
  if (lost == 0) return exitCode;
  // A result that did not reach its reader whole is no success, whatever the command did.
  Error(L"failed: writing to standard output: %ls\n",
        lost == ERROR_INVALID_HANDLE ? L"it is closed" : SystemMessage(lost).c_str());
  return exitCode == 0 ? 1 : exitCode;
}
