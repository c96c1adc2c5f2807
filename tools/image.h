#pragma once
// A PE image as the tool reads it: the fields of its headers that packing and inspecting look at, and its
// resources once loaded as data.
#include <windows.h>
#include <stdint.h>

#include <string>

struct ImageFacts {
  WORD machine = 0;
  WORD characteristics = 0;
  DWORD fileAlignment = 0;
  DWORD sizeOfImage = 0;
  WORD dllCharacteristics = 0;
  DWORD symbolTable = 0;
  DWORD symbols = 0;
  DWORD certificateOffset = 0;  // the security directory: a file offset, not an RVA
  DWORD certificateSize = 0;
};

// The first bytes of a file that hold the headers of every image the tool takes.
constexpr size_t kImageHeaderBytes = 4096;
// False when path is not a 64-bit PE image whose headers fit its first 4 KiB.
bool ReadImageFacts(const std::wstring& path, ImageFacts& facts);
// The same of the first bytes of a file (kImageHeaderBytes are enough).
bool ReadImageFacts(const uint8_t* bytes, size_t size, ImageFacts& facts);

// The bytes of one resource of a module loaded as data, and their count; nullptr when it has none.
const void* ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name, DWORD& size);
