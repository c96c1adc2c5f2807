#pragma once
// How many cases each fuzzer runs, and the draws the fuzzers share. In the suite every fuzzer runs a fixed
// number of cases from a fixed seed, so a failure names a case that comes back. The environment makes a
// longer run: FUZZ_SEED (a number), FUZZ_CASES (a count, or "x" and a multiplier of the suite's count) and
// FUZZ_SECONDS (for each fuzzer; with it alone the count is open). Each case draws from its own generator,
// seeded with the seed and its index, so FUZZ_SEED=S FUZZ_FROM=I FUZZ_CASES=1 brings case I of seed S back
// alone.
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <random>
#include <string>

using Random = std::mt19937;

inline size_t Below(Random& random, size_t bound) {
  return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
}
inline bool OneIn(Random& random, size_t n) { return Below(random, n) == 0; }

// Cases counted by how they ended: "<exit code>", or "<exit code>/<detail>" for a detail that is not 0.
using OutcomeCounts = std::map<std::string, int>;
void CountOutcome(OutcomeCounts& counts, uint32_t exitCode, uint32_t detail);
// "; outcomes" and each count, ending the line.
void PrintOutcomes(const OutcomeCounts& counts);

class FuzzLoop {
 public:
  // `offset` keeps the fuzzers' seeds apart; `suiteCases` is the suite's count.
  FuzzLoop(const char* name, uint32_t offset, long long suiteCases);

  long long index() const { return index_; }
  // The current case's own generator.
  Random CaseRandom() const;
  long long finished() const { return finished_ - first_; }  // cases run
  // For SCOPED_TRACE: the case and how to bring it back.
  std::string Where() const;

  // Whether another case runs (it is then index()). Not after a case that failed the test: that case is
  // printed with its seed, and the loop ends. In a longer run `report` prints the counts every ten
  // seconds.
  bool More(const std::function<void()>& report);

 private:
  const char* name_;
  uint32_t baseSeed_;
  uint32_t seed_;
  long long cases_;                  // the index where the run ends; -1: no limit
  unsigned long long deadline_ = 0;  // GetTickCount64; 0: none
  unsigned long long nextReport_ = 0;
  bool longer_ = false;
  bool failedBefore_ = false;
  bool started_ = false;
  long long index_ = 0;
  long long first_ = 0;
  long long finished_ = 0;
};
