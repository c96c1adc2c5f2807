#pragma once
// What the whole-run tests share: the application's real ClientState key kept as it was, its values read
// and written, the work directory a recorded command names, and payloads added to a copy of the product.
#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

inline constexpr wchar_t kClientState[] =
    L"Software\\Nalvex\\Update\\ClientState\\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";
inline constexpr wchar_t kCleanupValue[] = L"BrowserInstallerCleanup";
inline constexpr REGSAM kView = KEY_WOW64_32KEY;

struct SavedValue {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

// Keeps the application's real ClientState key as it was, and makes it exist meanwhile (the product
// writes only to a key that is there): a key that was missing goes again with every parent made for it;
// one that was there gets back exactly its values.
class ClientStateGuard {
 public:
  ClientStateGuard();
  ~ClientStateGuard();
  ClientStateGuard(const ClientStateGuard&) = delete;
  ClientStateGuard& operator=(const ClientStateGuard&) = delete;

 private:
  std::wstring firstMade_;  // the topmost key that had to be made, if any
  std::vector<std::pair<SavedValue, DWORD>> saved_;
};

// A value of the real ClientState key: "<none>", a number, or a text.
std::wstring ClientStateValue(const wchar_t* name);
void SetClientStateText(const wchar_t* name, const std::wstring& text);
// Deletes the values of the run's report.
void ClearReport();

// The work directory a recorded command names as the folder of its program: `"<work dir>setup.exe" ...`.
std::wstring WorkDirOfCommand(const std::wstring& command, const std::wstring& folder);

// Adds payloads (type, name, file of payload-data) to the product at `product`.
void AddPayloads(const std::wstring& product,
                 std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> typesAndNames,
                 std::initializer_list<const wchar_t*> files);
