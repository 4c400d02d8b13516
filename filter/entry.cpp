// SPDX-License-Identifier: Apache-2.0
// The library edge: the three exported entry points.
#include "filter/drivers.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define NORV_EXPORT __attribute__((visibility("default")))
#else
#define NORV_EXPORT
#endif

extern "C" {

NORV_EXPORT FltStatus FLT_CALL fltInfo(FltInfoRequest* request) {
  return norv::probeFile(*request);
}

NORV_EXPORT FltStatus FLT_CALL fltLoad(FltLoadRequest* request) { return norv::loadFile(*request); }

NORV_EXPORT FltStatus FLT_CALL fltSave(FltSaveRequest* request) { return norv::saveFile(*request); }

}  // extern "C"
