#include "launch/setup_invocation.h"

#include <windows.h>

#include "launch/process_runner.h"
#include "registry/updater_key.h"
#include "workdir/remove.h"

namespace {

constexpr wchar_t kQuote[] = L"\"";
constexpr wchar_t kUninstallStringValue[] = L"UninstallString";
// Each switch is written as: space, two dashes, its name, "=", the value between quotes, unescaped.
constexpr wchar_t kInstallArchiveSwitch[] = L" --install-archive=\"";
constexpr wchar_t kUncompressedArchiveSwitch[] = L" --uncompressed-archive=\"";
constexpr wchar_t kPreviousVersionSwitch[] = L" --previous-version=\"";
constexpr wchar_t kUpdateSetupSwitch[] = L" --update-setup-exe=\"";
constexpr wchar_t kNewSetupSwitch[] = L" --new-setup-exe=\"";

bool AppendSwitch(CommandBuffer& command, const wchar_t* switchStart, const wchar_t* value) {
  return BoundedAppend(command, switchStart) && BoundedAppend(command, value) && BoundedAppend(command, kQuote);
}

// The command's first token: the program's path between quotes.
bool AppendQuotedProgram(CommandBuffer& command, const wchar_t* program) {
  return BoundedAppend(command, kQuote) && BoundedAppend(command, program) && BoundedAppend(command, kQuote);
}

// "UninstallString" usually holds the path in quotes; only a value that both begins and ends with one
// loses them. A quoted path followed by arguments is left whole.
void RemoveSurroundingQuotes(wchar_t* path, size_t capacity) {
  const size_t length = BoundedLength(path, capacity);
  if (length < 2 || path[0] != L'"' || path[length - 1] != L'"') return;
  BoundedCopy(path, capacity, path + 1);  // fits: a shift to the left within the buffer
  path[length - 2] = L'\0';
}

}  // namespace

void AppendTrailingArguments(CommandBuffer& command, const wchar_t* commandLine) {
  if (commandLine == nullptr) return;
  const wchar_t* rest = AfterProgramName(commandLine);
  if (*rest == L'\0') return;
  // Only a closing quote can be followed directly by another character: the setup program needs a blank.
  if (*rest != L'\t' && *rest != L' ' && !BoundedAppend(command, L" ")) return;
  // result not needed: arguments that do not fit are dropped and the command still runs
  BoundedAppend(command, rest);
}

RunOutcome FindInstalledSetup(bool systemLevel, const wchar_t* appGuid, const wchar_t* previousVersion, wchar_t* path,
                              size_t capacity) {
  RunOutcome outcome = MakeOutcome(kExitSuccess);
  UpdaterKey key;
  uint32_t error = OpenUpdaterKey(key, systemLevel, appGuid, KEY_QUERY_VALUE);
  if (error == ERROR_SUCCESS) error = ReadStringValue(key, kUninstallStringValue, path, capacity);

  if (error != ERROR_SUCCESS) {
    outcome = MakeOutcome(kExitNoInstalledSetup, error);
  } else if (previousVersion != nullptr && FindNoCase(path, previousVersion) == nullptr) {
    // The version is looked for in the value as stored, before its quotes go.
    outcome = MakeOutcome(kExitInstalledVersionMismatch);
  } else {
    RemoveSurroundingQuotes(path, capacity);
  }
  CloseUpdaterKey(key);
  return outcome;
}

RunOutcome PatchPreviousSetup(const LaunchConfig& config, const wchar_t* patchPath, const wchar_t* newSetupPath,
                              int32_t& maxDeleteAttempts) {
  PathBuffer installedSetup;
  const RunOutcome found = FindInstalledSetup(config.systemLevel, config.appGuid, config.previousVersion,
                                              installedSetup.chars, installedSetup.capacity);
  if (!Succeeded(found)) return found;

  CommandBuffer command;
  if (!AppendQuotedProgram(command, installedSetup.chars) || !AppendSwitch(command, kUpdateSetupSwitch, patchPath) ||
      !AppendSwitch(command, kNewSetupSwitch, newSetupPath)) {
    return MakeOutcome(kExitCommandTooLong);
  }
  AppendTrailingArguments(command, config.commandLine);

  const RunOutcome outcome = RunAndWait(installedSetup.chars, command, kExitPatchSetupNotFound,
                                        kExitPatchSetupPathNotFound, kExitPatchSetupStartFailed);
  // The patch has served its purpose whatever the installed setup program made of it.
  int32_t attempts = 0;
  RemoveWithRetries(patchPath, attempts);  // result not needed: the run goes on alike either way
  RaiseMaxDeleteAttempts(maxDeleteAttempts, attempts);
  return outcome;
}

RunOutcome LaunchSetup(const LaunchConfig& config, const wchar_t* archivePath, const wchar_t* setupPath,
                       bool archiveIsPacked, FileHolder* heldProgram) {
  PathBuffer program;
  if (setupPath == nullptr || setupPath[0] == L'\0') {
    const RunOutcome found =
        FindInstalledSetup(config.systemLevel, config.appGuid, config.previousVersion, program.chars, program.capacity);
    if (!Succeeded(found)) return found;
  } else if (!BoundedCopy(program, setupPath)) {
    return MakeOutcome(kExitCommandTooLong);
  }

  CommandBuffer command;
  if (!AppendQuotedProgram(command, program.chars) ||
      !AppendSwitch(command, archiveIsPacked ? kInstallArchiveSwitch : kUncompressedArchiveSwitch, archivePath) ||
      // An empty previous-version text still counts: the switch then has an empty value.
      (config.previousVersion != nullptr && !AppendSwitch(command, kPreviousVersionSwitch, config.previousVersion))) {
    return MakeOutcome(kExitCommandTooLong);
  }
  AppendTrailingArguments(command, config.commandLine);

  return RunAndWait(program.chars, command, kExitSetupNotFound, kExitSetupPathNotFound, kExitSetupStartFailed,
                    heldProgram);
}
