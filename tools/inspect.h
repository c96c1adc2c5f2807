#pragma once
// inspect: reads an installer's payloads and previous-version text as the bootstrapper does, and what
// Explorer shows of it.
#include <string>

#include "tools/inspection.h"
#include "tools/output.h"

// With digests, each payload's SHA-256 too (progress may report on it). A cabinet's setup program is
// expanded to be judged, unless the caller has judged it already (expandCabinet false). True when the
// installer satisfies the rules.
bool InspectInstaller(const wchar_t* path, Inspection& inspection, Progress* digests = nullptr,
                      bool expandCabinet = true);
// The JSON's "formatVersion": raised when a field changes its meaning or goes; a new field leaves it.
constexpr unsigned kInspectionJsonVersion = 1;
// The inspection as one JSON object, the same facts for scripts.
std::wstring InspectionJson(const wchar_t* path, const Inspection& inspection);
