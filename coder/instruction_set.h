// The row coders are built twice into the library: for the baseline
// instruction set, and for processors that also have lzcnt, bmi and bmi2,
// whose leading-zero count and shifts by any register take the
// renormalisation and the bit window fewer and cheaper instructions on every
// symbol. That build also takes SSE2, which every such processor has and
// which the 32-bit baseline lacks, for the model update's vector sums. Both
// builds compute the same values, so they write and read the same bytes;
// which one runs is chosen once, from what the processor reports.
#ifndef NORV_CODER_INSTRUCTION_SET_H
#define NORV_CODER_INSTRUCTION_SET_H

#include <cstdint>

namespace norv {

enum class InstructionSet : int32_t { Baseline = 0, Extended = 1 };

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define NORV_HAS_EXTENDED_BUILD 1
#define NORV_TARGET_EXTENDED __attribute__((target("sse2,lzcnt,bmi,bmi2")))
#else
#define NORV_HAS_EXTENDED_BUILD 0
#define NORV_TARGET_EXTENDED
#endif

// The build the row coders use.
InstructionSet rowCoderInstructionSet();

// Makes the row coders use `set` where the processor has it, the baseline
// otherwise, and returns the set they used before. For tests, which run both
// builds on the same inputs.
InstructionSet chooseRowCoderInstructionSet(InstructionSet set);

}  // namespace norv

#endif  // NORV_CODER_INSTRUCTION_SET_H
