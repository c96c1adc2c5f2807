// Seeded random input through the parsers that take what the user, the registry or the image hands in:
// the command line, the ClientState values and the cabinet check. Every run of the suite draws the same
// cases (fuzz_loop.h), so a failure names a case that comes back; the counts show what the cases reached.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <optional>
#include <string>

#include "../registry/client_state.h"
#include "../unpack/cabinet_bytes.h"
#include "config/launch_config.h"
#include "fuzz_loop.h"
#include "launch/setup_invocation.h"
#include "process.h"
#include "registry/reporting.h"
#include "registry/updater_key.h"
#include "scratch.h"
#include "text/bounded_text.h"
#include "unpack/cabinet_check.h"

namespace {

// --- command lines ---

const wchar_t* const kSwitches[] = {L"--system-level", L"--cleanup", L"--tessik-frame", L"--nalvex-beta"};

bool EqualsAsciiNoCase(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    wchar_t x = *a, y = *b;
    if (x >= L'A' && x <= L'Z') x += L'a' - L'A';
    if (y >= L'A' && y <= L'Z') y += L'a' - L'A';
    if (x != y) return false;
    if (x == L'\0') return true;
  }
}

std::wstring RandomCase(Random& random, const wchar_t* text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'a' && c <= L'z' && OneIn(random, 2)) c -= L'a' - L'A';
  }
  return out;
}

// Blanks, quotes and backslashes steer the splitting; the rest is argument text, some of it beyond ASCII.
// Characters that lstrcmpiW passes over (a soft hyphen, a zero-width space) are left out: with them in a
// switch it still matches, as it does on Windows, and the plain comparison here would call that wrong.
wchar_t RandomChar(Random& random) {
  static const wchar_t kSpecial[] = L" \t\"\\-=/:.\u00e9\u00df\u0416\u4e2d\u00a0\x01\x7f\u0131\u212a";
  if (OneIn(random, 2)) return kSpecial[Below(random, sizeof(kSpecial) / sizeof(wchar_t) - 1)];
  return static_cast<wchar_t>(L'!' + Below(random, 94));
}

std::wstring RandomCommandLine(Random& random) {
  const size_t shape = Below(random, 10);
  if (shape == 0) return L"";
  std::wstring line;
  if (OneIn(random, 2)) {
    line = L"\"C:\\Program Files\\setup dir\\installer.exe\"";
  } else if (OneIn(random, 3)) {
    line = L"\"unclosed name";
  } else {
    line = L"installer.exe";
  }
  // One case in ten is long, up to 40,000 characters, so it overflows every buffer it is copied into.
  const size_t target = shape == 1 ? Below(random, 40001) : Below(random, 200);
  while (line.size() < target) {
    const size_t piece = Below(random, 6);
    if (piece == 0) {
      line += RandomCase(random, kSwitches[Below(random, 4)]);
    } else if (piece == 1) {
      // A switch that is only nearly whole: quoted, cut short, or with something stuck to it.
      std::wstring nearly = RandomCase(random, kSwitches[Below(random, 4)]);
      switch (Below(random, 4)) {
        case 0:
          nearly = L"\"" + nearly + L"\"";
          break;
        case 1:
          nearly.pop_back();
          break;
        case 2:
          nearly += RandomChar(random);
          break;
        default:
          nearly.insert(Below(random, nearly.size()), 1, RandomChar(random));
          break;
      }
      line += nearly;
    } else if (piece == 2) {
      line += OneIn(random, 2) ? L" " : L"\t";
    } else {
      for (size_t n = Below(random, 12); n > 0; --n) line += RandomChar(random);
    }
    if (!OneIn(random, 4)) line += L' ';
  }
  if (line.size() > 40000) line.resize(40000);
  return line;
}

// What follows the program's own name: after an unquoted name, from the first blank on; after a quoted
// one, from the character after its closing quote, with a blank put in front when there is none. Nothing
// when the line ends there or the quote is never closed.
struct TrailingArguments {
  std::wstring text;
  bool blankAdded = false;
};

