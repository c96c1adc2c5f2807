#pragma once
// Unpacking of the image's payload resources into the work directory: the browser's archive and its setup
// program, found by resource type ("B7", "BL", "BN", searched in this order) and by name ("browser..." is
// the archive, "setup..." the setup payload, compared without regard to case).
#include <windows.h>
#include <stdint.h>

#include "text/bounded_text.h"
#include "text/holders.h"
#include "text/run_outcome.h"
#include "unpack/pending_file.h"

// The payload types: a packed archive (or, for the setup payload, a patch), a cabinet, a plain file; and the
// order of the search, in which a payload found under an earlier type stays found for the later ones.
constexpr wchar_t kPackedType[] = L"B7";
constexpr wchar_t kCabinetType[] = L"BL";
constexpr wchar_t kPlainType[] = L"BN";
constexpr const wchar_t* kPayloadTypes[] = {kPackedType, kCabinetType, kPlainType};
// The setup program's name in the work directory, whichever form it came in.
constexpr wchar_t kSetupFileName[] = L"setup.exe";

// Whether Windows takes name for the file "setup.exe": it compares file names without regard to case (by
// its own upper-case table) and drops trailing dots and spaces from a name on every call.
bool IsSetupProgramName(const wchar_t* name);

// The resource type a payload came under: "B7", "BL", "BN", or empty.
using PayloadType = BoundedBuffer<3>;

// True when name can be a file's name in the work directory as it is: no path separator, no colon, no
// character below 0x20 and none of * ? " < > |.
bool IsPlainFileName(const wchar_t* name);

// Receives each named resource of the type being enumerated; answering false ends that type's pass.
class ResourceVisitor {
 public:
  virtual bool OnResource(const wchar_t* name, const PayloadView& view) = 0;

 protected:
  ~ResourceVisitor() = default;
};

// Sorts named resources into the archive and the setup payload. Every field points to storage of the
// caller's; error is 0, or why OnResource stopped a pass: 13 for a name of neither role, 68 for a second
// payload of one role, 123 for a name that is no plain file name (a path separator, a colon, a character
// from * ? " < > | or below 0x20), 206 for a name of 260 characters or more.
class PayloadCollector final : public ResourceVisitor {
 public:
  PayloadCollector(PathBuffer& archiveName, PayloadView& archiveBytes, PathBuffer& setupName, PayloadView& setupBytes,
                   int32_t& error)
      : archiveName(&archiveName),
        archiveBytes(&archiveBytes),
        setupName(&setupName),
        setupBytes(&setupBytes),
        error(&error) {}
  bool OnResource(const wchar_t* name, const PayloadView& view) override;

  PathBuffer* archiveName;
  PayloadView* archiveBytes;
  PathBuffer* setupName;
  PayloadView* setupBytes;
  int32_t* error;
};

// Hands each named, non-empty resource of `type` in module to visitor, in the resource directory's order.
// Returns whether the enumeration call reported success (false also for a type with no entries).
bool VisitNamedResources(HMODULE module, const wchar_t* type, ResourceVisitor& visitor);

// The payloads as the search of the three types finds them: their names and bytes (views into the image)
// and the types they came under, all empty to begin with, and the collector that fills them. Not
// copyable: the collector points into it.
struct FoundPayloads {
  PathBuffer archiveName;
  PathBuffer setupName;
  PayloadView archiveBytes;
  PayloadView setupBytes;
  PayloadType archiveType;
  PayloadType setupType;
  int32_t error = 0;
  const wchar_t* refusedType = nullptr;  // the type whose pass a naming fault ended
  bool setupNamedLikeProgram = false;    // the fault was a "B7" or "BL" setup payload named "setup.exe"
  PayloadCollector collector{archiveName, archiveBytes, setupName, setupBytes, error};

  FoundPayloads() = default;
  FoundPayloads(const FoundPayloads&) = delete;
  FoundPayloads& operator=(const FoundPayloads&) = delete;
};

// Searches "B7", "BL" and "BN" in that order, handing each entry to visitor: found.collector, or a visitor
// that hands each entry on to it. A type's field is set at the end of its pass, so it names the type its
// payload came under. Outcomes: (0, 0); (112, 13/68/123/206) or (115, 13/68/123/206) for a naming fault
// before or after the archive's type; (115, 123) at the end of the pass that found a "B7" or "BL" setup
// payload named like the setup program (its type field stays empty); (112, 2) no archive; (115, 2) no
// setup payload.
RunOutcome FindPayloads(HMODULE module, FoundPayloads& found, ResourceVisitor& visitor);

// Writes the archive and the setup payload into workDir (ending in "\") and says where each went and
// under which type it came; a "BL" setup payload is expanded to workDir + "setup.exe" and its cabinet file
// removed, raising maxDeleteAttempts with that removal's attempts. The paths and types come in empty; a
// path is left set only where the run made its file (a write or an expansion that failed empties it), so
// that the removal takes nothing else. The setup program ("BN" or "BL"), once closed, is held by
// setupProgram until its start, after a check that it is still the file written with the bytes written
// (file_seal.h). Outcomes: those of FindPayloads; (108, 0) a path that does not fit; (112, error) and
// (116, error) for a failed write, or (116, error) for a plain setup program that is not found as written;
// (115, 0) for a failed expansion, or (115, error) for an expanded one that is not found as written.
RunOutcome ExtractPayloads(HMODULE module, const wchar_t* workDir, PathBuffer& setupPath, PayloadType& setupType,
                           PathBuffer& archivePath, PayloadType& archiveType, int32_t& maxDeleteAttempts,
                           FileHolder& setupProgram);
