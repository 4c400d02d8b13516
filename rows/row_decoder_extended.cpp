// SPDX-License-Identifier: Apache-2.0
// The row decoder once more, for processors with lzcnt, bmi, bmi2 and SSE2
// (coder/instruction_set.h).
#define NORV_EXTENDED_BUILD 1
#include "rows/row_decoder.cpp"  // NOLINT(bugprone-suspicious-include): the second build
