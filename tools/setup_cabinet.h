#pragma once
// The setup program's cabinet, made by the system's cabinet library (FCI).
#include <string>

#include "tools/output.h"

// Packs setupPath as the only file of an MSZIP cabinet written to cabinetPath: entry "setup.exe", fixed
// date and attributes 0, so the same program always gives the same bytes. Fills error on failure.
bool MakeSetupCabinet(const std::wstring& setupPath, const std::wstring& cabinetPath, std::wstring& error,
                      Progress& progress);
