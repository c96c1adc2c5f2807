#include "registry/reporting.h"

#include "registry/updater_key.h"
#include "text/bounded_text.h"

namespace {

constexpr REGSAM kReportAccess = KEY_QUERY_VALUE | KEY_SET_VALUE;
constexpr wchar_t kApValue[] = L"ap";
constexpr wchar_t kFullSuffix[] = L"-full";
constexpr wchar_t kResultValue[] = L"InstallerResult";
constexpr wchar_t kErrorValue[] = L"InstallerError";
constexpr wchar_t kExtraCodeValue[] = L"InstallerExtraCode1";

// The "ap" text is at most 127 characters; a longer one is left as the updater wrote it.
using ApBuffer = BoundedBuffer<128>;

void AppendFullSuffix(const UpdaterKey& key) {
  ApBuffer ap;
  const uint32_t read = ReadStringValue(key, kApValue, ap.chars, ap.capacity);
  if (read == ERROR_FILE_NOT_FOUND) {
    ap.Clear();
  } else if (read != ERROR_SUCCESS) {
    return;
  }
  if (EndsWithNoCase(ap.chars, kFullSuffix)) return;
  if (!BoundedAppend(ap, kFullSuffix)) return;
  WriteStringValue(key, kApValue, ap.chars);  // result not needed: the mark is best effort
}

}  // namespace

void MarkFullInstaller(const LaunchConfig& config) {
  UpdaterKey key;
  if (OpenUpdaterKey(key, config.systemLevel, config.appGuid, kReportAccess) == ERROR_SUCCESS) {
    AppendFullSuffix(key);
  }
  CloseUpdaterKey(key);
}

void ReportSuccess(const LaunchConfig& config, int32_t maxDeleteAttempts) {
  UpdaterKey key;
  if (OpenUpdaterKey(key, config.systemLevel, config.appGuid, kReportAccess) == ERROR_SUCCESS) {
    // The first attempt of a deletion is no retry.
    const int32_t retries = maxDeleteAttempts >= 2 ? maxDeleteAttempts - 1 : 0;
    // result not needed: a failed report changes nothing in the run
    WriteDwordValue(key, kExtraCodeValue, kSuccessExtraCode + (static_cast<uint32_t>(retries) & 0xFFFF));
  }
  CloseUpdaterKey(key);
}

void ReportFailure(const LaunchConfig& config, RunOutcome result) {
  if (result.exitCode == 0) return;
  UpdaterKey key;
  if (OpenUpdaterKey(key, config.systemLevel, config.appGuid, kReportAccess) == ERROR_SUCCESS) {
    uint32_t stored = 0;
    // A result already there (the setup program's own, say) is not overwritten; a value of the wrong
    // type or size counts as none.
    if (ReadDwordValue(key, kResultValue, stored) != ERROR_SUCCESS || stored == 0) {
      // results not needed: each write stands alone, and a failed one must not hold back the next
      WriteDwordValue(key, kResultValue, 1);
      WriteDwordValue(key, kErrorValue, result.exitCode);
      WriteDwordValue(key, kExtraCodeValue, result.detail);
    }
  }
  CloseUpdaterKey(key);
}
