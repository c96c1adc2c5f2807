// cabinet_probe CABINET DESTINATION: exits with 1 when ExpandCabinet answers true, 0 when false.
// cabinet_probe --list LIST RESULTS: LIST holds lines "CABINET<TAB>DESTINATION" (UTF-8); each answer is
// appended to RESULTS as '1' or '0' the moment it is known, so a run that crashes or hangs part way shows
// which case did it.
#include <windows.h>

#include <fstream>
#include <string>

#include "unpack/cabinet.h"

namespace {

std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                         static_cast<int>(wide.size()));
  wide.resize(length);
  return wide;
}

int RunList(const wchar_t* listPath, const wchar_t* resultsPath) {
  std::ifstream list(listPath);
  HANDLE results =
      CreateFileW(resultsPath, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!list || results == INVALID_HANDLE_VALUE) return 2;
  std::string line;
  while (std::getline(list, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const char answer =
        ExpandCabinet(Wide(line.substr(0, tab)).c_str(), Wide(line.substr(tab + 1)).c_str()) ? '1' : '0';
    DWORD written = 0;
    WriteFile(results, &answer, 1, &written, nullptr);
  }
  CloseHandle(results);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && lstrcmpW(argv[1], L"--list") == 0) return RunList(argv[2], argv[3]);
  if (argc != 3) return 2;
  return ExpandCabinet(argv[1], argv[2]) ? 1 : 0;
}
