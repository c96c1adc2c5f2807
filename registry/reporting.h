#pragma once
// What the run leaves for the updater in the application's ClientState key.
#include <stdint.h>

#include "config/launch_config.h"
#include "text/run_outcome.h"

// Marks the "ap" value as a full installer.
void MarkFullInstaller(const LaunchConfig& config);

// Records a successful run with its retry count, derived from the run's largest deletion-attempt count.
void ReportSuccess(const LaunchConfig& config, int32_t maxDeleteAttempts);

// Records a failed run's exit code and detail.
void ReportFailure(const LaunchConfig& config, RunOutcome result);
