#pragma once
// The address slot through which a module calls one of its imports. Free of the test framework, so the
// benchmarks' harnesses can stamp the product's calls the way the tests swap them.
#include <windows.h>

// dll is matched without regard to case ("KERNEL32.dll"); null when the module does not import the
// function by name.
void** FindImportSlot(HMODULE module, const char* dll, const char* function);

// Writes a slot of the import table, which the loader leaves read-only.
void WriteImportSlot(void** slot, void* value);
