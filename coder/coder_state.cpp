// SPDX-License-Identifier: Apache-2.0
#include "coder/coder_state.h"

#include <cstring>

#include "host/kernel_services.h"

namespace norv {
namespace {

// coderCreate zeroes the record, so a symbolCount of 0 marks a model that was never set up and has
// nothing to release.
void releaseModelIfHeld(AdaptiveModel& model) {
  if (model.symbolCount != 0) modelRelease(model);
}

// Undoes a partial coderCreate: whatever it got, in the order of release.
FltStatus abandon(CoderState* state) {
  if (state->ioBuffer != nullptr) krnFree(state->ioBuffer);
  for (AdaptiveModel& model : state->modeModels) releaseModelIfHeld(model);
  releaseModelIfHeld(state->zeroRunModel);
  releaseModelIfHeld(state->oneRunModel);
  // The models lie inside the record, so it goes last.
  krnFree(state);
  return FLT_ERR_NO_MEMORY;
}

}  // namespace

FltStatus coderCreate(CoderState** out, int32_t file, uint32_t width, uint32_t ioCapacity) {
  *out = nullptr;
  // The record keeps the width as int32_t, so a larger one would turn negative.
  if (width > static_cast<uint32_t>(INT32_MAX)) return FLT_ERR_NO_MEMORY;
  auto* state = static_cast<CoderState*>(krnAlloc(sizeof(CoderState)));
  if (state == nullptr) return FLT_ERR_NO_MEMORY;
  // abandon and coderRelease rely on these zeros to tell what was never obtained or attached. They
  // also set low to 0.
  std::memset(state, 0, sizeof(CoderState));
  state->width = static_cast<int32_t>(width);
  state->file = file;
  state->bytesPerRow = static_cast<int32_t>((static_cast<uint64_t>(width) + 7) / 8);
  state->ioCapacity = ioCapacity;
  state->ioBuffer = static_cast<uint8_t*>(krnAlloc(ioCapacity));
  if (state->ioBuffer == nullptr) return abandon(state);
  for (AdaptiveModel& model : state->modeModels) {
    if (modelInit(model, MODE_SYMBOLS) != FLT_OK) return abandon(state);
  }
  if (modelInit(state->oneRunModel, RUN_SYMBOLS) != FLT_OK) return abandon(state);
  if (modelInit(state->zeroRunModel, RUN_SYMBOLS) != FLT_OK) return abandon(state);
  state->instructionSet = processorInstructionSet();
  // With low at 0, coding starts on the full interval [0, CODE_TOP).
  state->high = CODE_TOP;
  state->lastMode = MODE_HISTORY_START;
  state->prevMode = MODE_HISTORY_START;
  *out = state;
  return FLT_OK;
}

// Takes only a record that coderCreate finished: the models and ioBuffer are released unchecked,
// while the row buffers, attached later, may be null. refRow and the two change lists lie in
// refRowBlock and go with it.
void coderRelease(CoderState* state) {
  if (state->refRowBlock != nullptr) krnFree(state->refRowBlock);
  if (state->refTransitions != nullptr) krnFree(state->refTransitions);
  if (state->curTransitions != nullptr) krnFree(state->curTransitions);
  for (AdaptiveModel& model : state->modeModels) modelRelease(model);
  modelRelease(state->zeroRunModel);
  modelRelease(state->oneRunModel);
  krnFree(state->ioBuffer);
  krnFree(state);
}

}  // namespace norv
