#include "registry/updater_key.h"

#include <gtest/gtest.h>

#include <string>

#include "client_state.h"
#include "config/launch_config.h"
#include "machine_root.h"
#include "scratch.h"

namespace {

// Fills the read buffer beforehand, so that a write past its capacity can be seen.
constexpr size_t kJunk = 0x7777;

class UpdaterKeyTest : public testing::Test {
 protected:
  void SetUp() override { CreateClientStateKey(HKEY_CURRENT_USER, kStableAppGuid); }
  // Closes whatever a test left open, also after a failed ASSERT, and before the scratch roots are
  // destroyed.
  void TearDown() override { CloseUpdaterKey(key_); }

  ScratchMachineRoot machineRoot_;
  ScratchUserRoot userRoot_;
  UpdaterKey key_;
};

TEST_F(UpdaterKeyTest, OpensTheApplicationsKeyUnderTheChosenRootInThe32BitView) {
  struct {
    HKEY root;
    const wchar_t* appGuid;
  } const keys[] = {{HKEY_CURRENT_USER, kStableAppGuid},
                    {HKEY_CURRENT_USER, kBetaAppGuid},
                    {HKEY_LOCAL_MACHINE, kStableAppGuid},
                    {HKEY_LOCAL_MACHINE, kBetaAppGuid}};
  for (size_t i = 0; i < 4; ++i) {
    CreateClientStateKey(keys[i].root, keys[i].appGuid);
    StoreValue(keys[i].root, keys[i].appGuid, L"which", TextValue(std::to_wstring(i)));
  }
  struct {
    bool systemLevel;
    const wchar_t* appGuid;
    REGSAM access;
    size_t opened;  // index into keys
  } const cases[] = {
      {false, kStableAppGuid, KEY_QUERY_VALUE, 0},
      {false, kBetaAppGuid, KEY_QUERY_VALUE | KEY_SET_VALUE, 1},
      {true, kStableAppGuid, KEY_QUERY_VALUE | KEY_SET_VALUE, 2},
      {true, kBetaAppGuid, KEY_QUERY_VALUE, 3},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << (cases[i].systemLevel ? "machine" : "user") << " root, "
                                    << testing::PrintToString(std::wstring(cases[i].appGuid)) << ", access 0x"
                                    << std::hex << cases[i].access);
    RegistryCallLog log;
    ASSERT_EQ(0u, OpenUpdaterKey(key_, cases[i].systemLevel, cases[i].appGuid, cases[i].access));
    // Wine does not redirect the 32-bit view inside a private root, so the view is seen in the call.
    ASSERT_EQ(1u, log.calls().size());
    EXPECT_EQ(keys[cases[i].opened].root, log.calls()[0].key);
    EXPECT_EQ(ClientStatePath(cases[i].appGuid), log.calls()[0].subKey);
    EXPECT_EQ(cases[i].access | KEY_WOW64_32KEY, log.calls()[0].access);

    wchar_t which[8];
    EXPECT_EQ(0u, ReadStringValue(key_, L"which", which, 8));
    EXPECT_EQ(std::to_wstring(cases[i].opened), which);
    CloseUpdaterKey(key_);
  }
}

TEST_F(UpdaterKeyTest, KeyPathMustFitAPathBuffer) {
  // 35 characters of prefix and 224 of GUID make 259, the longest path with room for its terminator.
  const std::wstring longest(224, L'g');
  CreateClientStateKey(HKEY_CURRENT_USER, longest);
  StoreValue(HKEY_CURRENT_USER, longest, L"ap", TextValue(L"longest"));
  {
    RegistryCallLog log;
    ASSERT_EQ(0u, OpenUpdaterKey(key_, false, longest.c_str(), KEY_QUERY_VALUE));
    ASSERT_EQ(1u, log.calls().size());
    EXPECT_EQ(259u, log.calls()[0].subKey.size());
  }

  // Kept to show that a refused path leaves the handle as it was.
  const HKEY held = key_.handle;
  const std::wstring tooLong(225, L'g');
  {
    RegistryCallLog log;
    // 35 + 225 makes 260 characters, which leaves no room for the terminator; 111 is
    // ERROR_BUFFER_OVERFLOW. The length has to be checked before the held key is let go.
    EXPECT_EQ(111u, OpenUpdaterKey(key_, false, tooLong.c_str(), KEY_QUERY_VALUE));
    EXPECT_TRUE(log.calls().empty()) << "no registry call, and the held key is not closed";
  }
  EXPECT_EQ(held, key_.handle);
  wchar_t ap[8];
  // Reading through the handle shows that it still works, not merely that its value is the same.
  EXPECT_EQ(0u, ReadStringValue(key_, L"ap", ap, 8));
  EXPECT_STREQ(L"longest", ap);
}

