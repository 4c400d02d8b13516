// SPDX-License-Identifier: Apache-2.0
// The library's version and the message of every status, in one place.
#include "norv.h"

extern "C" {

// The macro is expanded when the library is built, so a caller can compare this with the
// NORV_VERSION of the header it compiled against.
uint32_t norv_version(void) { return NORV_VERSION; }

const char* norv_version_string(void) { return NORV_VERSION_STRING; }

// Gives string literals, which the caller must not free. setOsMessage may append ": " and the
// system's reason, so the sentences carry no closing full stop.
const char* norv_strerror(norv_status status) {
  switch (status) {
    case NORV_OK: return "success";
    case NORV_ERR_ARGUMENT: return "invalid argument";
    case NORV_ERR_STATE: return "call out of order";
    case NORV_ERR_NO_MEMORY: return "out of memory";
    case NORV_ERR_NOT_NORV: return "not a Norv Proprietary file";
    case NORV_ERR_HEADER_TRUNCATED: return "the file ends inside its header";
    case NORV_ERR_BODY_TRUNCATED: return "the file ends before its last row";
    case NORV_ERR_READ: return "read error";
    case NORV_ERR_WRITE: return "write error";
    case NORV_ERR_OPEN: return "cannot open the file";
    case NORV_ERR_CREATE: return "cannot create the file";
    case NORV_ERR_WIDTH_LIMIT: return "image wider than the decoder's limit";
    case NORV_ERR_HEIGHT_LIMIT: return "image taller than the decoder's limit";
    case NORV_ERR_PIXEL_LIMIT: return "image with more pixels than the decoder's limit";
  }
  // Reached by a value that matches no case, such as an int cast by the Python strerror, which
  // needs a non-null result to build its std::string.
  return "unknown status";
}

}  // extern "C"
