#include "coder/instruction_set.h"

#include <atomic>

#if NORV_HAS_EXTENDED_BUILD
#include <cpuid.h>
#endif

namespace norv {
namespace {

// SSE2 is bit 26 of leaf 1's edx, bmi and bmi2 bits 3 and 8 of leaf 7's
// ebx, lzcnt bit 5 of leaf 0x80000001's ecx. The integer instructions need
// nothing of the operating system, and SSE2's registers are saved by every
// system that runs 32-bit code on such a processor.
bool processorHasExtended() {
#if NORV_HAS_EXTENDED_BUILD
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 26)) == 0) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool bmi = (ebx & (1u << 3)) != 0 && (ebx & (1u << 8)) != 0;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return bmi && (ecx & (1u << 5)) != 0;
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