TEST_F(UpdaterKeyTest, HeldKeyIsClosedOnReopeningAndClosingTwiceIsHarmless) {
  ASSERT_EQ(0u, OpenUpdaterKey(key_, false, kStableAppGuid, KEY_QUERY_VALUE));
  // Needed for the comparison below, as the reopening clears key_.handle.
  const HKEY first = key_.handle;
  {
    RegistryCallLog log;
    // 2 is ERROR_FILE_NOT_FOUND. The log takes in this failed open too, which is why the loop
    // below looks at closes only.
    EXPECT_EQ(2u, OpenUpdaterKey(key_, false, kBetaAppGuid, KEY_QUERY_VALUE)) << "no key for the beta GUID";
    // The held key is given back, not leaked, whatever the new open makes of it.
    ASSERT_EQ(1u, log.Count(false));
    for (const RegistryCall& call : log.calls()) {
      if (!call.open) {
        EXPECT_EQ(first, call.key);
      }
    }
  }
  EXPECT_EQ(nullptr, key_.handle) << "a failed open leaves none";

  ASSERT_EQ(0u, OpenUpdaterKey(key_, false, kStableAppGuid, KEY_QUERY_VALUE));
  // Started after the open, so the one call it may see is the first close. The second close and
  // the one of a key never opened must not reach the registry.
  RegistryCallLog log;
  CloseUpdaterKey(key_);
  EXPECT_EQ(nullptr, key_.handle);
  CloseUpdaterKey(key_);
  UpdaterKey never;
  CloseUpdaterKey(never);
  EXPECT_EQ(1u, log.calls().size()) << "only the open key is closed";
}

TEST_F(UpdaterKeyTest, ReadsTextsWithOrWithoutTerminatorThatFitTheBuffer) {
  // Counted in characters, the terminator included: three characters are the longest text that can
  // be returned.
  constexpr size_t kCapacity = 4;
  // 234 is ERROR_MORE_DATA and 50 ERROR_NOT_SUPPORTED. L"abc" without terminator takes 6 of the 8
  // bytes, so one can be added; L"abcd" without terminator takes all 8 and is refused rather than
  // returned unterminated. The texts of the refused types would fit, so only their type can be the
  // reason.
  struct {
    RawValue stored;
    uint32_t result;
    const wchar_t* text;  // when the result is 0
    const char* shows;
  } const cases[] = {
      {TextValue(L"abc"), 0, L"abc", "terminated text exactly filling the buffer"},
      {TextValue(L"abc", false), 0, L"abc", "unterminated text one short of the buffer gets a terminator"},
      {TextValue(L"abcd", false), 234, nullptr, "unterminated text exactly filling the buffer"},
      {TextValue(L"abcd"), 234, nullptr, "text larger than the buffer"},
      {TextBytes(L"", 0), 0, L"", "0 bytes"},
      {TextBytes(L"a", 1), 0, L"", "1 byte"},
      {TextBytes(L"ab", 3), 0, L"a", "an odd byte is half a character, dropped"},
      {TextValue(L"ab", true, REG_EXPAND_SZ), 50, nullptr, "REG_EXPAND_SZ is refused"},
      {TextValue(L"ab", true, REG_BINARY), 50, nullptr, "so is any other type"},
      {MissingValue(), 2, nullptr, "missing value"},
  };
  ASSERT_EQ(0u, OpenUpdaterKey(key_, false, kStableAppGuid, KEY_QUERY_VALUE));
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    StoreValue(HKEY_CURRENT_USER, kStableAppGuid, L"text", cases[i].stored);
    // One character more than the reader is told about; it must still hold kJunk after the call.
    wchar_t buffer[kCapacity + 1];
    for (wchar_t& c : buffer) c = static_cast<wchar_t>(kJunk);
    EXPECT_EQ(cases[i].result, ReadStringValue(key_, L"text", buffer, kCapacity));
    if (cases[i].result == 0) {
      // The comparison reads up to the first NUL, so a missing terminator would bring junk into
      // it. After a failure the contents are left open.
      EXPECT_EQ(std::wstring(cases[i].text), buffer);
    }
    EXPECT_EQ(static_cast<wchar_t>(kJunk), buffer[kCapacity]) << "nothing past the capacity is written";
  }
}

