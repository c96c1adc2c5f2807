#include <gtest/gtest.h>
#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "text/bounded_text.h"

namespace {

// A text for a row's trace: itself when short, its length when long.
std::string Shown(const wchar_t* text) {
  const std::wstring whole(text);
  return whole.size() <= 16 ? testing::PrintToString(whole) : std::to_string(whole.size()) + " characters";
}

constexpr wchar_t kJunk = static_cast<wchar_t>(0xA5A5);
constexpr wchar_t kGuard = static_cast<wchar_t>(0x5A5A);
constexpr size_t kGuardCount = 4;

// `capacity` characters of junk followed by guard characters starting at index `capacity`: an operation
// told this capacity must leave every guard as it was.
class GuardedArea {
 public:
  explicit GuardedArea(size_t capacity) : capacity_(capacity), chars_(capacity + kGuardCount, kJunk) {
    for (size_t i = capacity; i < chars_.size(); ++i) chars_[i] = kGuard;
  }

  wchar_t* data() { return chars_.data(); }
  size_t capacity() const { return capacity_; }

  // Copies `text` to the start; the terminator is added only when asked for.
  void Place(const std::wstring& text, bool terminate) {
    for (size_t i = 0; i < text.size(); ++i) chars_[i] = text[i];
    if (terminate) chars_[text.size()] = L'\0';
  }

  bool GuardIntact() const {
    for (size_t i = capacity_; i < chars_.size(); ++i) {
      if (chars_[i] != kGuard) return false;
    }
    return true;
  }

  bool AllJunk() const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (chars_[i] != kJunk) return false;
    }
    return GuardIntact();
  }

  // The text up to its terminator, which must lie below the capacity.
  std::wstring Text() const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (chars_[i] == L'\0') return std::wstring(chars_.data(), i);
    }
    return L"<no terminator below capacity>";
  }

 private:
  size_t capacity_;
  std::vector<wchar_t> chars_;
};

// Two pages, the second one unreadable. Data placed against the boundary proves a function reads nothing
// past its last character: one more read faults.
class PageEdge {
 public:
  PageEdge() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous = 0;
    if (base_ != nullptr) protected_ = VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &previous) != 0;
  }
  ~PageEdge() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  PageEdge(const PageEdge&) = delete;
  PageEdge& operator=(const PageEdge&) = delete;

  bool Ready() const {
    if (base_ == nullptr || !protected_) return false;
    MEMORY_BASIC_INFORMATION region = {};
    return VirtualQuery(base_ + page_, &region, sizeof(region)) == sizeof(region) && region.Protect == PAGE_NOACCESS;
  }

  // Places `count` characters (a terminator only if it is among them) so the last one ends the page.
  const wchar_t* Place(const wchar_t* chars, size_t count) {
    wchar_t* start = reinterpret_cast<wchar_t*>(base_ + page_) - count;
    for (size_t i = 0; i < count; ++i) start[i] = chars[i];
    return start;
  }
  const uint8_t* PlaceBytes(const uint8_t* bytes, size_t count) {
    uint8_t* start = base_ + page_ - count;
    for (size_t i = 0; i < count; ++i) start[i] = bytes[i];
    return start;
  }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
  bool protected_ = false;
};

TEST(BoundedLength, CountsUpToTheFirstZeroBelowTheLastIndex) {
  const wchar_t unterminated[] = {L'a', L'b', L'c', L'd'};
  struct Row {
    const wchar_t* text;
    size_t capacity;
    size_t expected;
  };
  // clang-format off
  const Row rows[] = {
      {nullptr, 10, 0},
      {L"abc", 0, 0},
      {L"abc", 1, 0},
      {L"", 2, 0},
      {L"a", 2, 1},
      {L"B7", 3, 2},
      {L"", 3, 0},
      {L"B7X", 3, 2},
      {L"B7XYZ", 3, 2},
      {L"a\0bc", 10, 1},
      {unterminated, 4, 3},
  };
  // clang-format on
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    EXPECT_EQ(BoundedLength(rows[i].text, rows[i].capacity), rows[i].expected) << "row " << i;
  }
}

