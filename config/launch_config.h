#pragma once
// What the run takes from outside before it starts working: the command line and its switches, the
// "NalvexUpdateIsMachine" environment variable, the user's "BrowserInstallerCleanup" value and the
// image's previous-version text. Filled once by LoadLaunchConfig, read-only afterwards.
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

extern const wchar_t kStableAppGuid[];  // "{7E5A1D42-...}"
extern const wchar_t kBetaAppGuid[];    // "{2F8C6E19-...}", chosen by "--nalvex-beta"

struct LaunchConfig {
  // Defined out of line. Inlined, the defaults are folded into one constant record that GCC at -Os
  // copies from; appGuid's address needs relocating, so the record goes to a writable section of its
  // own, which costs the image a page.
  LaunchConfig();

  // Owned: CommandLineToArgvW's one block, freed with LocalFree; null when the line holds nothing after
  // the program's name (argumentCount is then 1).
  wchar_t** arguments = nullptr;
  const wchar_t* appGuid = kStableAppGuid;
  const wchar_t* commandLine = nullptr;  // the process's command line; not owned
  int32_t argumentCount = 0;
  bool systemLevel = false;
  bool unsupportedMode = false;
  bool removeExtracted = true;
  const wchar_t* previousVersion = nullptr;  // points into the image's mapped resource; not owned
};

// False only when the argument vector cannot be made; the thread's last error then says why (SHELL32 did
// not load, lacks CommandLineToArgvW, or the split failed). Every optional source that is missing or
// malformed leaves its default.
bool LoadLaunchConfig(LaunchConfig& config, HMODULE module);

// The command-line and environment part of LoadLaunchConfig.
bool ParseCommandLine(LaunchConfig& config, const wchar_t* commandLine);

// True when buffer holds the REG_SZ value's text with a terminator, within `capacity` characters.
bool ReadRegistryString(HKEY root, const wchar_t* subKey, const wchar_t* valueName, wchar_t* buffer, size_t capacity);

// Frees the argument vector and gives every field its default again.
void ResetLaunchConfig(LaunchConfig& config);
