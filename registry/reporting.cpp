#include "registry/reporting.h"

// The ClientState reports are not part of this build yet: a run writes nothing to the registry.
void MarkFullInstaller(const LaunchConfig&) {}

void ReportSuccess(const LaunchConfig&, int32_t) {}

void ReportFailure(const LaunchConfig&, RunOutcome) {}
