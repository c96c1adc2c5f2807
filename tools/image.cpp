#include "tools/image.h"

#include "tools/files.h"

bool ReadImageFacts(const uint8_t* bytes, size_t size, ImageFacts& facts) {
  if (size < sizeof(IMAGE_DOS_HEADER)) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
      static_cast<uint64_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > size) {
    return false;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return false;
  facts.machine = nt->FileHeader.Machine;
  facts.characteristics = nt->FileHeader.Characteristics;
  facts.symbolTable = nt->FileHeader.PointerToSymbolTable;
  facts.symbols = nt->FileHeader.NumberOfSymbols;
  facts.fileAlignment = nt->OptionalHeader.FileAlignment;
  facts.sizeOfImage = nt->OptionalHeader.SizeOfImage;
  facts.dllCharacteristics = nt->OptionalHeader.DllCharacteristics;
  if (nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY) {
    const IMAGE_DATA_DIRECTORY& certificates = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    facts.certificateOffset = certificates.VirtualAddress;
    facts.certificateSize = certificates.Size;
  }
  return true;
}

bool ReadImageFacts(const std::wstring& path, ImageFacts& facts) {
  uint8_t head[kImageHeaderBytes];
  size_t size = 0;
  return ReadHead(path, head, sizeof(head), size) && ReadImageFacts(head, size, facts);
}

const void* ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name, DWORD& size) {
  size = 0;
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return nullptr;
  size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  return loaded != nullptr ? LockResource(loaded) : nullptr;
}
