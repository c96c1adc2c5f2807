// installer-tool pack ARCHIVE SETUP OUTPUT [options] | installer-tool inspect INSTALLER
// A console program of the release engineer's, run natively on Windows or under Wine; see the README's
// "Packing and inspecting an installer".
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "tools/installer_tool.h"

namespace {

constexpr wchar_t kUsage[] =
    L"usage: installer-tool pack ARCHIVE SETUP OUTPUT [--image=BOOTSTRAPPER] [--setup-form=cabinet|plain|patch]\n"
    L"                           [--archive-type=B7|BL|BN] [--previous-version=TEXT]\n"
    L"       installer-tool inspect INSTALLER\n"
    L"exit codes: 0 done (inspect: the payloads satisfy the bootstrapper's rules), 1 refused or failed,\n"
    L"            2 a command line this program does not understand\n";
// The shipped bootstrapper, which the build puts beside this program.
constexpr wchar_t kDefaultImageName[] = L"bootstrapper.exe";

void WriteText(DWORD which, const std::wstring& text) {
  HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  // A pipe or a file gets UTF-8, which scripts and Linux terminals under Wine read as text.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr,
                      nullptr);
  WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::wstring FormatList(const wchar_t* format, va_list arguments) {
  wchar_t buffer[8192];
  const int length = _vsnwprintf(buffer, 8191, format, arguments);
  buffer[8191] = L'\0';
  return std::wstring(buffer, length < 0 ? wcslen(buffer) : static_cast<size_t>(length));
}

// The folder of this program, ending in a backslash.
std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length < MAX_PATH ? length : 0);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

struct Option {
  const wchar_t* name;
  std::wstring value;
  bool seen = false;
};

// The option "--name=value" that argument is, or nullptr.
Option* MatchOption(const wchar_t* argument, Option* options, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t length = wcslen(options[i].name);
    if (wcsncmp(argument, options[i].name, length) == 0 && argument[length] == L'=') return &options[i];
  }
  return nullptr;
}

volatile LONG interrupted = 0;

// Runs on a thread of its own: the work itself notices the flag between its steps and cleans up.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  InterlockedExchange(&interrupted, 1);
  return TRUE;
}

int Usage() {
  WriteText(STD_ERROR_HANDLE, kUsage);
  return 2;
}

int RunPack(int count, wchar_t** arguments) {
  PackRequest request;
  std::vector<std::wstring> positional;
  Option options[] = {{L"--image", L"", false}, {L"--setup-form", L"", false}, {L"--archive-type", L"", false},
                      {L"--previous-version", L"", false}};
  Option& image = options[0];
  Option& form = options[1];
  Option& type = options[2];
  Option& previous = options[3];
  for (int i = 2; i < count; ++i) {
    const wchar_t* argument = arguments[i];
    if (argument[0] != L'-' || argument[1] != L'-') {
      positional.push_back(argument);
      continue;
    }
    Option* option = MatchOption(argument, options, sizeof(options) / sizeof(options[0]));
    if (option == nullptr) {
      Error(L"unknown option %ls\n", argument);
      return Usage();
    }
    if (option->seen) {
      Error(L"%ls is given twice\n", option->name);
      return Usage();
    }
    option->value = argument + wcslen(option->name) + 1;
    option->seen = true;
  }
  if (positional.size() != 3) return Usage();
  request.archive = positional[0];
  request.setup = positional[1];
  request.output = positional[2];
  request.image = image.seen ? image.value : OwnFolder() + kDefaultImageName;

  if (!form.seen || form.value == L"cabinet") {
    request.setupForm = SetupForm::kCabinet;
  } else if (form.value == L"plain") {
    request.setupForm = SetupForm::kPlain;
  } else if (form.value == L"patch") {
    request.setupForm = SetupForm::kPatch;
  } else {
    Error(L"--setup-form is cabinet, plain or patch, not \"%ls\"\n", form.value.c_str());
    return Usage();
  }
  if (type.seen) {
    bool known = false;
    for (const wchar_t* payloadType : kPayloadTypes) known = known || type.value == payloadType;
    if (!known) {
      Error(L"--archive-type is B7, BL or BN, not \"%ls\"\n", type.value.c_str());
      return Usage();
    }
    request.archiveType = type.value;
  }
  request.hasPreviousVersion = previous.seen;
  request.previousVersion = previous.value;
  return Pack(request);
}

int RunInspect(int count, wchar_t** arguments) {
  if (count != 3) return Usage();
  Inspection inspection;
  const bool satisfied = InspectInstaller(arguments[2], inspection);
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

std::wstring Format(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::wstring text = FormatList(format, arguments);
  va_end(arguments);
  return text;
}

void Print(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteText(STD_OUTPUT_HANDLE, FormatList(format, arguments));
  va_end(arguments);
}

void Error(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteText(STD_ERROR_HANDLE, L"installer-tool: " + FormatList(format, arguments));
  va_end(arguments);
}

std::wstring Thousands(uint64_t value) {
  std::wstring digits = std::to_wstring(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, L",");
  return digits;
}

std::wstring SystemMessage(DWORD error) {
  wchar_t text[512] = L"";
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      text, 512, nullptr);
  std::wstring message(text, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return Format(L"error %lu", error) + (message.empty() ? L"" : L": " + message);
}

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
    return Format(L"the previous-version text has %zu characters; a patch's text is looked for in the installed "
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
    facts.certificateBytes = certificates.Size;
  }
  return true;
}

std::wstring ProgramFault(const uint8_t* bytes, size_t size) {
  ImageFacts facts;
  if (!ReadImageFacts(bytes, size, facts)) {
    // A 32-bit image has the same headers up to its optional header's magic.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
    const bool pe = size >= sizeof(IMAGE_DOS_HEADER) && dos->e_magic == IMAGE_DOS_SIGNATURE && dos->e_lfanew >= 0 &&
                    static_cast<uint64_t>(dos->e_lfanew) + 4 <= size &&
                    memcmp(bytes + dos->e_lfanew, "PE\0\0", 4) == 0;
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
  if (count >= 2 && wcscmp(arguments[1], L"pack") == 0) return RunPack(count, arguments);
  if (count >= 2 && wcscmp(arguments[1], L"inspect") == 0) return RunInspect(count, arguments);
  if (count == 2 && (wcscmp(arguments[1], L"--help") == 0 || wcscmp(arguments[1], L"-h") == 0)) {
    WriteText(STD_OUTPUT_HANDLE, kUsage);
    return 0;
  }
  return Usage();
}