// Every read stays within its bounds: the unreadable page starts right after the last character each
// function may look at.
TEST(BoundedText, ReadsNothingPastItsBounds) {
  PageEdge edge;
  ASSERT_TRUE(edge.Ready());

  // Index capacity - 1 is never read, so it may lie past what the caller owns.
  EXPECT_EQ(BoundedLength(edge.Place(L"xxxxx", 5), 6), 5u);
  const std::wstring path(kPathCapacity - 1, L'p');
  EXPECT_EQ(BoundedLength(edge.Place(path.c_str(), path.size()), kPathCapacity), kPathCapacity - 1);

  // A copy that does not fit reads exactly `capacity` source characters.
  wchar_t copy[4] = {kJunk, kJunk, kJunk, kJunk};
  EXPECT_FALSE(BoundedCopy(copy, 4, edge.Place(L"abcd", 4)));
  EXPECT_EQ(copy[0], L'\0');
  // An append that does not fit reads exactly the room left.
  wchar_t append[5] = {L'x', L'\0', kJunk, kJunk, kJunk};
  EXPECT_FALSE(BoundedAppend(append, 5, edge.Place(L"abcd", 4)));
  EXPECT_EQ(std::wstring(append), L"x");

  // A text shorter than the pattern ends the comparison at its terminator.
  EXPECT_FALSE(StartsWithNoCase(edge.Place(L"SETU", 5), L"setupx"));
  EXPECT_TRUE(EndsWithNoCase(edge.Place(L"x-FULL", 7), L"-full"));
  EXPECT_EQ(FindNoCase(edge.Place(L"xxse", 5), L"setup"), nullptr);
  const wchar_t* found = edge.Place(L"xxSE", 5);
  EXPECT_EQ(FindNoCase(found, L"se"), found + 2);

  // The path needs no terminator: only `length` characters are read.
  const wchar_t* name = edge.Place(L"a\\bc", 4);
  EXPECT_EQ(AfterLastBackslash(name, 4), name + 2);

  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  wchar_t hex[7];
  EXPECT_TRUE(HexEncode(edge.PlaceBytes(bytes, 3), 3, hex, 7));
  EXPECT_EQ(std::wstring(hex), L"00ABFF");
}

TEST(BoundedCopy, CopiesWhenTheTerminatorFitsElseLeavesTheDestinationEmpty) {
  const std::wstring fits(kPathCapacity - 1, L'f');
  const std::wstring tooLong(kPathCapacity, L't');
  struct Row {
    const wchar_t* source;
    size_t capacity;
    bool ok;
    std::wstring expected;
  };
  const Row rows[] = {
      {fits.c_str(), kPathCapacity, true, fits},
      {tooLong.c_str(), kPathCapacity, false, L""},
      {L"abc", 4, true, L"abc"},
      {L"abcd", 4, false, L""},
      {L"", 1, true, L""},
      {L"a", 1, false, L""},
      {L"ab\0cd", 3, true, L"ab"},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << Shown(rows[i].source) << " into capacity "
                                    << rows[i].capacity);
    GuardedArea area(rows[i].capacity);
    EXPECT_EQ(BoundedCopy(area.data(), area.capacity(), rows[i].source), rows[i].ok);
    EXPECT_EQ(area.Text(), rows[i].expected);
    EXPECT_TRUE(area.GuardIntact());
  }
}

TEST(BoundedCopy, ShiftsLeftWithinOneBuffer) {
  GuardedArea area(8);
  area.Place(L"abcdefg", true);
  EXPECT_TRUE(BoundedCopy(area.data(), 8, area.data() + 2));
  EXPECT_EQ(area.Text(), L"cdefg");
  EXPECT_TRUE(BoundedCopy(area.data(), 8, area.data() + 1));
  EXPECT_EQ(area.Text(), L"defg");
  EXPECT_TRUE(area.GuardIntact());
}

