#include "broker/order_tag.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

#include <boost/asio/ip/host_name.hpp>
#include <fmt/format.h>

#include "Utils/digest.h"
#include "broker/broker_call.h"
#include "db/connector.h"

namespace kestrelvane {

namespace {

constexpr std::string_view PREFIX = "kv";
constexpr std::size_t MARK_DIGITS = 4;
constexpr int RANDOM_DIGITS = 12;

std::string host_name() {
  try {
    return boost::asio::ip::host_name();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string installation_mark() {
  // Read afresh each time: tests move the database between runs of one process.
  std::error_code ec;
  std::filesystem::path db = std::filesystem::absolute(default_db_path(), ec);
  if (ec) db = default_db_path();
  const std::string identity = host_name() + '\n' + db.lexically_normal().string();
  return sha256_hex(identity).substr(0, MARK_DIGITS);
}

std::string new_client_order_tag() {
  // Straight from the system's entropy: a generator's state would repeat in a
  // forked process, and two orders must never share a tag.
  std::random_device entropy;
  const std::uint64_t bits = ((std::uint64_t{entropy()} << 32) | entropy()) & ((std::uint64_t{1} << 48) - 1);
  return fmt::format("{}{}{:012x}", PREFIX, installation_mark(), bits);
}

bool is_client_order_tag(std::string_view tag) {
  return is_order_tag(tag, PREFIX, RANDOM_DIGITS) ||
         is_order_tag(tag, PREFIX, RANDOM_DIGITS + static_cast<int>(MARK_DIGITS));
}

TagOwner client_order_tag_owner(std::string_view tag) {
  if (is_order_tag(tag, PREFIX, RANDOM_DIGITS)) return TagOwner::Ours;
  if (!is_order_tag(tag, PREFIX, RANDOM_DIGITS + static_cast<int>(MARK_DIGITS))) return TagOwner::None;
  return tag.substr(PREFIX.size(), MARK_DIGITS) == installation_mark() ? TagOwner::Ours : TagOwner::AnotherCopy;
}

}  // namespace kestrelvane
