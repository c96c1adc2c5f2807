#include "unpack/extract_payloads.h"

// Payload unpacking is not part of this build yet: a run that gets here ends with a code that says so,
// after the work directory has been removed.
RunOutcome ExtractPayloads(HMODULE, const wchar_t*, PathBuffer&, PayloadType&, PathBuffer&, PayloadType&,
                           int32_t&) {
  return MakeOutcome(kExitPhaseNotBuilt);
}
