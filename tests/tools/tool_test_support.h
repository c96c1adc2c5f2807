#pragma once
// What the installer-tool tests share: runs of the tool with what it printed, the inputs it is given, images
// with resources added, icon files, and what a packed image holds, read back.
#include <gtest/gtest.h>

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "scratch.h"

// Nothing for a file that is not there.
std::vector<char> FileBytes(const std::wstring& path);
std::wstring Quoted(const std::wstring& text);  // between double quotes, for a command line
std::wstring FromUtf8(const std::string& bytes);

struct ToolRun {
  DWORD exitCode = 0xDEAD;
  std::wstring output;  // stdout, and stderr unless it went elsewhere
};

// Runs installer-tool with arguments and collects what it prints (UTF-8 into a pipe). Standard error goes
// into the same pipe unless a handle is given for it; folder is the working folder (this one when empty).
ToolRun RunTool(const std::wstring& arguments, HANDLE errors = nullptr, const std::wstring& folder = L"");

// What the tool printed on each stream, standard error through a file.
struct SeparateRun {
  DWORD exitCode = 0xDEAD;
  std::wstring output;
  std::wstring errors;
};

SeparateRun RunToolApart(const std::wstring& arguments);
// The same with standard output on a handle of the caller's (inheritable), whose output is not collected.
SeparateRun RunToolInto(const std::wstring& arguments, HANDLE output);

// The inputs from the build: a 7z archive, the stand-in setup program and the shipped bootstrapper.
std::wstring Archive();
std::wstring SetupProgram();
std::wstring ShippedImage();

// installer-tool pack ARCHIVE SETUP OUTPUT, each quoted, and the options (each after a space).
ToolRun Pack(const std::wstring& archive, const std::wstring& setup, const std::wstring& output,
             const std::wstring& options = L"");

struct Added {
  const wchar_t* type;
  const wchar_t* name;
  std::vector<char> bytes;
};

// Adds these resources to the image at path.
void AddResources(const std::wstring& path, const std::vector<Added>& resources);

// A copy of the shipped image that carries these resources already.
void ImageWithResources(const std::wstring& path, const std::vector<Added>& resources);
void ImageWithResource(const std::wstring& path, const wchar_t* type, const wchar_t* name);  // of one byte

// The text in UTF-16 with its terminator.
std::vector<char> Utf16Bytes(const std::wstring& text);
// Little-endian numbers into bytes.
void Put16(std::vector<char>& bytes, size_t at, uint32_t value);
void Put32(std::vector<char>& bytes, size_t at, uint32_t value);

// An icon image as .ico files carry it: a 32-bit bitmap of side pixels (header, colours, AND mask), or a
// PNG, of which only the signature matters here.
std::vector<char> BitmapImage(uint32_t side);
std::vector<char> PngImage();

struct IconPart {
  uint8_t width;  // 0 for 256
  std::vector<char> bytes;
  uint16_t bitCount = 32;
};

// The .ico file of these images: header, directory, images in order.
std::vector<char> IconFile(const std::vector<IconPart>& parts);

struct Resource {
  std::wstring type;
  std::wstring name;
  std::vector<char> bytes;
};

// Every entry under the payload types, and RT_RCDATA 1, as loaded from the image.
std::vector<Resource> PayloadResources(const std::wstring& path);

struct ImageHeader {
  DWORD fileAlignment = 0;
  WORD dllCharacteristics = 0;
  DWORD timeStamp = 0;
  DWORD symbolTable = 0;
  // The base relocations, read from the file where their directory entry says: the packing moves them.
  std::vector<char> relocations;
  DWORD resourceTimeStamp = 0xFFFFFFFF;  // stays so when the image has no resource directory
  DWORD resourceFlags = 0;               // the .rsrc section's characteristics
  // Every section's characteristics, and the data directories that the packing leaves where they are (all
  // but the resources, the base relocations and a signature): what makes the image hardened stays.
  std::vector<DWORD> sectionFlags;
  std::vector<std::pair<DWORD, DWORD>> keptDirectories;
};

// The header fields of the image at path; zeros for a file too short to hold them.
ImageHeader ReadHeader(const std::wstring& path);

// The PE headers within an image's bytes, which must be long enough to hold them.
IMAGE_NT_HEADERS64* NtHeaders(std::vector<char>& bytes);
const IMAGE_NT_HEADERS64* NtHeaders(const std::vector<char>& bytes);

// A version resource's string, as Explorer reads it (US English, UTF-16), or "<none>".
std::wstring ReadVersionString(const std::wstring& path, const wchar_t* key);

// The fixed part's file and product versions, "a.b.c.d a.b.c.d", or "<none>".
std::wstring FixedVersions(const std::wstring& path);

// The system's SHA-256 of the bytes, in lower-case hexadecimal.
std::wstring Sha256Of(const std::vector<char>& bytes);

// A scratch folder and an output in it, for each test.
class InstallerToolTest : public testing::Test {
 protected:
  ScratchDirectory folder;
  const std::wstring output = folder / L"installer.exe";
};
