#include "unpack/cabinet.h"

bool LoadCabinetLibrary() { return false; }
bool ExpandCabinet(const wchar_t*, const wchar_t*) { return false; }
