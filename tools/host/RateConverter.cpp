/*
 * Wraps a module resampler bank with a single input, created and initialized once and then fed
 * block by block. Callers check Ready first, because Convert uses the bank untested.
 */
#include "RateConverter.h"

RateConverter::RateConverter(const ModuleApi& api, int rateIndex, int block)
    : api_(api), rateIndex_(rateIndex), bank_(api.ResamplerCreate(1, "host resampler"), BankDestroyer{&api}) {
  if (bank_) api_.ResamplerInit(bank_.get(), block);
}

const float* RateConverter::Convert(const float* stereo, int count, int64_t time, int& produced) {
  // The bank's first plane is the interleaved block.
  const float* const planes[1] = {stereo};
  const float* out = api_.ResamplerConvert(bank_.get(), 0, rateIndex_, count, time, planes);
  produced = out ? api_.ResamplerGetCount(bank_.get(), 0, rateIndex_) : 0;
  return out;
}
