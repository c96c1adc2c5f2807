#include "unpack/cabinet_check.h"

bool IsWholeCabinet(const uint8_t*, size_t) { return false; }
uint32_t CabinetChecksum(const uint8_t*, size_t, uint32_t seed) { return seed; }
