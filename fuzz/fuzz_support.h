// Shared pieces of the REST reply fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "Utils/http_client.h"
#include "Utils/value.h"

namespace kestrelvane::fuzzing {

// A reply built from arbitrary bytes: the first byte picks the HTTP status,
// the rest is the body.
inline HttpResponse response_of(const std::uint8_t* data, std::size_t size) {
  static constexpr long statuses[] = {200, 201, 202, 400, 401, 403, 404, 429, 500, 502};
  HttpResponse r;
  r.status = size == 0 ? 200 : statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
  if (size > 1) r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  return r;
}

// Readers may refuse a reply with an exception (the adapter's frame catches
// it); anything else (a crash, a read out of bounds, a foreign exception)
// ends the run.
template <typename F>
void refusal_allowed(F&& read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace kestrelvane::fuzzing