TEST(BoundedAppend, AppendsWhenTheTerminatorFitsElseRestoresThePreviousText) {
  const std::wstring almostFull(kPathCapacity - 3, L'n');
  struct Row {
    std::wstring initial;
    bool terminated;
    size_t capacity;
    const wchar_t* source;
    bool ok;
    std::wstring expected;
  };
  const Row rows[] = {
      {almostFull, true, kPathCapacity, L"bc", true, almostFull + L"bc"},
      {almostFull, true, kPathCapacity, L"bcd", false, almostFull},
      {L"ab", true, 5, L"", true, L"ab"},
      {L"", true, 4, L"abc", true, L"abc"},
      {L"", true, 4, L"abcd", false, L""},
      {L"a", true, 2, L"", true, L"a"},
      {L"a", true, 2, L"b", false, L"a"},
      // No terminator among the first capacity - 1 characters: the text ends at capacity - 1.
      {L"abc", false, 4, L"", true, L"abc"},
      {L"abc", false, 4, L"x", false, L"abc"},
      // Capacity 1 holds only the empty text, whatever the destination held.
      {L"z", false, 1, L"", true, L""},
      {L"z", false, 1, L"q", false, L""},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << Shown(rows[i].source) << " after "
                                    << Shown(rows[i].initial.c_str()) << (rows[i].terminated ? "" : " (unterminated)")
                                    << ", capacity " << rows[i].capacity);
    GuardedArea area(rows[i].capacity);
    area.Place(rows[i].initial, rows[i].terminated);
    EXPECT_EQ(BoundedAppend(area.data(), area.capacity(), rows[i].source), rows[i].ok);
    EXPECT_EQ(area.Text(), rows[i].expected);
    EXPECT_TRUE(area.GuardIntact());
  }
}

// Copy and append alike refuse a capacity of 0 and a null destination without writing anything.
TEST(BoundedCopyAndAppend, WithoutRoomWriteNothing) {
  using Write = bool (*)(wchar_t*, size_t, const wchar_t*);
  for (Write write : {static_cast<Write>(BoundedCopy), static_cast<Write>(BoundedAppend)}) {
    SCOPED_TRACE(write == static_cast<Write>(BoundedCopy) ? "BoundedCopy" : "BoundedAppend");
    GuardedArea area(0);
    EXPECT_FALSE(write(area.data(), 0, L""));
    EXPECT_FALSE(write(area.data(), 0, L"a"));
    EXPECT_TRUE(area.GuardIntact());
    EXPECT_FALSE(write(nullptr, 10, L"a"));
    EXPECT_FALSE(write(nullptr, 1, L""));
  }
}