TrailingArguments ExpectedTrailingArguments(const std::wstring& line) {
  size_t rest = 0;
  if (!line.empty() && line[0] == L'"') {
    const size_t closing = line.find(L'"', 1);
    if (closing == std::wstring::npos) return {};
    rest = closing + 1;
  } else {
    rest = line.find_first_of(L" \t");
    if (rest == std::wstring::npos) return {};
  }
  if (rest == line.size()) return {};
  const std::wstring tail = line.substr(rest);
  if (tail[0] == L' ' || tail[0] == L'\t') return {tail, false};
  return {L" " + tail, true};
}

TEST(FuzzTest, CommandLinesParseAndAppendWithinBounds) {
  SetEnvironmentVariableW(L"NalvexUpdateIsMachine", nullptr);
  FuzzLoop loop("command lines", 0, 3000);
  int unsupported = 0, supported = 0, appended = 0, untouched = 0, longLines = 0;
  const auto report = [&] {
    std::printf(
        "command lines: %lld cases (%d over 1000 characters): %d unsupported mode, %d not; "
        "trailing arguments appended %d, none or dropped %d\n",
        loop.finished(), longLines, unsupported, supported, appended, untouched);
  };
  while (loop.More(report)) {
    Random random = loop.CaseRandom();
    const std::wstring line = RandomCommandLine(random);
    if (line.size() > 1000) ++longLines;
    SCOPED_TRACE(testing::Message() << loop.Where() << ", " << line.size() << " characters");

    int count = 0;
    wchar_t** expected = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(nullptr, expected);
    bool wantUnsupported = false, wantSystem = false;
    for (int a = 1; a < count; ++a) {
      if (EqualsAsciiNoCase(expected[a], L"--cleanup") || EqualsAsciiNoCase(expected[a], L"--tessik-frame")) {
        wantUnsupported = true;
      }
      if (EqualsAsciiNoCase(expected[a], L"--system-level")) wantSystem = true;
    }
    LocalFree(expected);

    LaunchConfig config;
    ASSERT_TRUE(ParseCommandLine(config, line.c_str()));
    EXPECT_EQ(count, config.argumentCount);
    EXPECT_EQ(wantUnsupported, config.unsupportedMode) << testing::PrintToString(line.substr(0, 300));
    EXPECT_EQ(wantSystem, config.systemLevel) << testing::PrintToString(line.substr(0, 300));
    (config.unsupportedMode ? unsupported : supported)++;
    ResetLaunchConfig(config);
    EXPECT_EQ(nullptr, config.arguments);

    // Whatever the command already holds, up to a full buffer.
    CommandBuffer command;
    const size_t prefixLength =
        OneIn(random, 3) ? kCommandCapacity - 1 - Below(random, 20) : Below(random, kCommandCapacity);
    const std::wstring prefix(prefixLength, L'p');
    ASSERT_TRUE(BoundedCopy(command, prefix.c_str()));
    AppendTrailingArguments(command, line.c_str());
    ASSERT_EQ(L'\0', command.chars[command.capacity]);
    const size_t length = BoundedLength(command);
    ASSERT_LT(length, command.capacity);
    const std::wstring result(command.chars, length);
    ASSERT_EQ(prefix, result.substr(0, prefixLength));
    const std::wstring added = result.substr(prefixLength);
    const TrailingArguments wanted = ExpectedTrailingArguments(line);
    if (prefixLength + wanted.text.size() < command.capacity) {
      EXPECT_EQ(wanted.text, added) << testing::PrintToString(line.substr(0, 300));
    } else {
      // Arguments that do not fit are dropped whole; the blank put in front of them may stay, and adds none.
      EXPECT_TRUE(added.empty() || (added == L" " && wanted.blankAdded))
          << testing::PrintToString(added.substr(0, 300));
    }
    (added.size() > 1 ? appended : untouched)++;
  }
  report();
}

