// SPDX-License-Identifier: Apache-2.0
// The row coders are built twice into the library: for the baseline
// instruction set, and for processors that also have lzcnt, bmi and bmi2,
// whose leading-zero count and shifts by any register take the
// renormalisation and the bit window fewer and cheaper instructions on every
// symbol. That build also takes SSE2, which every such processor has and
// which the 32-bit baseline lacks, for the model update's vector sums. Both
// builds compute the same values, so they write and read the same bytes.
//
// rows/row_encoder.cpp and rows/row_decoder.cpp are compiled once as they
// stand and once more through rows/*_extended.cpp, which define
// NORV_EXTENDED_BUILD: what they define between NORV_ROW_BUILD_BEGIN and
// NORV_ROW_BUILD_END lands in namespace norv::baseline or norv::extended, the
// second compiled for those instructions. Their headers stay outside, so
// that no inline function of a header is ever compiled for them out of line.
// coderCreate takes the build for each coder state from what the processor
// reports, and encodeRow and decodeRow call that build's row coder.
#ifndef NORV_CODER_INSTRUCTION_SET_H
#define NORV_CODER_INSTRUCTION_SET_H

#include <cstdint>

namespace norv {

enum class InstructionSet : int32_t { Baseline = 0, Extended = 1 };

// The build that this processor can run: Extended when it has the
// instructions, from cpuid each time it is asked.
InstructionSet processorInstructionSet();

}  // namespace norv

// A _Pragma takes one string literal, whole.
// clang-format off
#if defined(NORV_EXTENDED_BUILD) && (defined(__x86_64__) || defined(__i386__))
#define NORV_ROW_BUILD extended
#if defined(__clang__)
#define NORV_ROW_BUILD_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"sse2,lzcnt,bmi,bmi2\"))), apply_to = function)")
#define NORV_ROW_BUILD_END _Pragma("clang attribute pop")
#else
#define NORV_ROW_BUILD_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"sse2,lzcnt,bmi,bmi2\")")
#define NORV_ROW_BUILD_END _Pragma("GCC pop_options")
#endif
#elif defined(NORV_EXTENDED_BUILD)
// No such instructions on this target: the second build is the first again,
// and the processor never asks for it.
#define NORV_ROW_BUILD extended
#define NORV_ROW_BUILD_BEGIN
#define NORV_ROW_BUILD_END
#else
#define NORV_ROW_BUILD baseline
#define NORV_ROW_BUILD_BEGIN
#define NORV_ROW_BUILD_END
#endif
// clang-format on

#endif  // NORV_CODER_INSTRUCTION_SET_H
