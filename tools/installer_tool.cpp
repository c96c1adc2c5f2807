// installer-tool pack ARCHIVE SETUP OUTPUT [options] | installer-tool inspect INSTALLER [--json]
// A console program of the release engineer's, run natively on Windows or under Wine; see docs/manual.md
// (the release engineer's manual). Its command line follows the usual conventions: --help, -h and /?
// for the tool and each command, --version, --name=VALUE or --name VALUE, and -- to end the options.
#include <string.h>

#include "tools/installer_tool.h"
#include "tools/tool_version.h"

namespace {

#define WIDEN_TEXT(text) L##text
#define WIDE(text) WIDEN_TEXT(text)
constexpr wchar_t kVersion[] = WIDE(TOOL_VERSION_TEXT);

// The shipped bootstrapper, which the build puts beside this program.
constexpr wchar_t kDefaultImageName[] = L"bootstrapper.exe";

constexpr wchar_t kExitCodes[] =
    L"exit codes: 0 done (inspect: the bootstrapper takes the payloads), 1 refused or failed (inspect: it does\n"
    L"            not), 2 a command line this program does not take\n";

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
};
enum InspectOption { kJson, kInspectOptions };
constexpr OptionSpec kInspectOptionSpecs[kInspectOptions] = {
    {L"--json", nullptr, L"the same facts as one JSON object, for scripts (docs/manual.md lists its fields)"},
};

constexpr Command kPack = {
    L"pack",
    L"ARCHIVE SETUP OUTPUT [options]",
    3,
    L"makes an installer from an archive and a setup program",
    L"Packs ARCHIVE (the browser's 7z archive) and SETUP (its setup program) into a copy of the bootstrapper\n"
    L"and writes the installer to OUTPUT, which it replaces only once the new one is whole and checked.\n",
    kPackOptionSpecs,
    kPackOptions};
constexpr Command kInspect = {
    L"inspect",
    L"INSTALLER [--json]",
    1,
    L"shows what an installer carries and whether the bootstrapper takes it",
    L"Lists the payloads an installer carries as the bootstrapper searches them, and says whether the\n"
    L"bootstrapper takes them; also its previous-version text, icon, version information and signature.\n",
    kInspectOptionSpecs,
    kInspectOptions};
constexpr const Command* kCommands[] = {&kPack, &kInspect};

bool IsHelp(const wchar_t* argument) {
  return wcscmp(argument, L"--help") == 0 || wcscmp(argument, L"-h") == 0 || wcscmp(argument, L"/?") == 0;
}

std::wstring UsageLines() {
  std::wstring text;
  for (const Command* command : kCommands) {
    text +=
        Format(L"%ls installer-tool %ls %ls\n", text.empty() ? L"usage:" : L"      ", command->name, command->operands);
  }
  return text + L"       installer-tool --version | --help | COMMAND --help\n";
}

std::wstring ToolHelp() {
  std::wstring text =
      Format(L"installer-tool %ls: packs and inspects installers made from the bootstrapper\n\n", kVersion);
  text += UsageLines() + L"\ncommands:\n";
  for (const Command* command : kCommands) {
    text += Format(L"  %-8ls %ls\n", command->name, command->summary);
  }
  return text + L"\n" + kExitCodes;
}

std::wstring CommandHelp(const Command& command) {
  std::wstring text = Format(
      L"usage: installer-tool %ls %ls\n\n%ls\noptions (--name=VALUE or --name VALUE; -- "
      L"ends the options):\n",
      command.name, command.operands, command.about);
  for (size_t i = 0; i < command.optionCount; ++i) {
    const OptionSpec& option = command.options[i];
    std::wstring left = option.name;
    if (option.value != nullptr) left += L"=" + std::wstring(option.value);
    std::wstring help = option.help;
    // Continuation lines of a help text line up under its first.
    for (size_t at = help.find(L'\n'); at != std::wstring::npos; at = help.find(L'\n', at + 1)) {
      help.insert(at + 1, std::wstring(29, L' '));
    }
    text += Format(L"  %-26ls %ls\n", left.c_str(), help.c_str());
  }
  return text + Format(L"  %-26ls %ls\n\n", L"-h, --help", L"this text") + kExitCodes;
}

// A command line the tool does not take: why, and how to learn more; exit code 2.
int Misuse(const Command* command, const std::wstring& why) {
  Error(L"%ls\n", why.c_str());
  if (command == nullptr) {
    WriteText(STD_ERROR_HANDLE, UsageLines());
  } else {
    WriteText(STD_ERROR_HANDLE, Format(L"usage: installer-tool %ls %ls\n(installer-tool %ls --help lists the "
                                       L"options)\n",
                                       command->name, command->operands, command->name));
  }
  return 2;
}

struct Arguments {
  std::vector<std::wstring> operands;
  std::wstring values[kPackOptions];
  bool seen[kPackOptions] = {};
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
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length < MAX_PATH ? length : 0);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

volatile LONG interrupted = 0;

// Runs on a thread of its own: the work itself notices the flag between its steps and cleans up.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  InterlockedExchange(&interrupted, 1);
  return TRUE;
}