// Small capacities against every length that fits or nearly fits: no result is off by one, and no
// operation touches index capacity or beyond.
TEST(BoundedText, NoOperationWritesAtOrPastCapacity) {
  constexpr size_t kMaxCapacity = 10;
  for (size_t capacity = 0; capacity <= kMaxCapacity; ++capacity) {
    for (size_t sourceLength = 0; sourceLength <= kMaxCapacity + 1; ++sourceLength) {
      const std::wstring source(sourceLength, L's');
      {
        SCOPED_TRACE(testing::Message() << "copy, capacity " << capacity << ", source " << sourceLength);
        GuardedArea area(capacity);
        const bool fits = capacity > 0 && sourceLength < capacity;
        EXPECT_EQ(BoundedCopy(area.data(), capacity, source.c_str()), fits);
        EXPECT_TRUE(area.GuardIntact());
        if (capacity == 0) {
          EXPECT_TRUE(area.AllJunk());
        } else {
          EXPECT_EQ(area.Text(), fits ? source : L"");
        }
      }
      // A destination filled to capacity - 1 is tried with and without a terminator at capacity - 1.
      for (size_t initialLength = 0; initialLength < capacity; ++initialLength) {
        for (const bool terminated : {true, false}) {
          if (!terminated && initialLength + 1 != capacity) continue;
          SCOPED_TRACE(testing::Message() << "append, capacity " << capacity << ", source " << sourceLength
                                          << ", initial " << initialLength << (terminated ? "" : " unterminated"));
          const std::wstring initial(initialLength, L'd');
          GuardedArea area(capacity);
          area.Place(initial, terminated);
          const bool fits = initialLength + sourceLength < capacity;
          EXPECT_EQ(BoundedAppend(area.data(), capacity, source.c_str()), fits);
          EXPECT_TRUE(area.GuardIntact());
          EXPECT_EQ(area.Text(), fits ? initial + source : initial);
        }
      }
    }
    for (size_t count = 0; count <= kMaxCapacity / 2 + 1; ++count) {
      SCOPED_TRACE(testing::Message() << "hex, capacity " << capacity << ", bytes " << count);
      const std::vector<uint8_t> bytes(count + 1, 0x3C);
      GuardedArea area(capacity);
      const bool fits = 2 * count < capacity;
      EXPECT_EQ(HexEncode(bytes.data(), count, area.data(), capacity), fits);
      EXPECT_TRUE(area.GuardIntact());
      if (fits) {
        std::wstring expected;
        for (size_t k = 0; k < count; ++k) expected += L"3C";
        EXPECT_EQ(area.Text(), expected);
      } else {
        EXPECT_TRUE(area.AllJunk());
      }
    }
  }
}

// The wrappers pass Capacity, not the array's Capacity + 1, so the last character stays zero.
template <size_t N>
void CheckBufferLimits() {
  SCOPED_TRACE(testing::Message() << "BoundedBuffer<" << N << ">");
  BoundedBuffer<N> buffer;
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(buffer.chars[N], L'\0');
  EXPECT_EQ(BoundedLength(buffer), 0u);

  const std::wstring longest(N - 1, L'w');
  EXPECT_TRUE(BoundedCopy(buffer, longest.c_str()));
  EXPECT_EQ(BoundedLength(buffer), N - 1);
  EXPECT_FALSE(BoundedAppend(buffer, L"x"));
  EXPECT_EQ(std::wstring(buffer.chars), longest);
  EXPECT_TRUE(BoundedAppend(buffer, L""));

  const std::wstring tooLong(N, L't');
  EXPECT_FALSE(BoundedCopy(buffer, tooLong.c_str()));
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(buffer.chars[N], L'\0');

  // A buffer filled to the end without a terminator still reads as text ending at the last character.
  for (size_t i = 0; i < N; ++i) buffer.chars[i] = L'u';
  EXPECT_EQ(BoundedLength(buffer), N - 1);
  EXPECT_EQ(std::wstring(buffer.chars).size(), N);
  buffer.Clear();
  EXPECT_TRUE(buffer.IsEmpty());
}

TEST(BoundedBuffer, WrappersUseTheCapacityAndKeepTheLastCharacterZero) {
  CheckBufferLimits<2>();
  CheckBufferLimits<kPathCapacity>();
  CheckBufferLimits<kCommandCapacity>();
}

TEST(HexEncode, WritesUpperCaseDigitsHighNibbleFirstOnlyWhenAllFit) {
  struct Row {
    std::vector<uint8_t> bytes;
    size_t capacity;
    bool ok;
    const wchar_t* expected;  // null: nothing may be written
  };
  const Row rows[] = {
      {{0x00, 0xAB, 0xFF}, 7, true, L"00ABFF"},
      {{0x00, 0xAB, 0xFF}, 6, false, nullptr},
      {{0x12, 0x34, 0xCD, 0xEF}, 9, true, L"1234CDEF"},
      {{0x12, 0x34, 0xCD, 0xEF}, 8, false, nullptr},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 17, true, L"0123456789ABCDEF"},
      {{0x0F}, 40, true, L"0F"},
      {{}, 1, true, L""},
      {{}, 0, false, nullptr},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].bytes.size() << " bytes into capacity "
                                    << rows[i].capacity);
    GuardedArea area(rows[i].capacity);
    EXPECT_EQ(HexEncode(rows[i].bytes.data(), rows[i].bytes.size(), area.data(), area.capacity()), rows[i].ok);
    if (rows[i].expected == nullptr) {
      EXPECT_TRUE(area.AllJunk());
    } else {
      EXPECT_EQ(area.Text(), rows[i].expected);
      EXPECT_TRUE(area.GuardIntact());
    }
  }
}