// --- ClientState values ---

constexpr wchar_t kAp[] = L"ap";
constexpr wchar_t kResult[] = L"InstallerResult";
constexpr wchar_t kError[] = L"InstallerError";

const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_QWORD, REG_MULTI_SZ};

RawValue RandomValue(Random& random) {
  if (OneIn(random, 8)) return MissingValue();
  // Half of them of the types the product reads, so the reads get past the type check.
  const DWORD type = OneIn(random, 2) ? kTypes[Below(random, 6)] : OneIn(random, 2) ? REG_SZ : REG_DWORD;
  RawValue value{true, type, {}};
  // Sizes cluster around the 128-character buffer's edge, 256 bytes, and the four of a number.
  size_t size = Below(random, 301);
  if (OneIn(random, 3)) size = 250 + Below(random, 12);
  if (OneIn(random, 3)) size = Below(random, 9);
  value.bytes.resize(size);
  const bool text = OneIn(random, 2);
  for (size_t b = 0; b < size; ++b) {
    if (text) {
      value.bytes[b] = b % 2 == 0 ? static_cast<BYTE>('a' + Below(random, 26)) : 0;
      if (OneIn(random, 60)) value.bytes[b] = 0;  // NULs inside the text
    } else {
      value.bytes[b] = static_cast<BYTE>(Below(random, 256));
    }
  }
  // With a terminator as the last character, or none.
  if (text && size >= 2 && OneIn(random, 2)) value.bytes[size - 1] = value.bytes[size - 2] = 0;
  return value;
}

bool IsDocumentedCode(uint32_t code) {
  return code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_NO_DATA || code == ERROR_MORE_DATA;
}

// The "ap" that the mark leaves, worked out from the value as stored: "-full" added to no value at all, or
// to the text of a REG_SZ of at most 128 characters (its terminator included) that does not end in "-full"
// already, letters A-Z compared without case, and stays within 127 characters with it. Nothing otherwise:
// the value stays as it is. The text is what comes before the first NUL.
std::optional<std::wstring> MarkedAp(const RawValue& ap) {
  if (!ap.found) return std::wstring(L"-full");
  if (ap.type != REG_SZ || ap.bytes.size() > 128 * sizeof(wchar_t)) return std::nullopt;
  // Only the last whole character counts as a terminator (an odd last byte is half of one): a value of 128
  // characters that does not end in one has no room for one, whatever NULs it holds before.
  const size_t characters = ap.bytes.size() / sizeof(wchar_t);
  const bool terminated = characters != 0 && ap.bytes[2 * characters - 2] == 0 && ap.bytes[2 * characters - 1] == 0;
  if (!terminated && characters >= 128) return std::nullopt;
  const std::wstring text = TextOf(ap);
  if (text.size() + 5 > 127) return std::nullopt;
  if (text.size() >= 5) {
    std::wstring end = text.substr(text.size() - 5);
    for (wchar_t& c : end) {
      if (c >= L'A' && c <= L'Z') c += L'a' - L'A';
    }
    if (end == L"-full") return std::nullopt;
  }
  return text + L"-full";
}

// Whether a stored result counts as one already there, which the failure report leaves alone: a REG_DWORD
// of four bytes that is not 0.
bool HoldsAResult(const RawValue& result) {
  return result.found && result.type == REG_DWORD && result.bytes.size() == sizeof(uint32_t) &&
         (result.bytes[0] | result.bytes[1] | result.bytes[2] | result.bytes[3]) != 0;
}

