// gzip / zlib decompression (zlib underneath), for compressed instrument files.
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelvane {

// The inflated bytes of a gzip file (several concatenated members are joined,
// as gunzip does) or of a zlib stream; the header decides. Nothing when the data
// is truncated or corrupt, or would inflate past `max_output` bytes; `error`
// (when given) then tells why.
std::optional<std::string> gzip_inflate(std::string_view data, std::string* error = nullptr,
                                        std::size_t max_output = std::size_t(1) << 30);

// gzip-compresses `data` (used by tests and fakes to build compressed files).
std::string gzip_deflate(std::string_view data);

}  // namespace kestrelvane