int RunPack(int count, wchar_t** arguments) {
  Arguments parsed;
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
  for (int option = kIcon; option <= kCopyright; ++option) {
    if (parsed.seen[option] && parsed.values[option].empty()) {
      return Misuse(&kPack, Format(L"%ls needs a value", kPackOptionSpecs[option].name));
    }
  }
  return Pack(request);
}

int RunInspect(int count, wchar_t** arguments) {
  Arguments parsed;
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

}  // namespace

std::wstring PreviousVersionFault(const std::wstring& text, bool patchRoute) {
  if (text.empty()) {
    return L"the previous-version text is empty (an installer without one carries no RT_RCDATA 1)";
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // The text is one line: no control character, and none of Unicode's line or paragraph separators.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      return Format(L"the previous-version text is not one line of text: character %zu is U+%04X", i + 1,
                    static_cast<unsigned>(c));
    }
    // The setup program's command line carries it between quotes, unescaped: a quote would end it there.
    if (c == L'"') return Format(L"the previous-version text holds a quote (character %zu)", i + 1);
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (low || (high && (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF))) {
      return Format(L"the previous-version text is not valid UTF-16 at character %zu", i + 1);
    }
    if (high) ++i;
  }
  // Unescaped before its closing quote, a final backslash would escape that quote for the setup program's
  // argument splitting, and the text would run on into the switches after it.
  if (text.back() == L'\\') {
    return L"the previous-version text ends in a backslash, which would take the closing quote on the setup "
           L"program's command line";
  }
  if (text.size() > kMaxPreviousVersionLength) {
    return Format(L"the previous-version text has %zu characters; the setup program's command line holds %zu",
                  text.size(), kMaxPreviousVersionLength);
  }
  if (patchRoute && text.size() > kMaxPatchPreviousVersionLength) {
    return Format(
        L"the previous-version text has %zu characters; a patch's text is looked for in the installed "
        L"setup program's UninstallString, which holds %zu",
        text.size(), kMaxPatchPreviousVersionLength);
  }
  return std::wstring();
}

bool ReadImageFacts(const uint8_t* bytes, size_t size, ImageFacts& facts) {
  if (size < sizeof(IMAGE_DOS_HEADER)) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
      static_cast<uint64_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > size) {
    return false;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return false;
  facts.machine = nt->FileHeader.Machine;
  facts.characteristics = nt->FileHeader.Characteristics;
  facts.symbolTable = nt->FileHeader.PointerToSymbolTable;
  facts.symbols = nt->FileHeader.NumberOfSymbols;
  facts.fileAlignment = nt->OptionalHeader.FileAlignment;
  facts.sizeOfImage = nt->OptionalHeader.SizeOfImage;
  facts.dllCharacteristics = nt->OptionalHeader.DllCharacteristics;
  if (nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY) {
    const IMAGE_DATA_DIRECTORY& certificates = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    facts.certificateOffset = certificates.VirtualAddress;
    facts.certificateSize = certificates.Size;
  }
  return true;
}

std::wstring ProgramFault(const uint8_t* bytes, size_t size) {
  ImageFacts facts;
  if (!ReadImageFacts(bytes, size, facts)) {
    // A 32-bit image has the same headers up to its optional header's magic.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
    const bool pe = size >= sizeof(IMAGE_DOS_HEADER) && dos->e_magic == IMAGE_DOS_SIGNATURE && dos->e_lfanew >= 0 &&
                    static_cast<uint64_t>(dos->e_lfanew) + 4 <= size && memcmp(bytes + dos->e_lfanew, "PE\0\0", 4) == 0;
    return pe ? L"a 32-bit image, not a Windows x64 program" : L"no Windows program";
  }
  if (facts.characteristics & IMAGE_FILE_DLL) return L"a DLL, not a program";
  if (facts.machine != IMAGE_FILE_MACHINE_AMD64) return L"a program for another processor, not Windows x64";
  if ((facts.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0) return L"an image marked as not executable";
  return std::wstring();
}

std::wstring ArchiveFault(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (size >= sizeof(kSignature) && memcmp(bytes, kSignature, sizeof(kSignature)) == 0) return std::wstring();
  // What a checkout without its large files holds in place of one.
  static constexpr char kLfsPointer[] = "version https://git-lfs.";
  if (size >= sizeof(kLfsPointer) - 1 && memcmp(bytes, kLfsPointer, sizeof(kLfsPointer) - 1) == 0) {
    return L"a Git LFS pointer, not the archive itself (fetch it: git lfs pull)";
  }
  return L"no 7z archive (it does not begin with the 7z signature)";
}

bool Interrupted() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

int wmain(int count, wchar_t** arguments) {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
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
  if (wcscmp(first, L"help") == 0 && count <= 3) {
    for (const Command* command : kCommands) {
      if (count == 3 && wcscmp(arguments[2], command->name) == 0) {
        WriteText(STD_OUTPUT_HANDLE, CommandHelp(*command));
        return 0;
      }
    }
    if (count == 2) {
      WriteText(STD_OUTPUT_HANDLE, ToolHelp());
      return 0;
    }
  }
  if (wcscmp(first, kPack.name) == 0) return RunPack(count, arguments);
  if (wcscmp(first, kInspect.name) == 0) return RunInspect(count, arguments);
  return Misuse(nullptr, Format(first[0] == L'-' ? L"unknown option %ls" : L"unknown command \"%ls\"", first));
}
