#pragma once
// What the run leaves for the updater in the application's ClientState key. Every registry failure is
// silent: a report that cannot be made changes nothing else in the run.
#include <stdint.h>

#include "config/launch_config.h"
#include "text/run_outcome.h"

// Adds "-full" to the "ap" value (a missing value becomes "-full"), unless it ends so already in any letter
// case, cannot be read as a text of at most 127 characters, or has no room left for the suffix.
void MarkFullInstaller(const LaunchConfig& config);

// Records a successful run in "InstallerExtraCode1": kSuccessExtraCode plus the retry count, which is the
// run's largest deletion-attempt count less one (0 below two attempts).
constexpr uint32_t kSuccessExtraCode = 0x30000;  // the retry count goes into the low 16 bits
void ReportSuccess(const LaunchConfig& config, int32_t maxDeleteAttempts);

// Records a failed run (a non-zero exit code): "InstallerResult" 1, "InstallerError" the exit code,
// "InstallerExtraCode1" the detail. Nothing is written where a non-zero "InstallerResult" is stored already.
void ReportFailure(const LaunchConfig& config, RunOutcome result);
