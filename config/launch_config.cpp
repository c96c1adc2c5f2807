#include "config/launch_config.h"

#include <shellapi.h>

#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/system_library.h"

const wchar_t kStableAppGuid[] = L"{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
const wchar_t kBetaAppGuid[] = L"{2F8C6E19-D4A7-4B35-B09E-71C3A58D2E64}";

LaunchConfig::LaunchConfig() = default;

namespace {

constexpr WORD kPreviousVersionResourceId = 1;
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";
constexpr wchar_t kCleanupValue[] = L"BrowserInstallerCleanup";
constexpr wchar_t kMachineInstallVariable[] = L"NalvexUpdateIsMachine";

// The text is accepted only whole: a non-empty, even byte count whose last character is the terminator.
const wchar_t* FindPreviousVersion(HMODULE module) {
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(kPreviousVersionResourceId), RT_RCDATA);
  if (info == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return nullptr;
  const DWORD size = SizeofResource(module, info);
  const void* data = LockResource(loaded);
  if (data == nullptr || size == 0 || size % 2 != 0) return nullptr;
  const wchar_t* text = static_cast<const wchar_t*>(data);
  return text[size / 2 - 1] == L'\0' ? text : nullptr;
}

bool CleanupSwitchedOff() {
  wchar_t value[2] = {L'\0', L'\0'};
  return ReadRegistryString(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue, value, 2) && value[0] == L'0';
}

bool MachineInstallRequested() {
  wchar_t value[2] = {L'\0', L'\0'};
  // A value of two or more characters does not fit and returns the size it needs, never 1.
  return GetEnvironmentVariableW(kMachineInstallVariable, value, 2) == 1 && value[0] == L'1';
}

// Whether CommandLineToArgvW finds a second argument in the line: blanks after the program's name
// separate, and anything else, also text right after a closing quote, begins the second argument.
bool HoldsMoreThanTheName(const wchar_t* commandLine) {
  if (commandLine == nullptr) return false;
  const wchar_t* rest = AfterProgramName(commandLine);
  while (*rest == L' ' || *rest == L'\t') ++rest;
  return *rest != L'\0';
}

// SHELL32 brings nine more libraries into the process, and costs its start and exit time, for a split
// whose answer is known when nothing follows the name: one argument. It is loaded only for a line that
// has more, and released again once the vector (a LocalAlloc block of the process's) is made.
bool SplitCommandLine(const wchar_t* commandLine, wchar_t**& arguments, int32_t& count) {
  if (!HoldsMoreThanTheName(commandLine)) {
    count = 1;
    return true;
  }
  wchar_t** made = nullptr;
  int splitCount = 0;
  {
    // Left in one place only, so that the release, which keeps a failure's error, is made once.
    LibraryHolder shell(LoadSystemLibrary(L"shell32.dll"));
    const auto split =
        shell.IsValid() ? ResolveExport<decltype(&CommandLineToArgvW)>(shell.Get(), "CommandLineToArgvW") : nullptr;
    if (split != nullptr) made = split(commandLine, &splitCount);
  }
  if (made == nullptr) return false;
  arguments = made;
  count = splitCount;
  return true;
}

}  // namespace

bool LoadLaunchConfig(LaunchConfig& config, HMODULE module) {
  ResetLaunchConfig(config);
  config.previousVersion = FindPreviousVersion(module);
  if (CleanupSwitchedOff()) config.removeExtracted = false;
  return ParseCommandLine(config, GetCommandLineW());
}

bool ParseCommandLine(LaunchConfig& config, const wchar_t* commandLine) {
  config.commandLine = commandLine;
  if (!SplitCommandLine(commandLine, config.arguments, config.argumentCount)) return false;

  // The program's own name (index 0) is never compared.
  for (int32_t i = 1; i < config.argumentCount; ++i) {
    const wchar_t* argument = config.arguments[i];
    if (lstrcmpiW(argument, L"--system-level") == 0) {
      config.systemLevel = true;
    } else if (lstrcmpiW(argument, L"--nalvex-beta") == 0) {
      config.appGuid = kBetaAppGuid;
    } else if (lstrcmpiW(argument, L"--cleanup") == 0 || lstrcmpiW(argument, L"--tessik-frame") == 0) {
      config.unsupportedMode = true;
    }
  }
  if (!config.systemLevel) config.systemLevel = MachineInstallRequested();
  return true;
}

bool ReadRegistryString(HKEY root, const wchar_t* subKey, const wchar_t* valueName, wchar_t* buffer, size_t capacity) {
  KeyHolder key;
  if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE, key.Receive()) != ERROR_SUCCESS) return false;

  bool result = false;
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(capacity * sizeof(wchar_t));
  if (RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    const size_t characters = bytes / sizeof(wchar_t);
    if (characters == 0) {
      buffer[0] = L'\0';
      result = true;
    } else if (buffer[characters - 1] == L'\0') {
      result = true;
    } else if (characters < capacity) {
      // Stored without its terminator.
      buffer[characters] = L'\0';
      result = true;
    }
  }
  return result;
}

void ResetLaunchConfig(LaunchConfig& config) {
  if (config.arguments != nullptr) LocalFree(config.arguments);
  config = LaunchConfig{};
}
