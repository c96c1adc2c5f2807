#include "tests/bootstrap/install_support.h"

#include <gtest/gtest.h>

#include <regex>

#include "process.h"
#include "scratch.h"

// The member guards are built before this body runs, so each meets its value before the key is
// created here.
ClientStateGuard::ClientStateGuard() {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kClientState, 0, nullptr, 0, KEY_SET_VALUE | kView,
                                           nullptr, &key, nullptr));
  if (key != nullptr) RegCloseKey(key);
}

std::wstring ClientStateValue(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientState, 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) {
    return L"<no key>";
  }
  DWORD type = 0;
  BYTE bytes[512];
  DWORD size = sizeof(bytes);
  const LONG read = RegQueryValueExW(key, name, nullptr, &type, bytes, &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return L"<none>";
  if (type == REG_DWORD && size == 4) return std::to_wstring(*reinterpret_cast<const DWORD*>(bytes));
  // Text may be stored without a terminator, so the length comes from the byte count and one
  // trailing NUL is dropped: 4 bytes of "0" give one character.
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes), size / sizeof(wchar_t));
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

void SetClientStateText(const wchar_t* name, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kClientState, 0, KEY_SET_VALUE | kView, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
  RegCloseKey(key);
}

void ClearReport() {
  for (const wchar_t* name : {L"InstallerResult", L"InstallerError", L"InstallerExtraCode1"}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientState, 0, KEY_SET_VALUE | kView, &key) != ERROR_SUCCESS) continue;
    RegDeleteValueW(key, name);  // result not needed: often absent
    RegCloseKey(key);
  }
}

std::wstring WorkDirOfCommand(const std::wstring& command, const std::wstring& folder) {
  // Skips the opening quote and takes the folder plus 13 characters: 3 for "QZ_", 5 hex digits, 4
  // for ".tmp" and the backslash.
  const std::wstring workDir = command.substr(1, folder.size() + 13);
  const bool named = command.rfind(L"\"" + folder, 0) == 0 &&
                     std::regex_match(workDir.substr(folder.size()), std::wregex(L"QZ_[0-9A-F]{5}\\.tmp\\\\"));
  EXPECT_TRUE(named) << testing::PrintToString(command);
  return named ? workDir : folder + L"QZ_?????.tmp\\";
}

void AddPayloads(const std::wstring& product,
                 std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> typesAndNames,
                 std::initializer_list<const wchar_t*> files) {
  HANDLE update = BeginUpdateResourceW(product.c_str(), FALSE);
  ASSERT_NE(nullptr, update) << GetLastError();
  const auto* file = files.begin();
  for (const auto& [type, name] : typesAndNames) {
    std::string bytes = ReadWholeFile(BinaryDirectory() + L"payload-data\\" + *file++).value_or("");
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(UpdateResourceW(update, type, name, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), bytes.data(),
                                static_cast<DWORD>(bytes.size())))
        << GetLastError();
  }
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();
}
