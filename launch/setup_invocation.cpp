#include "launch/setup_invocation.h"

// Starting the setup program is not part of this build yet; the run ends with a code that says so.
RunOutcome PatchPreviousSetup(const LaunchConfig&, const wchar_t*, const wchar_t*, int32_t&) {
  return MakeOutcome(kExitPhaseNotBuilt);
}

RunOutcome LaunchSetup(const LaunchConfig&, const wchar_t*, const wchar_t*, bool) {
  return MakeOutcome(kExitPhaseNotBuilt);
}
