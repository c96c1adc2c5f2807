// inspect --json: the inspection's facts as one JSON object (RFC 8259), written out as UTF-8. Every text in
// it may come from the installer, so each is escaped: a name with quotes, backslashes, control characters
// or an unpaired surrogate still gives a document that parses and says what the file holds.
#include "tools/inspect.h"

namespace {

std::wstring Quoted(const std::wstring& text) {
  std::wstring out = L"\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    // The length test comes before text[i + 1] is read, so a high surrogate at the very end of the
    // text counts as unpaired and is escaped.
    const bool paired = high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    if (c == L'"' || c == L'\\') {
      out += L'\\';
      out += c;
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (paired) {
      out += c;
      // Advancing i here takes the low half together with its high half. Otherwise the next round
      // would meet the low half alone and escape it, tearing a valid pair apart.
      out += text[++i];
    } else if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c == 0x2028 || c == 0x2029) {
      // An unpaired surrogate has no UTF-8 form: as an escape it reaches the reader unchanged.
      out += Format(L"\\u%04x", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

// Plain decimal digits without quotes, so the value lands in the document as a JSON number.
std::wstring Number(uint64_t value) { return std::to_wstring(value); }

std::wstring Payload(const FoundPayload& payload) {
  std::wstring text = L"{\"type\": " + Quoted(payload.type) + L", \"name\": " + Quoted(payload.name) + L", \"size\": " +
                      Number(payload.size) + L", \"role\": " + Quoted(payload.role) + L", \"sha256\": " +
                      (payload.sha256.empty() ? L"null" : Quoted(payload.sha256)) + L", \"cabinet\": ";
  if (!payload.isCabinet) return text + L"null}";
  return text + L"{\"method\": " + Quoted(payload.cabinetMethod) + L", \"files\": " + Number(payload.cabinetFiles) +
         L", \"entry\": " + Quoted(payload.cabinetEntry) + L", \"entrySize\": " + Number(payload.cabinetEntrySize) +
         L", \"entrySha256\": " + (payload.cabinetEntrySha256.empty() ? L"null" : Quoted(payload.cabinetEntrySha256)) +
         L"}}";
}

std::wstring Icon(const Inspection& inspection) {
  if (inspection.icon.empty()) return L"null";
  std::wstring text = L"{\"images\": [";
  for (size_t i = 0; i < inspection.icon.size(); ++i) {
    const IconImage& image = inspection.icon[i];
    text += Format(L"%ls{\"width\": %u, \"height\": %u, \"bitCount\": %u, \"size\": %lu, \"present\": %ls}",
                   i == 0 ? L"" : L", ", image.width, image.height, image.bitCount,
                   static_cast<unsigned long>(image.size), image.present ? L"true" : L"false");
  }
  return text + L"]}";
}

std::wstring VersionInfo(const Inspection& inspection) {
  if (!inspection.hasVersionInfo) return L"null";
  std::wstring text = L"{\"fileVersion\": " + Quoted(inspection.fixedFileVersion) + L", \"productVersion\": " +
                      Quoted(inspection.fixedProductVersion) + L", \"strings\": {";
  // With no strings the loop adds nothing and "strings" is an empty object; null is kept for an
  // installer without version information.
  for (size_t i = 0; i < inspection.versionStrings.size(); ++i) {
    text += (i == 0 ? L"" : L", ") + Quoted(inspection.versionStrings[i].key) + L": " +
            Quoted(inspection.versionStrings[i].value);
  }
  return text + L"}}";
}

}  // namespace

std::wstring InspectionJson(const wchar_t* path, const Inspection& inspection) {
  std::wstring text = L"{\n  \"formatVersion\": " + Number(kInspectionJsonVersion) + L",\n  \"installer\": " +
                      Quoted(path) + L",\n  \"size\": " + Number(inspection.fileSize) + L",\n  \"satisfied\": " +
                      (inspection.problems.empty() ? L"true" : L"false") + L",\n  \"exitCode\": " +
                      (inspection.exitCode == 0 ? L"null" : Number(inspection.exitCode)) + L",\n  \"problems\": [";
  for (size_t i = 0; i < inspection.problems.size(); ++i) {
    text += (i == 0 ? L"\n    " : L",\n    ") + Quoted(inspection.problems[i]);
  }
  text += inspection.problems.empty() ? L"],\n  \"payloads\": [" : L"\n  ],\n  \"payloads\": [";
  for (size_t i = 0; i < inspection.payloads.size(); ++i) {
    text += (i == 0 ? L"\n    " : L",\n    ") + Payload(inspection.payloads[i]);
  }
  text += inspection.payloads.empty() ? L"],\n" : L"\n  ],\n";
  text += L"  \"previousVersion\": " +
          (inspection.previousVersionReadable ? Quoted(inspection.previousVersion) : std::wstring(L"null")) + L",\n";
  text += L"  \"icon\": " + Icon(inspection) + L",\n";
  text += L"  \"versionInfo\": " + VersionInfo(inspection) + L",\n";
  text += L"  \"signed\": " + std::wstring(inspection.signedFile ? L"true" : L"false") + L"\n}\n";
  return text;
}
