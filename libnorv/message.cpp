// SPDX-License-Identifier: Apache-2.0
// The objects' messages (message.h). strerror may share one buffer between
// threads, so the reason comes from the reentrant form each C library has.
#include "libnorv/message.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace norv::lib {
namespace {

// glibc's strerror_r is the GNU one (it returns the text) or the POSIX one
// (it fills the buffer and returns 0), by the feature macros: take either.
[[maybe_unused]] const char* reasonFrom(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* reasonFrom(const char* result, const char* /*buffer*/) {
  return result;
}

const char* osReason(int osError, char* buffer, size_t size) {
  buffer[0] = '\0';
#ifdef _WIN32
  const char* reason = strerror_s(buffer, size, osError) == 0 ? buffer : nullptr;
#else
  const char* reason = reasonFrom(strerror_r(osError, buffer, size), buffer);
#endif
  return reason != nullptr && reason[0] != '\0' ? reason : "unknown system error";
}

}  // namespace

void setMessage(Message& message, norv_status status) {
  std::snprintf(message.text, sizeof message.text, "%s", norv_strerror(status));
  message.osError = 0;
}

void formatMessage(Message& message, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message.text, sizeof message.text, format, arguments);
  va_end(arguments);
  message.osError = 0;
}

void setOsMessage(Message& message, norv_status status, int osError) {
  if (osError == 0) {
    setMessage(message, status);
    return;
  }
  char buffer[MESSAGE_SIZE];
  std::snprintf(message.text, sizeof message.text, "%s: %s", norv_strerror(status),
                osReason(osError, buffer, sizeof buffer));
  message.osError = osError;
}

}  // namespace norv::lib
