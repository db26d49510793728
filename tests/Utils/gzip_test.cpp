/*
 * Round-trips data through the gzip functions and checks what inflating refuses. The same call
 * takes gzip members, several in a row, and bare zlib streams, which the helper makes with zlib
 * itself. A refusal is an empty optional, with the reason written to the string if the caller
 * passes one.
 */
#include "Utils/gzip.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace kestrelvane {
namespace {

std::string zlib_compress(const std::string& s) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
           static_cast<uLong>(s.size()));
  // compress() has set n to the size it wrote. Without this cut the spare room from compressBound
  // would trail the stream as zero bytes.
  out.resize(n);
  return out;
}

TEST(Gzip, InflatesGzipMembersAndZlibStreams) {
  std::string csv = "instrument_key,tradingsymbol\nNSE_FO|43885,NIFTY24MAR22000CE\n";
  std::string big(300000, 'x');  // several output buffers
  EXPECT_EQ(gzip_inflate(gzip_deflate(csv)).value(), csv);
  EXPECT_EQ(gzip_inflate(gzip_deflate(big)).value(), big);
  EXPECT_EQ(gzip_inflate(gzip_deflate("a") + gzip_deflate("b")).value(), "ab");
  EXPECT_EQ(gzip_inflate(zlib_compress(csv)).value(), csv);
  EXPECT_EQ(gzip_inflate(gzip_deflate("")).value(), "");
}

TEST(Gzip, CorruptTruncatedOrOversizedDataGivesNothingWithAReason) {
  std::string good = gzip_deflate(std::string(5000, 'y'));
  struct Case {
    std::string data;
    std::string reason_part;
  };
  std::string flipped = good;
  // XOR with a nonzero value is sure to change the byte, whatever it was.
  flipped[good.size() / 2] ^= 0x5A;
  const Case cases[] = {
      {good.substr(0, good.size() / 2), "truncated"},
      {"this is not gzip", "corrupt"},
      {"", "truncated"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(gzip_inflate(c.data, &why).has_value());
    EXPECT_NE(why.find(c.reason_part), std::string::npos) << why;
  }
  EXPECT_FALSE(gzip_inflate(flipped).has_value());
  std::string why;
  // The limit applies to the inflated size: 5000 bytes against 1000.
  EXPECT_FALSE(gzip_inflate(good, &why, 1000).has_value());
  EXPECT_EQ(why, "inflated data larger than 1000 bytes");
}

}  // namespace
}  // namespace kestrelvane
