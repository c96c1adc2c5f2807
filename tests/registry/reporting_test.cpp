#include "registry/reporting.h"

#include <gtest/gtest.h>

#include <string>

#include "client_state.h"
#include "config/launch_config.h"
#include "machine_root.h"
#include "scratch.h"

namespace {

constexpr wchar_t kAp[] = L"ap";
constexpr wchar_t kResult[] = L"InstallerResult";
// The next two take the exitCode and the detail of a RunOutcome; a success replaces only the extra
// code.
constexpr wchar_t kError[] = L"InstallerError";
constexpr wchar_t kExtraCode[] = L"InstallerExtraCode1";

class ReportingTest : public testing::Test {
 protected:
  // Runs after the members are constructed, so the key is created with both scratch roots in
  // place.
  void SetUp() override { CreateClientStateKey(HKEY_CURRENT_USER, kStableAppGuid); }

  RawValue Load(const wchar_t* name) { return LoadValue(HKEY_CURRENT_USER, kStableAppGuid, name); }
  void Store(const wchar_t* name, const RawValue& value) { StoreValue(HKEY_CURRENT_USER, kStableAppGuid, name, value); }

  ScratchMachineRoot machineRoot_;
  ScratchUserRoot userRoot_;
  LaunchConfig config_;  // user root, stable GUID
};

// The limit is a buffer of 128 characters with the terminator: 122 + 5 for the suffix makes 127
// and fits, 123 + 5 makes 128 and leaves no room. A value that is too long, of another type or
// already suffixed must come back with the same bytes.
TEST_F(ReportingTest, FullSuffixIsAddedOnceWhereItFits) {
  const std::wstring chars122(122, L'a');
  struct {
    RawValue before;
    RawValue after;
    const char* shows;
  } const cases[] = {
      {MissingValue(), TextValue(L"-full"), "a missing value is created"},
      {TextValue(L""), TextValue(L"-full"), "empty"},
      {TextBytes(L"", 0), TextValue(L"-full"), "empty, stored as 0 bytes"},
      {TextValue(L"x64-stable"), TextValue(L"x64-stable-full"), "a channel"},
      {TextValue(L"x64-stable", false), TextValue(L"x64-stable-full"), "stored without terminator"},
      // Unterminated, so a second write would show as a terminator gained.
      {TextValue(L"x64-stable-FULL", false), TextValue(L"x64-stable-FULL", false), "suffix in another case"},
      {TextValue(L"-full"), TextValue(L"-full"), "the suffix alone"},
      {TextValue(L"fullfull"), TextValue(L"fullfull-full"), "no dash: not the suffix"},
      {TextValue(chars122), TextValue(chars122 + L"-full"), "122 characters become 127"},
      {TextValue(std::wstring(123, L'a')), TextValue(std::wstring(123, L'a')), "123: no room"},
      {TextValue(std::wstring(127, L'a')), TextValue(std::wstring(127, L'a')), "127: fills the buffer"},
      {TextValue(std::wstring(128, L'a')), TextValue(std::wstring(128, L'a')), "128: too long to read"},
      {TextValue(std::wstring(128, L'a'), false), TextValue(std::wstring(128, L'a'), false),
       "128 without terminator: fills the buffer with no room for one"},
      {TextValue(L"x64", true, REG_EXPAND_SZ), TextValue(L"x64", true, REG_EXPAND_SZ), "REG_EXPAND_SZ"},
      {NumberValue(7), NumberValue(7), "a number"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    Store(kAp, cases[i].before);
    {
      // The log lives just for this block, since the opens and closes of Store and Load would be
      // counted as well.
      RegistryCallLog log;
      MarkFullInstaller(config_);
      EXPECT_EQ(1u, log.Count(true));
      EXPECT_EQ(1u, log.Count(false)) << "the key is closed on every path";
    }
    EXPECT_EQ(cases[i].after, Load(kAp));
  }
}

TEST_F(ReportingTest, FailureIsRecordedUnlessAResultIsStoredAlready) {
  // Neither number appears in an outcome below, so a leftover cannot pass for a fresh write.
  const RawValue staleError = NumberValue(99);
  const RawValue staleExtra = NumberValue(98);
  // Only a four-byte REG_DWORD other than 0 counts as a result stored already. A missing value, a
  // 0, a text or a REG_DWORD of two bytes does not hold the report back, and is replaced.
  struct {
    RawValue result;
    RunOutcome outcome;
    bool written;
    const char* shows;
  } const cases[] = {
      {MissingValue(), MakeOutcome(7), true, "setup program ended with 7"},
      {NumberValue(0), MakeOutcome(122, 0xFFFFFFFF), true, "setup program not found; result 0"},
      {NumberValue(0), MakeOutcome(0xC0000005, 5), true, "all 32 bits of the exit code"},
      {TextValue(L"1"), MakeOutcome(7, 2), true, "a result that is not a REG_DWORD"},
      {RawValue{true, REG_DWORD, {1, 0}}, MakeOutcome(7, 2), true, "a result of two bytes"},
      {NumberValue(1), MakeOutcome(7, 2), false, "a result stored already"},
      {NumberValue(0x80000000), MakeOutcome(7, 2), false, "any non-zero result"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    Store(kResult, cases[i].result);
    Store(kError, staleError);
    Store(kExtraCode, staleExtra);
    {
      RegistryCallLog log;
      ReportFailure(config_, cases[i].outcome);
      EXPECT_EQ(1u, log.Count(true));
      EXPECT_EQ(1u, log.Count(false));
    }
    // The three values go together: either all are replaced, the result by 1, or all keep what was
    // stored before the call.
    if (cases[i].written) {
      EXPECT_EQ(NumberValue(1), Load(kResult));
      EXPECT_EQ(NumberValue(cases[i].outcome.exitCode), Load(kError));
      EXPECT_EQ(NumberValue(cases[i].outcome.detail), Load(kExtraCode));
    } else {
      EXPECT_EQ(cases[i].result, Load(kResult));
      EXPECT_EQ(staleError, Load(kError));
      EXPECT_EQ(staleExtra, Load(kExtraCode));
    }
  }
}

TEST_F(ReportingTest, ExitCodeZeroIsNoFailureToReport) {
  RegistryCallLog log;
  // The detail of 5 is there to show that it does not matter when the exit code is 0.
  ReportFailure(config_, MakeOutcome(0, 5));
  EXPECT_TRUE(log.calls().empty()) << "the key is not even opened";
  log.Clear();
  EXPECT_EQ(MissingValue(), Load(kResult));
  EXPECT_EQ(MissingValue(), Load(kError));
  EXPECT_EQ(MissingValue(), Load(kExtraCode));
}

TEST_F(ReportingTest, SuccessRecordsTheRetriesOfTheDeletions) {
  // The low half holds the retries, which are the attempts after the first: 100 attempts give 99,
  // or 0x63. 0 and negative counts are taken as no retries. 0x10002 attempts make 0x10001 retries,
  // yet 0x30001 is expected: the upper half stays 3, where a plain addition would carry into it
  // and give 0x40001.
  struct {
    int32_t maxDeleteAttempts;
    uint32_t extraCode;
  } const cases[] = {
      {0, 0x30000}, {1, 0x30000}, {2, 0x30001}, {100, 0x30063}, {-5, 0x30000}, {0x10002, 0x30001},
  };
  // A success must not touch these two, even though they hold what looks like an earlier failure.
  // They are stored once, so every row also checks the rows before it.
  Store(kResult, NumberValue(5));
  Store(kError, NumberValue(6));
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].maxDeleteAttempts << " attempts");
    {
      RegistryCallLog log;
      ReportSuccess(config_, cases[i].maxDeleteAttempts);
      EXPECT_EQ(1u, log.Count(true));
      EXPECT_EQ(1u, log.Count(false));
    }
    EXPECT_EQ(NumberValue(cases[i].extraCode), Load(kExtraCode));
    EXPECT_EQ(NumberValue(5), Load(kResult)) << "left alone";
    EXPECT_EQ(NumberValue(6), Load(kError)) << "left alone";
  }
}

