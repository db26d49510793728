// The Fyers data socket from arbitrary bytes: the decoder may refuse a frame
// (std::runtime_error) but every record it gives must print as JSON, also
// when a later frame updates a topic an earlier one named.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "broker/fyers/fyers_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  const fyers::Bytes all(reinterpret_cast<const char*>(data), size);
  fyers::HsmDecoder decoder;
  decoder.set_topics({{"sf|nse_cm|3045", "NSE:SBIN-EQ"}});
  // The input as two frames: the second can update topics of the first.
  const std::size_t cut = size / 2;
  for (const fyers::Bytes& frame : {all.substr(0, cut), all.substr(cut), all}) {
    fyers::HsmDecoder::Result result;
    try {
      result = decoder.decode(frame);
    } catch (const std::runtime_error&) {
      continue;
    }
    for (const Json& record : result.records) {
      (void)record.dump();
      try {
        (void)fyers::normalize_tick(record);
      } catch (const std::runtime_error&) {
      }
    }
  }
  return 0;
}
