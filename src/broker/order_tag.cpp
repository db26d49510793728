#include "broker/order_tag.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/ip/host_name.hpp>

#include "Utils/digest.h"
#include "broker/adapter_support.h"
#include "broker/broker_call.h"
#include "db/connector.h"

namespace kestrelvane {

namespace {

constexpr std::size_t MARK_DIGITS = 4;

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
  return new_order_tag(std::string(ORDER_TAG_PREFIX) + installation_mark(), ORDER_TAG_DIGITS);
}

bool is_client_order_tag(std::string_view tag) {
  return is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS) ||
         is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS + static_cast<int>(MARK_DIGITS));
}

TagOwner client_order_tag_owner(std::string_view tag) {
  if (is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS)) return TagOwner::Ours;
  if (!is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS + static_cast<int>(MARK_DIGITS))) return TagOwner::None;
  return tag.substr(ORDER_TAG_PREFIX.size(), MARK_DIGITS) == installation_mark() ? TagOwner::Ours
                                                                                : TagOwner::AnotherCopy;
}

}  // namespace kestrelvane
