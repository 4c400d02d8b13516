// SPDX-License-Identifier: Apache-2.0
/* norv_strerror as a C caller reaches it with a number that is no status: C
 * converts any int to the enum, where C++ leaves a value outside the
 * enumerators' range unspecified. */
#include "norv.h"

const char* norvTestStrerrorOfNumber(int number);

const char* norvTestStrerrorOfNumber(int number) { return norv_strerror((norv_status)number); }
