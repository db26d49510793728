/*
 * Inflates gzip or zlib data in 64 KB steps and compresses data to gzip, with the zlib state set
 * up and released inside each call. Inflating reports bad input through an empty optional and a
 * text, while compressing throws if its set-up fails.
 */
#include "Utils/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace kestrelvane {

namespace {
void set(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}
}  // namespace

std::optional<std::string> gzip_inflate(std::string_view data, std::string* error, std::size_t max_output) {
  std::string out;
  std::size_t pos = 0;
  char buf[64 * 1024];
  // One pass per gzip member; a zlib stream has exactly one.
  do {
    z_stream zs{};
    if (inflateInit2(&zs, 32 + MAX_WBITS) != Z_OK) {  // 32: detect gzip or zlib header
      set(error, "inflateInit2 failed");
      return std::nullopt;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(data.size() - pos);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "truncated data" : "inflate error");
        inflateEnd(&zs);
        set(error, "corrupt compressed data: " + why);
        return std::nullopt;
      }
      out.append(buf, sizeof buf - zs.avail_out);
      // out is shared by all members, so the limit covers their sum. It is tested after each
      // chunk, so out can pass it by at most one 64 KB buffer before the call fails.
      if (out.size() > max_output) {
        inflateEnd(&zs);
        set(error, "inflated data larger than " + std::to_string(max_output) + " bytes");
        return std::nullopt;
      }
      // Input used up with room left in buf means inflate has nothing more to give, yet the end
      // was not reached. With buf full there may be pending output, so the loop asks again.
      if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
        inflateEnd(&zs);
        set(error, "corrupt compressed data: truncated data");
        return std::nullopt;
      }
    }
    pos = data.size() - zs.avail_in;
    inflateEnd(&zs);
    // Trailing zero padding after the last member is ignored, as gunzip does.
    while (pos < data.size() && data[pos] == '\0') ++pos;
  } while (pos < data.size());
  return out;
}

std::string gzip_deflate(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // deflateBound is the worst-case size, which leaves room for a single Z_FINISH call to write the
  // whole stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace kestrelvane
