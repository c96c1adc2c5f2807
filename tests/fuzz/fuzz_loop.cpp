/*
 * Drives a fuzzer's cases one at a time. The constructor turns the environment into a seed, a
 * first index and an end by count or by time; the fuzzer then calls More before each case and
 * draws from CaseRandom within it. More first settles the case it handed out last, then decides
 * whether another one starts, so a loop has to go back to it after every case.
 */
#include "fuzz_loop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr uint32_t kSuiteSeed = 20261221;
constexpr unsigned long long kReportMilliseconds = 10000;

// The variable's text, or empty when it is not set.
std::string Variable(const char* name) {
  char value[64];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof(value));
  // When the buffer is too small the call returns the size it needs, so text of 64 characters or
  // more counts as not set.
  return length == 0 || length >= sizeof(value) ? std::string() : std::string(value, length);
}

}  // namespace

void CountOutcome(OutcomeCounts& counts, uint32_t exitCode, uint32_t detail) {
  ++counts[std::to_string(exitCode) + (detail != 0 ? "/" + std::to_string(detail) : "")];
}

void PrintOutcomes(const OutcomeCounts& counts) {
  printf("; outcomes");
  for (const auto& [name, count] : counts) printf(" %s:%d", name.c_str(), count);
  printf("\n");
}

FuzzLoop::FuzzLoop(const char* name, uint32_t offset, long long suiteCases)
    : name_(name), baseSeed_(kSuiteSeed), cases_(suiteCases) {
  const std::string seed = Variable("FUZZ_SEED");
  const std::string cases = Variable("FUZZ_CASES");
  const std::string seconds = Variable("FUZZ_SECONDS");
  const std::string from = Variable("FUZZ_FROM");
  if (!seed.empty()) baseSeed_ = static_cast<uint32_t>(strtoul(seed.c_str(), nullptr, 10));
  seed_ = baseSeed_ + offset;
  // Handled before FUZZ_CASES, which may put a limit back on the opened count. With both set,
  // whichever is reached first ends the run.
  if (!seconds.empty()) {
    deadline_ = GetTickCount64() + static_cast<unsigned long long>(strtod(seconds.c_str(), nullptr) * 1000);
    cases_ = -1;
  }
  if (!cases.empty()) {
    // With a suite count of 1000, "x2.5" gives 2500 cases and "300" gives 300.
    cases_ = cases[0] == 'x'
                 ? static_cast<long long>(static_cast<double>(suiteCases) * strtod(cases.c_str() + 1, nullptr))
                 : strtoll(cases.c_str(), nullptr, 10);
  }
  if (!from.empty()) first_ = finished_ = strtoll(from.c_str(), nullptr, 10);
  // FUZZ_FROM=40 with FUZZ_CASES=1 ends at 41, so only case 40 runs. An open count stays -1.
  if (cases_ >= 0) cases_ += finished_;  // from here on: the index where the run ends
  longer_ = !seed.empty() || !cases.empty() || !seconds.empty() || !from.empty();
  nextReport_ = GetTickCount64() + kReportMilliseconds;
  // A failure from before the loop must not be blamed on its first case.
  failedBefore_ = testing::Test::HasFailure();
  if (longer_) {
    printf("%s: FUZZ_SEED=%u, cases from %lld, %s%s%s\n", name_, baseSeed_, finished_,
           cases_ < 0 ? "open" : ("to " + std::to_string(cases_)).c_str(), seconds.empty() ? "" : ", seconds ",
           seconds.c_str());
    fflush(stdout);
  }
}

Random FuzzLoop::CaseRandom() const {
  // The index goes in as two 32-bit halves because seed_seq keeps only 32 bits of each value.
  std::seed_seq seeds{seed_, static_cast<uint32_t>(index_), static_cast<uint32_t>(index_ >> 32)};
  return Random(seeds);
}

std::string FuzzLoop::Where() const {
  // Prints the base seed, not seed_, since the constructor adds the offset again on a rerun.
  return "case " + std::to_string(index_) + " (FUZZ_SEED=" + std::to_string(baseSeed_) +
         " FUZZ_FROM=" + std::to_string(index_) + ")";
}

bool FuzzLoop::More(const std::function<void()>& report) {
  // Set only if the previous call handed out a case, so the first call counts nothing.
  if (started_) {
    started_ = false;
    ++finished_;
    if (!failedBefore_ && testing::Test::HasFailure()) {
      printf("%s: case %lld failed; it comes back with FUZZ_SEED=%u FUZZ_FROM=%lld FUZZ_CASES=1 --gtest_filter=%s.%s\n",
             name_, index_, baseSeed_, index_, testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(),
             testing::UnitTest::GetInstance()->current_test_info()->name());
      fflush(stdout);
      return false;
    }
  }
  const unsigned long long now = GetTickCount64();
  if ((cases_ >= 0 && finished_ >= cases_) || (deadline_ != 0 && now >= deadline_)) return false;
  if (longer_ && now >= nextReport_) {
    nextReport_ = now + kReportMilliseconds;
    report();
    fflush(stdout);
  }
  index_ = finished_;
  started_ = true;
  return true;
}
