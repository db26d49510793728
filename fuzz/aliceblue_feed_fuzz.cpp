// Arbitrary bytes into the Alice Blue feed decoder (one frame per line, so
// partial updates merge as on a live socket), the tick normaliser and the
// contract-master reader. None may crash or hang; bad frames may throw.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "broker/aliceblue/aliceblue_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ab = kestrelvane::aliceblue;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  ab::FeedBook book;
  book.name("NFO|43214", "NIFTY2532022500CE");
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view frame = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    try {
      const ab::FeedEvent ev = book.decode(frame);
      if (ev.kind == ab::FeedEvent::Kind::Tick) (void)ab::normalize_tick(ev.tick);
    } catch (const std::exception&) {
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::istringstream in{std::string(text)};
  ab::ContractMaster master;
  master.load_csv(in);
  (void)master.find("NFO", "NIFTY2532022500CE");
  (void)master.find("NSE", "NIFTY");
  return 0;
}
