// Whole runs of the product: a copy of the executable with payloads added as resources, started with an
// exact command line, installing with the tests' stand-in setup program. The runs use the prefix's real
// user registry, so this binary's tests run one at a time and put back every value they touch.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "scratch.h"
#include "tests/launch/launch_support.h"

namespace {

constexpr wchar_t kClientState[] = L"Software\\Nalvex\\Update\\ClientState\\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NalvexBrowser";
constexpr wchar_t kCleanupValue[] = L"BrowserInstallerCleanup";
constexpr wchar_t kTrailing[] = L" --alpha --beta=2";
constexpr REGSAM kView = KEY_WOW64_32KEY;

std::vector<char> ReadWholeFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  ClientStateGuard() {
    const std::wstring path = kClientState;
    for (size_t end = path.find(L'\\', sizeof("Software")); ; end = path.find(L'\\', end + 1)) {
      const std::wstring prefix = path.substr(0, end);
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, prefix.c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS) {
        firstMade_ = prefix;
        break;
      }
      RegCloseKey(key);
      if (end == std::wstring::npos) break;
    }
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kClientState, 0, nullptr, 0, KEY_ALL_ACCESS | kView,
                                             nullptr, &key, nullptr));
    if (key == nullptr || !firstMade_.empty()) {
      if (key != nullptr) RegCloseKey(key);
      return;
    }
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD nameLength = 256;
      SavedValue value;
      DWORD size = 0;
      if (RegEnumValueW(key, index, name, &nameLength, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) break;
      value.name.assign(name, nameLength);
      value.bytes.assign(size + 2, 0xFF);  // bytes after the data are not NUL: Wine adds no terminator then
      nameLength = 256;
      EXPECT_EQ(ERROR_SUCCESS,
                RegEnumValueW(key, index, name, &nameLength, nullptr, &value.type, value.bytes.data(), &size));
      value.bytes.resize(size + 2);
      saved_.push_back(std::make_pair(std::move(value), size));
    }
    RegCloseKey(key);
  }

  ~ClientStateGuard() {
    if (!firstMade_.empty()) {
      EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, firstMade_.c_str()));
      return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientState, 0, KEY_ALL_ACCESS | kView, &key) != ERROR_SUCCESS) return;
    RegDeleteTreeW(key, nullptr);
    for (const auto& [value, size] : saved_) {
      EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, value.name.c_str(), 0, value.type, value.bytes.data(), size));
    }
    RegCloseKey(key);
  }
  ClientStateGuard(const ClientStateGuard&) = delete;
  ClientStateGuard& operator=(const ClientStateGuard&) = delete;

 private:
  std::wstring firstMade_;  // the topmost key that had to be made, if any
  std::vector<std::pair<SavedValue, DWORD>> saved_;
};

// A value of the real ClientState key: "<none>", a number, or a text.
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

// The work directory a recorded command names as the folder of its program: `"<work dir>setup.exe" ...`.
std::wstring WorkDirOfCommand(const std::wstring& command, const std::wstring& folder) {
  const std::wstring workDir = command.substr(1, folder.size() + 13);
  const bool named = command.rfind(L"\"" + folder, 0) == 0 &&
                     std::regex_match(workDir.substr(folder.size()), std::wregex(L"QZ_[0-9A-F]{5}\\.tmp\\\\"));
  EXPECT_TRUE(named) << testing::PrintToString(command);
  return named ? workDir : folder + L"QZ_?????.tmp\\";
}

class InstallRunTest : public testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValue);  // result not needed: often absent
    ASSERT_TRUE(CopyFileW((BinaryDirectory() + L"bootstrapper-nosym.exe").c_str(), product.c_str(), TRUE))
        << GetLastError();
    SetClientStateText(L"ap", L"stable");
    ClearReport();  // the guard puts back whatever was there
  }

  // Adds payloads (type, name, file of payload-data) to the copy of the product.
  void AddPayloads(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> typesAndNames,
                   std::initializer_list<const wchar_t*> files) {
    HANDLE update = BeginUpdateResourceW(product.c_str(), FALSE);
    ASSERT_NE(nullptr, update) << GetLastError();
    auto file = files.begin();
    for (const auto& [type, name] : typesAndNames) {
      std::vector<char> bytes = ReadWholeFile(BinaryDirectory() + L"payload-data\\" + *file++);
      ASSERT_FALSE(bytes.empty());
      EXPECT_TRUE(UpdateResourceW(update, type, name, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), bytes.data(),
                                  static_cast<DWORD>(bytes.size())))
          << GetLastError();
    }
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();
  }
  void AddShippedPayloads() {
    AddPayloads({{L"B7", L"BROWSER.PACKED.7Z"}, {L"BL", L"SETUP.EX_"}}, {L"archive.bin", L"standin.cab"});
  }

  DWORD Run() {
    const ExactRun run = RunExact(product, L"\"" + product + L"\"" + kTrailing);
    EXPECT_TRUE(run.started) << run.startError;
    return run.exitCode;
  }

  std::wstring StandInSize() { return FileSizeText(BinaryDirectory() + L"setup_standin.exe"); }

  UserValueGuard cleanupValue{kUninstallKey, kCleanupValue};
  ClientStateGuard clientState;
  ScopedEnvironment machineVariable{L"NalvexUpdateIsMachine", nullptr};
  ScopedEnvironment setupExit{L"STANDIN_EXIT", nullptr};
  ScopedEnvironment patchExit{L"STANDIN_PATCH_EXIT", nullptr};
  ScratchDirectory folder;
  const std::wstring product = folder / L"bootstrapper.exe";
  StandInSetup record;  // its own copy is the installed setup program of the patch route
};