// Only A-Z fold onto a-z. Each pair is tried through every case-blind function, as one-character texts.
TEST(NoCase, FoldsOnlyAsciiLetters) {
  struct Row {
    wchar_t a;
    wchar_t b;
    bool same;
  };
  const Row rows[] = {
      {L'A', L'a', true},
      {L'a', L'A', true},
      {L'Z', L'z', true},
      {L'm', L'M', true},
      {L'@', L'`', false},  // just below 'A' and 'a'
      {L'`', L'@', false},
      {L'[', L'{', false},  // just above 'Z' and 'z'
      {L'{', L'[', false},
      {static_cast<wchar_t>(0xC9), static_cast<wchar_t>(0xE9), false},  // E acute, upper and lower
      {static_cast<wchar_t>(0xE9), static_cast<wchar_t>(0xC9), false},
      {static_cast<wchar_t>(0x0141), static_cast<wchar_t>(0x0161), false},  // low byte in A-Z
      {static_cast<wchar_t>(0x0141), L'a', false},
      {static_cast<wchar_t>(0x0161), L'A', false},
      {L'1', L'1', true},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": U+" << std::hex << static_cast<unsigned>(rows[i].a)
                                    << " against U+" << static_cast<unsigned>(rows[i].b));
    const wchar_t text[] = {L'x', rows[i].a, L'x', L'\0'};  // "xAx" for row 0
    const wchar_t prefix[] = {rows[i].b, L'x', L'\0'};
    const wchar_t suffix[] = {L'x', rows[i].b, L'\0'};
    const wchar_t pattern[] = {rows[i].b, L'x', L'\0'};
    const wchar_t ending[] = {L'x', rows[i].a, L'\0'};
    EXPECT_EQ(StartsWithNoCase(text + 1, prefix), rows[i].same);
    EXPECT_EQ(EndsWithNoCase(ending, suffix), rows[i].same);
    EXPECT_EQ(FindNoCase(text, pattern), rows[i].same ? text + 1 : nullptr);
  }
}

TEST(AffixNoCase, MatchesThePrefixOrTheSuffix) {
  using AffixTest = bool (*)(const wchar_t*, const wchar_t*);
  const AffixTest starts = StartsWithNoCase;
  const AffixTest ends = EndsWithNoCase;
  struct Row {
    AffixTest test;
    const wchar_t* text;
    const wchar_t* affix;
    bool expected;
  };
  // clang-format off
  const Row rows[] = {
      {starts, L"SETUP.EX_", L"setup", true},
      {starts, L"setup", L"SeTuP", true},
      {starts, L"SETU", L"setup", false},
      {starts, L"xsetup", L"setup", false},
      {starts, L"setuq", L"setup", false},
      {ends, L"setup-FULL", L"-full", true},
      {ends, L"setup-Full", L"-full", true},
      {ends, L"-full", L"-FULL", true},
      {ends, L"-full-x-FULL", L"-full", true},
      {ends, L"ull", L"-full", false},
      {ends, L"-fullx", L"-full", false},
      {ends, L"-fulm", L"-full", false},
  };
  // clang-format on
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    EXPECT_EQ(rows[i].test(rows[i].text, rows[i].affix), rows[i].expected) << "row " << i;
  }
  // Empty affixes always match, nulls never do, for both tests alike.
  for (AffixTest test : {starts, ends}) {
    EXPECT_TRUE(test(L"abc", L""));
    EXPECT_TRUE(test(L"", L""));
    EXPECT_FALSE(test(L"", L"a"));
    EXPECT_FALSE(test(nullptr, L"a"));
    EXPECT_FALSE(test(nullptr, L""));
    EXPECT_FALSE(test(L"a", nullptr));
    EXPECT_FALSE(test(nullptr, nullptr));
  }
}