TEST(FuzzTest, ClientStateValuesReadAndReportWithinBounds) {
  ScratchUserRoot userRoot;
  CreateClientStateKey(HKEY_CURRENT_USER, kStableAppGuid);
  FuzzLoop loop("ClientState values", 1, 1200);  // each case is some twenty registry calls
  int stringCodes[5] = {}, dwordCodes[5] = {}, marked = 0, markLeft = 0, failureWritten = 0, failureKept = 0;
  const auto report = [&] {
    std::printf(
        "ClientState values: %lld cases; text reads 0:%d 2:%d 50:%d 232:%d 234:%d; "
        "number reads 0:%d 2:%d 50:%d 232:%d 234:%d; \"-full\" added %d, left %d; failure written %d, "
        "kept %d\n",
        loop.finished(), stringCodes[0], stringCodes[1], stringCodes[2], stringCodes[3], stringCodes[4], dwordCodes[0],
        dwordCodes[1], dwordCodes[2], dwordCodes[3], dwordCodes[4], marked, markLeft, failureWritten, failureKept);
  };
  auto slot = [](uint32_t code) {
    switch (code) {
      case ERROR_SUCCESS:
        return 0;
      case ERROR_FILE_NOT_FOUND:
        return 1;
      case ERROR_NOT_SUPPORTED:
        return 2;
      case ERROR_NO_DATA:
        return 3;
      default:
        return 4;
    }
  };
  const LaunchConfig config;  // user root, stable GUID
  while (loop.More(report)) {
    Random random = loop.CaseRandom();
    SCOPED_TRACE(loop.Where());
    const RawValue ap = RandomValue(random);
    const RawValue result = RandomValue(random);
    StoreValue(HKEY_CURRENT_USER, kStableAppGuid, kAp, ap);
    StoreValue(HKEY_CURRENT_USER, kStableAppGuid, kResult, result);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    UpdaterKey key;
    ASSERT_EQ(0u, OpenUpdaterKey(key, false, kStableAppGuid, KEY_QUERY_VALUE));
    BoundedBuffer<128> text;
    FillBytes(text.chars, 0x5A, 128 * sizeof(wchar_t));  // no stray terminator to lean on
    const uint32_t stringCode = ReadStringValue(key, kAp, text.chars, text.capacity);
    uint32_t number = 0;
    const uint32_t dwordCode = ReadDwordValue(key, kResult, number);
    CloseUpdaterKey(key);
    EXPECT_TRUE(IsDocumentedCode(stringCode)) << stringCode;
    EXPECT_TRUE(IsDocumentedCode(dwordCode)) << dwordCode;
    stringCodes[slot(stringCode)]++;
    dwordCodes[slot(dwordCode)]++;
    if (stringCode == ERROR_SUCCESS) {
      EXPECT_LT(BoundedLength(text.chars, text.capacity), text.capacity);
      EXPECT_EQ(TextOf(ap), std::wstring(text.chars));
    }
    if (dwordCode == ERROR_SUCCESS) {
      EXPECT_EQ(result.bytes, NumberValue(number).bytes);
    }

    MarkFullInstaller(config);
    const RawValue apAfter = LoadValue(HKEY_CURRENT_USER, kStableAppGuid, kAp);
    const std::optional<std::wstring> marks = MarkedAp(ap);
    if (marks) {
      ++marked;
      EXPECT_EQ(TextValue(*marks), apAfter) << "from " << testing::PrintToString(ap);
    } else {
      ++markLeft;
      EXPECT_EQ(ap, apAfter) << "left as it was";
    }

    ReportFailure(config, MakeOutcome(7, 3));
    const RawValue resultAfter = LoadValue(HKEY_CURRENT_USER, kStableAppGuid, kResult);
    if (HoldsAResult(result)) {
      EXPECT_EQ(result, resultAfter);
      ++failureKept;
    } else {
      EXPECT_EQ(NumberValue(1), resultAfter);
      EXPECT_EQ(NumberValue(7), LoadValue(HKEY_CURRENT_USER, kStableAppGuid, kError));
      ++failureWritten;
    }
  }
  report();
}

// --- cabinets ---

