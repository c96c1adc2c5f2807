#include "text/bounded_text.h"

#include <windows.h>

namespace {

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

wchar_t FoldAsciiCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c | 0x20) : c; }

}  // namespace

size_t BoundedLength(const wchar_t* text, size_t capacity) {
  if (text == nullptr || capacity < 2) return 0;
  // Index capacity - 1 is never read: it may lie past what the caller owns.
  for (size_t i = 0; i + 1 < capacity; ++i) {
    if (text[i] == L'\0') return i;
  }
  return capacity - 1;
}

bool BoundedCopy(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (destination == nullptr || capacity == 0) return false;
  // Front to back, one character at a time: a source inside the destination that starts after it
  // (a shift to the left within one buffer) is copied correctly.
  for (size_t i = 0; i < capacity; ++i) {
    destination[i] = source[i];
    if (source[i] == L'\0') return true;
  }
  destination[0] = L'\0';
  return false;
}

bool BoundedAppend(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (destination == nullptr) return false;
  const size_t length = capacity < 2 ? 0 : BoundedLength(destination, capacity);
  if (capacity - length == 0) return false;
  if (BoundedCopy(destination + length, capacity - length, source)) return true;
  destination[length] = L'\0';
  return false;
}

bool HexEncode(const uint8_t* bytes, size_t count, wchar_t* destination, size_t capacity) {
  if (capacity <= 2 * count) return false;
  destination[2 * count] = L'\0';
  for (size_t i = 0; i < count; ++i) {
    destination[2 * i] = kHexDigits[bytes[i] >> 4];
    destination[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return true;
}

bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  // A text shorter than the prefix stops at its terminator, which differs from the prefix's character.
  for (size_t k = 0; prefix[k] != L'\0'; ++k) {
    if (FoldAsciiCase(text[k]) != FoldAsciiCase(prefix[k])) return false;
  }
  return true;
}

bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  ptrdiff_t i = lstrlenW(text) - 1;
  ptrdiff_t j = lstrlenW(suffix) - 1;
  for (;;) {
    if (j < 0) return true;
    if (i < 0) return false;
    if (FoldAsciiCase(text[i]) != FoldAsciiCase(suffix[j])) return false;
    --i;
    --j;
  }
}

const wchar_t* FindNoCase(const wchar_t* text, const wchar_t* pattern) {
  if (pattern == nullptr || pattern[0] == L'\0') return text;
  if (text == nullptr) return nullptr;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    size_t k = 0;
    while (pattern[k] != L'\0' && p[k] != L'\0' && FoldAsciiCase(p[k]) == FoldAsciiCase(pattern[k])) ++k;
    if (pattern[k] == L'\0') return p;
  }
  return nullptr;
}

const wchar_t* AfterLastBackslash(const wchar_t* path, size_t length) {
  for (size_t i = length; i > 0; --i) {
    if (path[i - 1] == L'\\') return path + i;
  }
  return path;
}

wchar_t* AfterLastBackslash(wchar_t* path, size_t length) {
  return const_cast<wchar_t*>(AfterLastBackslash(static_cast<const wchar_t*>(path), length));
}

void* FillBytes(void* buffer, int value, size_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value);
  return buffer;
}

const wchar_t* AfterProgramName(const wchar_t* commandLine) {
  const wchar_t* rest = commandLine;
  if (*rest == L'"') {
    ++rest;
    while (*rest != L'\0' && *rest != L'"') ++rest;
    if (*rest == L'"') ++rest;
  } else {
    // Every other character, control characters included, belongs to an unquoted name.
    while (*rest != L'\0' && *rest != L'\t' && *rest != L' ') ++rest;
  }
  return rest;
}
