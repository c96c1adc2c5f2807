#pragma once
// Counting stand-ins over the Win32 imports that the product makes, each able to fail one chosen call
// with the error that call really gives. Swapped on top of whatever is in place (a ReleaseLedger, the
// harness's own swaps), so a forwarded call goes through those too. Only calls on the thread that armed
// the layer count.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "import_swap.h"

class FaultLayer {
 public:
  FaultLayer();
  ~FaultLayer();
  FaultLayer(const FaultLayer&) = delete;
  FaultLayer& operator=(const FaultLayer&) = delete;

  // Functions the layer covers, by index; Name(i) is the import's name.
  static int Count();
  static const char* Name(int function);
  static bool IsRegistryCall(int function);

  // From now on calls count; occurrence `occurrence` (1-based) of `function` fails. function -1 fails
  // nothing.
  void Arm(int function, int occurrence);
  void Disarm();
  // Calls of each function since Arm.
  std::vector<int> Calls() const;
  // Whether the chosen call came and failed, and whether it was one that removes a file (an open for
  // deletion only, or the delete disposition).
  bool Faulted() const;
  bool FaultedRemoval() const;

 private:
  std::vector<std::unique_ptr<ResolvedSwap>> resolved_;
  std::vector<std::unique_ptr<ImportSwap>> swaps_;
};
