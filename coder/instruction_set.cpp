#include "coder/instruction_set.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define NORV_HAS_CPUID 1
#else
#define NORV_HAS_CPUID 0
#endif

namespace norv {

// SSE2 is bit 26 of leaf 1's edx, bmi and bmi2 bits 3 and 8 of leaf 7's
// ebx, lzcnt bit 5 of leaf 0x80000001's ecx. The integer instructions need
// nothing of the operating system, and SSE2's registers are saved by every
// system that runs 32-bit code on such a processor.
InstructionSet processorInstructionSet() {
#if NORV_HAS_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 26)) == 0)
    return InstructionSet::Baseline;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return InstructionSet::Baseline;
  const bool bmi = (ebx & (1u << 3)) != 0 && (ebx & (1u << 8)) != 0;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return InstructionSet::Baseline;
  return bmi && (ecx & (1u << 5)) != 0 ? InstructionSet::Extended : InstructionSet::Baseline;
#else
  return InstructionSet::Baseline;
#endif
}

}  // namespace norv
