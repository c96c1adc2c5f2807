#include "import_swap.h"

#include <gtest/gtest.h>

#include "import_slot.h"

bool BinaryImports(const char* dll, const char* function) {
  return FindImportSlot(GetModuleHandleW(nullptr), dll, function) != nullptr;
}

ImportSwap::ImportSwap(const char* dll, const char* function, const void* replacement) {
  slot_ = FindImportSlot(GetModuleHandleW(nullptr), dll, function);
  if (slot_ == nullptr) {
    ADD_FAILURE() << "the test binary does not import " << function << " from " << dll;
    return;
  }
  original_ = *slot_;
  WriteImportSlot(slot_, const_cast<void*>(replacement));
}

ImportSwap::~ImportSwap() {
  if (slot_ != nullptr) WriteImportSlot(slot_, original_);
}