TEST(FindNoCase, FindsTheFirstMatch) {
  constexpr ptrdiff_t kNone = -1;
  struct Row {
    const wchar_t* text;
    const wchar_t* pattern;
    ptrdiff_t expected;  // offset into text, or kNone for null
  };
  const Row rows[] = {
      {L"setup.exe", L"EXE", 6},        // at the very end
      {L"setup.exe", L"setup.EXE", 0},  // the whole text
      {L"ab", L"abc", kNone},           // text shorter than pattern
      {L"xxab", L"abc", kNone},         // partial match runs into the end
      {L"aab", L"AB", 1},               // a failed start must not skip the next one
      {L"aaab", L"AAB", 1},             // nor the characters it matched
      {L"xAbAbAc", L"abac", 3},         // a candidate starting inside a failed one
      {L"abcABC", L"BC", 1},            // the first of two
      {L"abc", L"", 0},
      {L"abc", nullptr, 0},
      {L"", L"", 0},
      {L"", L"a", kNone},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const wchar_t* expected = rows[i].expected == kNone ? nullptr : rows[i].text + rows[i].expected;
    EXPECT_EQ(FindNoCase(rows[i].text, rows[i].pattern), expected) << "row " << i;
  }
}

TEST(FindNoCase, NullTextGivesNull) {
  EXPECT_EQ(FindNoCase(nullptr, nullptr), nullptr);
  EXPECT_EQ(FindNoCase(nullptr, L""), nullptr);
  EXPECT_EQ(FindNoCase(nullptr, L"a"), nullptr);
}

TEST(AfterLastBackslash, FindsThePositionAfterTheLastBackslashWithinLength) {
  struct Row {
    const wchar_t* path;
    size_t length;
    size_t expected;  // offset into path
  };
  const Row rows[] = {
      {L"C:\\dir\\file.exe", 15, 7},
      {L"file.exe", 8, 0},
      {L"\\file", 5, 1},
      {L"\\", 1, 1},
      {L"C:\\dir\\", 7, 7},
      {L"C:\\dir\\file.exe", 0, 0},
      {L"C:\\dir\\file.exe", 6, 3},  // the backslash at index 6 lies outside
      {L"C:\\dir\\file.exe", 7, 7},
      {L"\\\\", 2, 2},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    EXPECT_EQ(AfterLastBackslash(rows[i].path, rows[i].length), rows[i].path + rows[i].expected) << "row " << i;
  }
  wchar_t path[] = L"a\\b";
  wchar_t* name = AfterLastBackslash(path, 3);
  EXPECT_EQ(name, path + 2);
}

TEST(FillBytes, SetsExactlyCountBytesToTheLowByte) {
  constexpr uint8_t kUntouched = 0xEE;
  struct Row {
    int value;
    size_t count;
    uint8_t expected;
  };
  // clang-format off
  const Row rows[] = {
      {0x00, 5, 0x00},
      {0x1A5, 4, 0xA5},
      {-1, 3, 0xFF},
      {0x41, 1, 0x41},
      {0x41, 0, kUntouched},
  };
  // clang-format on
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": value 0x" << std::hex << rows[i].value << ", " << std::dec
                                    << rows[i].count << " bytes");
    uint8_t bytes[12];
    for (uint8_t& b : bytes) b = kUntouched;
    EXPECT_EQ(FillBytes(bytes + 2, rows[i].value, rows[i].count), bytes + 2);
    for (size_t k = 0; k < sizeof(bytes); ++k) {
      const bool inside = k >= 2 && k < 2 + rows[i].count;
      EXPECT_EQ(bytes[k], inside ? rows[i].expected : kUntouched) << "byte " << k;
    }
  }
}

}  // namespace
