#include "coder/instruction_set.h"

#include <atomic>

namespace norv {
namespace {

bool processorHasExtended() {
#if NORV_HAS_EXTENDED_BUILD
  __builtin_cpu_init();
  return __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

constexpr int32_t UNDECIDED = -1;
std::atomic<int32_t> chosen{UNDECIDED};

InstructionSet usable(InstructionSet set) {
  return set == InstructionSet::Extended && processorHasExtended() ? InstructionSet::Extended
                                                                    : InstructionSet::Baseline;
}

}  // namespace

InstructionSet rowCoderInstructionSet() {
  int32_t set = chosen.load(std::memory_order_relaxed);
  if (set == UNDECIDED) [[unlikely]] {
    // Threads that get here together all store the same answer.
    set = static_cast<int32_t>(usable(InstructionSet::Extended));
    chosen.store(set, std::memory_order_relaxed);
  }
  return static_cast<InstructionSet>(set);
}

InstructionSet chooseRowCoderInstructionSet(InstructionSet set) {
  const InstructionSet before = rowCoderInstructionSet();
  chosen.store(static_cast<int32_t>(usable(set)), std::memory_order_relaxed);
  return before;
}

}  // namespace norv
