#pragma once
// What the whole-run tests share: the application's real ClientState key kept as it was, its values read
// and written, the work directory a recorded command names, and payloads added to a copy of the product.
#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "scratch.h"

inline constexpr wchar_t kClientState[] =
    L"Software\\Nalvex\\Update\\ClientState\\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";
inline constexpr wchar_t kCleanupValue[] = L"BrowserInstallerCleanup";
inline constexpr REGSAM kView = KEY_WOW64_32KEY;

// Keeps every value of the application's real ClientState key that a whole run reads or writes as it was,
// each through its own guard (which also undoes a test process that died), and makes the key exist
// meanwhile: the product writes only to a key that is there. A key that was missing goes again with every
// parent made for it.
class ClientStateGuard {
 public:
  ClientStateGuard();
  ClientStateGuard(const ClientStateGuard&) = delete;
  ClientStateGuard& operator=(const ClientStateGuard&) = delete;

 private:
  UserValueGuard ap_{kClientState, L"ap"};
  UserValueGuard result_{kClientState, L"InstallerResult"};
  UserValueGuard error_{kClientState, L"InstallerError"};
  UserValueGuard extraCode_{kClientState, L"InstallerExtraCode1"};
  UserValueGuard uninstall_{kClientState, L"UninstallString"};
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
