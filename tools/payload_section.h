#pragma once
// The payloads' bytes put into an image whose resource update holds one-byte stand-ins for them.
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/output.h"

// A payload to pack: its resource type and name, and the file its bytes come from, with the role and the
// name that messages give that file.
struct PlannedPayload {
  const wchar_t* type;
  const wchar_t* name;
  std::wstring file;
  const wchar_t* role;  // "archive", "setup program", "setup cabinet"
  std::wstring given;
};

// Puts the payloads' bytes (sizes[i] bytes of each file) into the image at path, whose resources hold a
// stand-in of one byte under each payload's type and name: the bytes go at the end of the resource section,
// the stand-ins' entries point to them, and the section is marked read-only. The image's resource section
// must be its last, base relocations aside. Reports the share copied to progress. Fills error on failure
// (the image is then unusable), naming the image as written says ("the installer beside the output x.exe").
bool PlacePayloads(const std::wstring& path, const std::wstring& written, const std::vector<PlannedPayload>& payloads,
                   const std::vector<uint64_t>& sizes, Progress& progress, std::wstring& error);