TEST_F(InstallRunTest, ShippedImageInstallsWithTheCabinetsSetupProgramAndCleansUp) {
  AddShippedPayloads();
  EXPECT_EQ(0u, Run());

  const std::vector<StandInRun> runs = record.Runs();
  ASSERT_EQ(1u, runs.size());
  const std::wstring workDir = WorkDirOfCommand(runs[0].at(L"command"), folder.path());
  EXPECT_EQ(L"\"" + workDir + L"setup.exe\" --install-archive=\"" + workDir + L"BROWSER.PACKED.7Z\"" + kTrailing,
            runs[0].at(L"command"));
  EXPECT_EQ(L"70001", runs[0].at(L"file install-archive"));
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
  EXPECT_EQ(std::to_wstring(0x30000), ClientStateValue(L"InstallerExtraCode1"));
  EXPECT_EQ(L"<none>", ClientStateValue(L"InstallerResult"));
  EXPECT_FALSE(PathExists(workDir + L"BROWSER.PACKED.7Z"));
  EXPECT_FALSE(PathExists(workDir + L"setup.exe"));
  EXPECT_FALSE(PathExists(workDir));
}

TEST_F(InstallRunTest, RemovalSwitchedOffKeepsTheFilesAndStillReportsSuccess) {
  AddShippedPayloads();
  WriteUserValue(kUninstallKey, kCleanupValue, REG_SZ, L"0", 4);
  EXPECT_EQ(0u, Run());

  const std::vector<StandInRun> runs = record.Runs();
  ASSERT_EQ(1u, runs.size());
  const std::wstring workDir = WorkDirOfCommand(runs[0].at(L"command"), folder.path());
  EXPECT_EQ(L"70001", FileSizeText(workDir + L"BROWSER.PACKED.7Z"));
  EXPECT_EQ(StandInSize(), FileSizeText(workDir + L"setup.exe"));
  EXPECT_FALSE(PathExists(workDir + L"SETUP.EX_")) << "the cabinet goes once expanded";
  // The cabinet's deletion took one attempt: no retries to report.
  EXPECT_EQ(std::to_wstring(0x30000), ClientStateValue(L"InstallerExtraCode1"));
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
}

TEST_F(InstallRunTest, SetupExitCodeIsPassedOnWholeAndReported) {
  AddShippedPayloads();
  for (const wchar_t* code : {L"3", L"0xC0000005"}) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(code)));
    ClearReport();
    record.ClearRuns();
    ScopedEnvironment exitCode(L"STANDIN_EXIT", code);
    const DWORD expected = wcstoul(code, nullptr, 0);

    EXPECT_EQ(expected, Run());

    const std::vector<StandInRun> runs = record.Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_FALSE(PathExists(WorkDirOfCommand(runs[0].at(L"command"), folder.path()))) << "removed";
    EXPECT_EQ(L"1", ClientStateValue(L"InstallerResult"));
    EXPECT_EQ(std::to_wstring(expected), ClientStateValue(L"InstallerError"));
    EXPECT_EQ(L"0", ClientStateValue(L"InstallerExtraCode1"));
  }
}

TEST_F(InstallRunTest, PatchRouteRunsTheInstalledSetupProgramThenTheNewOne) {
  AddPayloads({{L"B7", L"SETUP.PATCH"}, {L"BL", L"BROWSER.7Z"}}, {L"setup.bin", L"archive.bin"});
  SetClientStateText(L"UninstallString", L"\"" + record.program() + L"\"");
  EXPECT_EQ(0u, Run());

  const std::vector<StandInRun> runs = record.Runs();
  ASSERT_EQ(2u, runs.size());
  const std::wstring workDir = WorkDirOfCommand(runs[1].at(L"command"), folder.path());
  EXPECT_EQ(L"\"" + record.program() + L"\" --update-setup-exe=\"" + workDir + L"SETUP.PATCH\" --new-setup-exe=\"" +
                workDir + L"setup.exe\"" + kTrailing,
            runs[0].at(L"command"));
  EXPECT_EQ(L"100003", runs[0].at(L"file update-setup-exe"));
  EXPECT_EQ(L"written", runs[0].at(L"new-setup"));
  EXPECT_EQ(L"\"" + workDir + L"setup.exe\" --uncompressed-archive=\"" + workDir + L"BROWSER.7Z\"" + kTrailing,
            runs[1].at(L"command"));
  EXPECT_EQ(L"70001", runs[1].at(L"file uncompressed-archive"));
  EXPECT_FALSE(PathExists(workDir));
  EXPECT_EQ(L"stable-full", ClientStateValue(L"ap"));
  EXPECT_EQ(std::to_wstring(0x30000), ClientStateValue(L"InstallerExtraCode1"));
  EXPECT_EQ(L"<none>", ClientStateValue(L"InstallerResult"));
}

}  // namespace
