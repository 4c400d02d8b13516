// The three operations behind the exported entry points.
#ifndef NORV_FILTER_DRIVERS_H
#define NORV_FILTER_DRIVERS_H

#include "filter/filter_api.h"

namespace norv {

FltStatus probeFile(FltInfoRequest& request);
FltStatus loadFile(FltLoadRequest& request);
FltStatus saveFile(FltSaveRequest& request);

}  // namespace norv

#endif  // NORV_FILTER_DRIVERS_H
