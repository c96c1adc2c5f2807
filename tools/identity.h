#pragma once
// The installer's icon and version information: made from pack's options, read back by inspect. The
// bootstrapper never reads either; they are for Explorer's Properties, a download list and a file's icon.
#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/inspection.h"

// What Explorer's Properties and a download list show of the installer: its icon and version information.
// Empty fields are left out; with no field given the installer carries neither resource.
struct FileIdentity {
  std::wstring icon;  // an .ico file
  std::wstring productName;
  std::wstring productVersion;  // "1" to "1.2.3.4", each part 0 to 65535
  std::wstring fileVersion;     // the same form; either version stands in for the other when one is missing
  std::wstring company;
  std::wstring description;
  std::wstring copyright;
};

struct IdentityResources {
  std::vector<std::vector<uint8_t>> icons;  // RT_ICON 1, 2, ...: the images of the .ico file
  std::vector<uint8_t> iconGroup;           // RT_GROUP_ICON 1: their directory
  std::vector<uint8_t> version;             // RT_VERSION 1, or empty
  uint64_t Bytes() const;
};

// Empty when the options' texts and numbers can be version information, otherwise why not.
std::wstring IdentityFault(const FileIdentity& identity);
// Reads and checks the icon file (named in messages as the user gave it) and builds the resources.
bool MakeIdentity(const FileIdentity& identity, IdentityResources& made, std::wstring& fault);
// Empty when the image carries none of what the identity would add, otherwise what it carries.
std::wstring IdentityClash(HMODULE image, const FileIdentity& identity);
bool HasResourcesOfType(HMODULE module, const wchar_t* type);
// Fills the inspection's icon and version fields, and lines describing them.
void ReadIdentity(HMODULE module, const wchar_t* path, Inspection& inspection);
