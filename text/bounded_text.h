#pragma once
// Bounded wide strings: every operation is told the capacity it may use (terminator included) and never
// writes at or past that index. None allocates, keeps state or needs a run-time library.
#include <stddef.h>
#include <stdint.h>

// A fixed array of Capacity + 1 characters. Operations are given Capacity, never Capacity + 1, so the
// last character is never written and ends the text even where an operation left no terminator.
template <size_t Capacity>
struct BoundedBuffer {
  static constexpr size_t capacity = Capacity;
  wchar_t chars[Capacity + 1];

  BoundedBuffer() {
    chars[0] = L'\0';
    chars[Capacity] = L'\0';
  }
  BoundedBuffer(const BoundedBuffer&) = delete;
  BoundedBuffer& operator=(const BoundedBuffer&) = delete;

  void Clear() { chars[0] = L'\0'; }
  bool IsEmpty() const { return chars[0] == L'\0'; }
};

constexpr size_t kPathCapacity = 260;      // the Windows path limit, terminator included
constexpr size_t kCommandCapacity = 1040;  // a setup command line

using PathBuffer = BoundedBuffer<kPathCapacity>;
using CommandBuffer = BoundedBuffer<kCommandCapacity>;

size_t BoundedLength(const wchar_t* text, size_t capacity);
bool BoundedCopy(wchar_t* destination, size_t capacity, const wchar_t* source);
bool BoundedAppend(wchar_t* destination, size_t capacity, const wchar_t* source);
bool HexEncode(const uint8_t* bytes, size_t count, wchar_t* destination, size_t capacity);

// Case tests fold only A-Z onto a-z; no locale rules apply.
bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix);
bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix);
const wchar_t* FindNoCase(const wchar_t* text, const wchar_t* pattern);

// Position just after the last backslash among the first `length` characters, or `path` when there is
// none; a found backslash therefore never gives `path` itself.
const wchar_t* AfterLastBackslash(const wchar_t* path, size_t length);
wchar_t* AfterLastBackslash(wchar_t* path, size_t length);

// Where a command line's first argument, the program's name, ends as CommandLineToArgvW reads it: after
// the closing quote when it begins with one, otherwise at the first blank (space or tab); no escapes in
// either. The terminator when nothing follows (also when the quote is never closed).
const wchar_t* AfterProgramName(const wchar_t* commandLine);

void* FillBytes(void* buffer, int value, size_t count);

template <size_t N>
size_t BoundedLength(const BoundedBuffer<N>& text) {
  return BoundedLength(text.chars, N);
}
template <size_t N>
bool BoundedCopy(BoundedBuffer<N>& destination, const wchar_t* source) {
  return BoundedCopy(destination.chars, N, source);
}
template <size_t N>
bool BoundedAppend(BoundedBuffer<N>& destination, const wchar_t* source) {
  return BoundedAppend(destination.chars, N, source);
}
