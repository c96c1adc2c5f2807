#include "bootstrap/run_bootstrap.h"

#include "config/launch_config.h"
#include "launch/setup_invocation.h"
#include "registry/reporting.h"
#include "text/bounded_text.h"
#include "unpack/extract_payloads.h"
#include "workdir/remove.h"
#include "workdir/scratch_dir.h"

namespace {

void TrimWorkingSet() {
  // result not needed: trimming is only a courtesy before the long wait
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

// The executable's directory with its trailing backslash. A path that cannot be had or holds no backslash
// gets a code of its own rather than ending a run that did nothing with success.
bool FindOwnDirectory(HMODULE module, PathBuffer& directory, RunOutcome& result) {
  const DWORD length = GetModuleFileNameW(module, directory.chars, static_cast<DWORD>(directory.capacity));
  if (length == 0) {
    result = MakeOutcome(kExitOwnPathUnusable, GetLastError());
    return false;
  }
  if (length >= directory.capacity) {
    result = MakeOutcome(kExitPathTooLong);
    return false;
  }
  wchar_t* end = AfterLastBackslash(directory.chars, length);
  if (end == directory.chars) {
    result = MakeOutcome(kExitOwnPathUnusable);
    return false;
  }
  *end = L'\0';
  return true;
}

// The unpacking, the setup program, the removal and the report, once the work directory exists: by paths
// inside it, which name it for as long as it is held.
void InstallFromWorkDir(HMODULE module, const LaunchConfig& config, ScratchDir& workDir, RunOutcome& result) {
  PathBuffer archivePath;
  PathBuffer setupPath;
  PayloadType archiveType;
  PayloadType setupType;
  int32_t maxDeleteAttempts = 0;
  bool succeeded = false;
  // The setup program's file, held from its writer's close to its start. The one that the patch step makes
  // is the installed setup program's, which the run has nothing to check by: it is held from its start on.
  FileHolder setupProgram;

  MarkFullInstaller(config);
  result = ExtractPayloads(module, workDir.path.chars, setupPath, setupType, archivePath, archiveType,
                           maxDeleteAttempts, setupProgram);
  if (!Succeeded(result)) {
    TrimWorkingSet();
  } else {
    bool launch = true;
    if (lstrcmpW(setupType.chars, kPackedType) == 0) {
      // The setup payload is a patch: the installed setup program makes a new one from it.
      PathBuffer newSetupPath;
      if (!BoundedCopy(newSetupPath, workDir.path.chars) || !BoundedAppend(newSetupPath, kSetupFileName)) {
        // Ends the run at once: no trim, no removal, no report.
        result = MakeOutcome(kExitPathTooLong);
        return;
      }
      result = PatchPreviousSetup(config, setupPath.chars, newSetupPath.chars, maxDeleteAttempts);
      if (Succeeded(result)) {
        BoundedCopy(setupPath, newSetupPath.chars);  // fits: both are PathBuffers
      } else {
        // The setup path still names the patch file: a patch step that ended before its command ran
        // (no installed setup program, another version, a command too long) leaves the file behind, and
        // the work directory could not be removed around it. Where the step deleted it, its removal
        // below finds nothing at the first attempt.
        // A patch command that ran and failed may have left a part of the new setup program, which would
        // keep the work directory as well; it goes with the rest.
        if (config.removeExtracted) {
          int32_t attempts = 0;
          RemoveWithRetries(newSetupPath.chars, attempts);  // result not needed: the folder's removal shows it
          RaiseMaxDeleteAttempts(maxDeleteAttempts, attempts);
        }
        launch = false;
      }
    }
    TrimWorkingSet();
    if (launch) {
      result = LaunchSetup(config, archivePath.chars, setupPath.chars, lstrcmpW(archiveType.chars, kPackedType) == 0,
                           &setupProgram);
      succeeded = Succeeded(result);
    }
  }

  setupProgram.Release();  // let go at the start already, unless the run ended before it
  if (config.removeExtracted) RemoveExtracted(archivePath, setupPath, workDir, maxDeleteAttempts);
  if (succeeded) {
    ReportSuccess(config, maxDeleteAttempts);
  } else {
    ReportFailure(config, result);
  }
}

}  // namespace

RunOutcome RunBootstrap(HMODULE module) {
  RunOutcome result = MakeOutcome(kExitSuccess);
  LaunchConfig config;

  if (!LoadLaunchConfig(config, module)) {
    result = MakeOutcome(kExitNoArguments, GetLastError());
  } else if (config.unsupportedMode) {
    result = MakeOutcome(kExitUnsupportedMode);
  } else {
    PathBuffer ownDirectory;
    ScratchDir workDir;
    if (FindOwnDirectory(module, ownDirectory, result) && MakeScratchDir(ownDirectory.chars, workDir, result)) {
      InstallFromWorkDir(module, config, workDir, result);
    }
  }

  ResetLaunchConfig(config);
  return result;
}
