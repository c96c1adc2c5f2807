#pragma once
// Unpacking of the image's payload resources into the work directory.
#include <windows.h>
#include <stdint.h>

#include "text/run_outcome.h"
#include "text/bounded_text.h"

// The resource type a payload came under: "B7", "BL", "BN", or empty.
using PayloadType = BoundedBuffer<3>;

// Writes the archive and the setup payload into workDir and says where each went and under which type it
// came; raises maxDeleteAttempts with the deletion of an intermediate file. The paths and types come in
// empty.
RunOutcome ExtractPayloads(HMODULE module, const wchar_t* workDir, PathBuffer& setupPath, PayloadType& setupType,
                           PathBuffer& archivePath, PayloadType& archiveType, int32_t& maxDeleteAttempts);