TEST_F(ReportingTest, ReportsGoToTheKeyTheConfigurationSelects) {
  struct {
    HKEY root;
    const wchar_t* appGuid;
  } const keys[] = {{HKEY_CURRENT_USER, kStableAppGuid},
                    {HKEY_CURRENT_USER, kBetaAppGuid},
                    {HKEY_LOCAL_MACHINE, kStableAppGuid},
                    {HKEY_LOCAL_MACHINE, kBetaAppGuid}};
  for (const auto& key : keys) CreateClientStateKey(key.root, key.appGuid);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << (keys[i].root == HKEY_LOCAL_MACHINE ? "machine" : "user")
                                    << " root, " << testing::PrintToString(std::wstring(keys[i].appGuid)));
    LaunchConfig config;
    config.systemLevel = keys[i].root == HKEY_LOCAL_MACHINE;
    config.appGuid = keys[i].appGuid;
    {
      RegistryCallLog log;
      MarkFullInstaller(config);
      ReportFailure(config, MakeOutcome(7, 3));
      ReportSuccess(config, 3);
      ASSERT_EQ(6u, log.calls().size());
      for (const RegistryCall& call : log.calls()) {
        if (!call.open) continue;
        EXPECT_EQ(keys[i].root, call.key);
        EXPECT_EQ(ClientStatePath(keys[i].appGuid), call.subKey);
        EXPECT_EQ(static_cast<REGSAM>(KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY), call.access);
      }
    }
    for (size_t k = 0; k < 4; ++k) {
      const bool chosen = k == i;
      const HKEY root = keys[k].root;
      EXPECT_EQ(chosen ? TextValue(L"-full") : MissingValue(), LoadValue(root, keys[k].appGuid, kAp)) << k;
      EXPECT_EQ(chosen ? NumberValue(7) : MissingValue(), LoadValue(root, keys[k].appGuid, kError)) << k;
      EXPECT_EQ(chosen ? NumberValue(0x30002) : MissingValue(), LoadValue(root, keys[k].appGuid, kExtraCode)) << k;
      // Each row starts from empty keys.
      StoreValue(root, keys[k].appGuid, kAp, MissingValue());
      StoreValue(root, keys[k].appGuid, kResult, MissingValue());
      StoreValue(root, keys[k].appGuid, kError, MissingValue());
      StoreValue(root, keys[k].appGuid, kExtraCode, MissingValue());
    }
  }
}

// A report opens the key but never creates it. Checking that the key is still absent covers all
// the values at once, under either root.
TEST_F(ReportingTest, WithoutTheApplicationsKeyNothingIsWritten) {
  LaunchConfig beta;
  beta.appGuid = kBetaAppGuid;  // the fixture made only the stable GUID's key
  for (bool systemLevel : {false, true}) {
    SCOPED_TRACE(testing::Message() << "system level " << systemLevel);
    beta.systemLevel = systemLevel;
    MarkFullInstaller(beta);
    ReportFailure(beta, MakeOutcome(7, 3));
    ReportSuccess(beta, 3);
    EXPECT_FALSE(ClientStateKeyExists(systemLevel ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kBetaAppGuid));
  }
  EXPECT_EQ(MissingValue(), Load(kAp)) << "nor in another application's key";
}

}  // namespace
