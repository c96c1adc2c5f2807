#include "tools/input_rules.h"

#include <string.h>

#include "tools/image.h"
#include "tools/output.h"

std::wstring PreviousVersionFault(const std::wstring& text, bool patchRoute) {
  if (text.empty()) {
    return L"the previous-version text is empty (an installer without one carries no RT_RCDATA 1)";
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // The text is one line: no control character, and none of Unicode's line or paragraph separators.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      return Format(L"the previous-version text is not one line of text: character %zu is U+%04X", i + 1,
                    static_cast<unsigned>(c));
    }
    // The setup program's command line carries it between quotes, unescaped: a quote would end it there.
    if (c == L'"') return Format(L"the previous-version text holds a quote (character %zu)", i + 1);
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (low || (high && (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF))) {
      return Format(L"the previous-version text is not valid UTF-16 at character %zu", i + 1);
    }
    if (high) ++i;
  }
  // Unescaped before its closing quote, a final backslash would escape that quote for the setup program's
  // argument splitting, and the text would run on into the switches after it.
  if (text.back() == L'\\') {
    return L"the previous-version text ends in a backslash, which would take the closing quote on the setup "
           L"program's command line";
  }
  if (text.size() > kMaxPreviousVersionLength) {
    return Format(L"the previous-version text has %zu characters; the setup program's command line holds %zu",
                  text.size(), kMaxPreviousVersionLength);
  }
  if (patchRoute && text.size() > kMaxPatchPreviousVersionLength) {
    return Format(
        L"the previous-version text has %zu characters; a patch's text is looked for in the installed "
        L"setup program's UninstallString, which holds %zu",
        text.size(), kMaxPatchPreviousVersionLength);
  }
  return std::wstring();
}

std::wstring ProgramFault(const uint8_t* bytes, size_t size) {
  ImageFacts facts;
  if (!ReadImageFacts(bytes, size, facts)) {
    // A 32-bit image has the same headers up to its optional header's magic.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
    const bool pe = size >= sizeof(IMAGE_DOS_HEADER) && dos->e_magic == IMAGE_DOS_SIGNATURE && dos->e_lfanew >= 0 &&
                    static_cast<uint64_t>(dos->e_lfanew) + 4 <= size && memcmp(bytes + dos->e_lfanew, "PE\0\0", 4) == 0;
    return pe ? L"a 32-bit image, not a Windows x64 program" : L"no Windows program";
  }
  if (facts.characteristics & IMAGE_FILE_DLL) return L"a DLL, not a program";
  if (facts.machine != IMAGE_FILE_MACHINE_AMD64) return L"a program for another processor, not Windows x64";
  if ((facts.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0) return L"an image marked as not executable";
  return std::wstring();
}

std::wstring ArchiveFault(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (size >= sizeof(kSignature) && memcmp(bytes, kSignature, sizeof(kSignature)) == 0) return std::wstring();
  // What a checkout without its large files holds in place of one.
  static constexpr char kLfsPointer[] = "version https://git-lfs.";
  if (size >= sizeof(kLfsPointer) - 1 && memcmp(bytes, kLfsPointer, sizeof(kLfsPointer) - 1) == 0) {
    return L"a Git LFS pointer, not the archive itself (fetch it: git lfs pull)";
  }
  return L"no 7z archive (it does not begin with the 7z signature)";
}
