// SPDX-License-Identifier: Apache-2.0
// The sentence an object gives for its last failure: norv_strerror's, or
// one that says which field was wrong, or the system's reason a file could
// not be opened, read, written or put in place. Held in the object, so that
// saying it allocates nothing and cannot fail.
#ifndef NORV_LIBNORV_MESSAGE_H
#define NORV_LIBNORV_MESSAGE_H

#include "norv.h"

namespace norv::lib {

// Room for the longest sentence a field refusal makes, and for the system's
// longest reason after a status's own sentence.
inline constexpr unsigned MESSAGE_SIZE = 256;

struct Message {
  char text[MESSAGE_SIZE] = {};  // "" until a call has failed
  int osError = 0;               // the errno behind it, or 0
};

// norv_strerror's sentence, and nothing else.
void setMessage(Message& message, norv_status status);
// A sentence of the caller's, printf-formatted and cut to MESSAGE_SIZE.
void formatMessage(Message& message, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// norv_strerror's sentence and the system's reason for `osError`:
// "cannot open the file: No such file or directory"; the sentence alone
// for 0.
void setOsMessage(Message& message, norv_status status, int osError);

}  // namespace norv::lib

#endif  // NORV_LIBNORV_MESSAGE_H
