#pragma once
// pack: an archive and a setup program put into a copy of the bootstrapper, as an installer.
#include <string>

#include "tools/identity.h"
#include "unpack/extract_payloads.h"

enum class SetupForm { kCabinet, kPlain, kPatch };

struct PackRequest {
  std::wstring archive;
  std::wstring setup;
  std::wstring output;
  std::wstring image;  // the bootstrapper image to copy
  SetupForm setupForm = SetupForm::kCabinet;
  std::wstring archiveType = kPackedType;
  bool hasPreviousVersion = false;
  std::wstring previousVersion;
  FileIdentity identity;
  bool quiet = false;  // nothing on standard output, and no progress, unless something fails
};

// Exit 0 when packed, 1 when refused or failed (the message says why; no output is left), kExitInterrupted
// when interrupted (nothing is left either).
int Pack(const PackRequest& request);