TEST_F(UpdaterKeyTest, ReadsOnlyFourByteNumbers) {
  const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The REG_BINARY row has the same four bytes as the first row, 05 00 00 C0, so only the type
  // sets them apart. Two bytes give 232, ERROR_NO_DATA. Eight bytes give 234 and not 50, although
  // their type is wrong as well: the size decides first.
  struct {
    RawValue stored;
    uint32_t result;
    const char* shows;
  } const cases[] = {
      {NumberValue(0xC0000005), 0, "a REG_DWORD"},
      {RawValue{true, REG_BINARY, {5, 0, 0, 0xC0}}, 50, "four bytes of REG_BINARY"},
      {RawValue{true, REG_DWORD_BIG_ENDIAN, {0xC0, 0, 0, 5}}, 50, "REG_DWORD_BIG_ENDIAN"},
      {RawValue{true, REG_DWORD, {5, 0}}, 232, "a REG_DWORD of two bytes"},
      {RawValue{true, REG_QWORD, std::vector<BYTE>(eight, eight + 8)}, 234, "larger than a number"},
      {MissingValue(), 2, "missing value"},
  };
  ASSERT_EQ(0u, OpenUpdaterKey(key_, false, kStableAppGuid, KEY_QUERY_VALUE));
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].shows);
    StoreValue(HKEY_CURRENT_USER, kStableAppGuid, L"number", cases[i].stored);
    // Differs from the stored number, so a read that returns 0 without setting it fails.
    uint32_t number = 0;
    EXPECT_EQ(cases[i].result, ReadDwordValue(key_, L"number", number));
    if (cases[i].result == 0) {
      EXPECT_EQ(0xC0000005u, number);
    }
  }
}

TEST_F(UpdaterKeyTest, WritesTextsWithTheirTerminatorAndFourByteNumbers) {
  // Both rights are needed, as reopening with the query right alone makes the writes below fail.
  ASSERT_EQ(0u, OpenUpdaterKey(key_, false, kStableAppGuid, KEY_QUERY_VALUE | KEY_SET_VALUE));
  EXPECT_EQ(0u, WriteStringValue(key_, L"empty", L""));
  EXPECT_EQ(0u, WriteStringValue(key_, L"text", L"abc"));
  EXPECT_EQ(0u, WriteDwordValue(key_, L"number", 0xFFFFFFFF));
  EXPECT_EQ(TextValue(L""), LoadValue(HKEY_CURRENT_USER, kStableAppGuid, L"empty")) << "2 bytes, the terminator";
  EXPECT_EQ(TextValue(L"abc"), LoadValue(HKEY_CURRENT_USER, kStableAppGuid, L"text"));
  EXPECT_EQ(NumberValue(0xFFFFFFFF), LoadValue(HKEY_CURRENT_USER, kStableAppGuid, L"number"));

  // The registry's own errors come back unchanged.
  ASSERT_EQ(0u, OpenUpdaterKey(key_, false, kStableAppGuid, KEY_QUERY_VALUE));
  // The handle now lacks KEY_SET_VALUE, so the registry refuses the write.
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), WriteDwordValue(key_, L"number", 1));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), WriteStringValue(key_, L"text", L"x"));
  // The refused write of 1 has left the earlier number in place.
  EXPECT_EQ(NumberValue(0xFFFFFFFF), LoadValue(HKEY_CURRENT_USER, kStableAppGuid, L"number"));
}

}  // namespace
