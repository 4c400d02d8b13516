// SPDX-License-Identifier: Apache-2.0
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
// system that runs 32-bit code on such a processor. Every processor that
// runs the i686 build has cpuid itself, so it is asked directly, each leaf
// only when the highest leaf says it exists, and always with ecx set, which
// valgrind takes as an input of every leaf.
InstructionSet processorInstructionSet() {
#if NORV_HAS_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(0, 0, eax, ebx, ecx, edx);
  if (eax < 7) return InstructionSet::Baseline;
  __cpuid_count(1, 0, eax, ebx, ecx, edx);
  const bool sse2 = (edx & (1u << 26)) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool bmi = (ebx & (1u << 3)) != 0 && (ebx & (1u << 8)) != 0;
  __cpuid_count(0x80000000u, 0, eax, ebx, ecx, edx);
  if (eax < 0x80000001u) return InstructionSet::Baseline;
  __cpuid_count(0x80000001u, 0, eax, ebx, ecx, edx);
  const bool lzcnt = (ecx & (1u << 5)) != 0;
  return sse2 && bmi && lzcnt ? InstructionSet::Extended : InstructionSet::Baseline;
#else
  return InstructionSet::Baseline;
#endif
}

}  // namespace norv