// Bytes that end where a no-access page begins, so a read one past the end faults instead of passing.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t capacity) {
    reserved_ = (capacity + 4095) / 4096 * 4096;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, reserved_ + 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ != nullptr) VirtualProtect(base_ + reserved_, 4096, PAGE_NOACCESS, &old);
  }
  ~GuardedBytes() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  bool valid() const { return base_ != nullptr; }
  const uint8_t* Place(const Bytes& bytes) {
    uint8_t* at = base_ + reserved_ - bytes.size();
    if (!bytes.empty()) CopyMemory(at, bytes.data(), bytes.size());
    return at;
  }

 private:
  uint8_t* base_ = nullptr;
  size_t reserved_ = 0;
};

const char* const kMutationNames[] = {"bit flips", "byte sets", "truncation", "insertion", "mixed"};

void Mutate(Random& random, Bytes& bytes, size_t kind) {
  // Most damage lands in the first few hundred bytes, where the header and the tables are.
  auto position = [&](size_t bound) {
    return OneIn(random, 2) ? Below(random, bound < 300 ? bound : 300) : Below(random, bound);
  };
  const size_t rounds = 1 + Below(random, 4);
  for (size_t r = 0; r < rounds; ++r) {
    const size_t what = kind == 4 ? Below(random, 4) : kind;
    if (what == 0 && !bytes.empty()) {
      bytes[position(bytes.size())] ^= static_cast<uint8_t>(1u << Below(random, 8));
    } else if (what == 1 && !bytes.empty()) {
      static const uint8_t kValues[] = {0x00, 0xFF, 0x01, 0x7F, 0x80, 0xFE};
      bytes[position(bytes.size())] =
          OneIn(random, 2) ? kValues[Below(random, 6)] : static_cast<uint8_t>(Below(random, 256));
    } else if (what == 2 && !bytes.empty()) {
      bytes.resize(OneIn(random, 2) ? Below(random, bytes.size())
                                    : bytes.size() - 1 - Below(random, bytes.size() < 64 ? bytes.size() : 64));
    } else if (what == 3) {
      const size_t at = position(bytes.size() + 1);
      bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), 1 + Below(random, 16),
                   static_cast<uint8_t>(Below(random, 256)));
    }
  }
}

TEST(FuzzTest, CabinetCheckTakesOnlyWholeCabinets) {
  const Bytes original = ReadBytes(BinaryDirectory() + L"payload-data\\setup.cab");
  ASSERT_GT(original.size(), 36u);
  GuardedBytes guarded(original.size() + size_t{4} * 16 + 16);  // Mutate inserts at most 4 times 16 bytes
  ASSERT_TRUE(guarded.valid());
  ASSERT_TRUE(IsWholeCabinet(guarded.Place(original), original.size()));
  const CabinetLayout layout = ParseCabinet(original);

  FuzzLoop loop("cabinets", 2, 6000);
  int accepted[5] = {}, refused[5] = {};
  const auto report = [&] {
    std::printf("cabinets: %lld cases;", loop.finished());
    for (size_t k = 0; k < 5; ++k) {
      std::printf(" %s %d accepted, %d refused;", kMutationNames[k], accepted[k], refused[k]);
    }
    std::printf("\n");
  };
  while (loop.More(report)) {
    Random random = loop.CaseRandom();
    SCOPED_TRACE(loop.Where());
    Bytes bytes = original;
    // Without block checksums, and with the header's size mended, the damage reaches past the first checks.
    if (OneIn(random, 2)) {
      for (const CabinetBlock& block : layout.blocks) Put32(bytes, block.at, 0);
    }
    const size_t kind = Below(random, 5);
    Mutate(random, bytes, kind);
    if (bytes.size() >= 12 && OneIn(random, 2)) Put32(bytes, 8, static_cast<uint32_t>(bytes.size()));

    const bool whole = IsWholeCabinet(guarded.Place(bytes), bytes.size());
    (whole ? accepted : refused)[kind]++;
    if (whole) {
      ASSERT_GE(bytes.size(), 12u);
      EXPECT_EQ(bytes.size(), Get32(bytes, 8));
    }
  }
  report();
}

}  // namespace
