/*
 * Builds the tags orders go out with and reads tags found in a book. The length tells the older
 * form from the marked one, and the characters after the prefix tell which installation placed the
 * order.
 */
#include "broker/order_tag.h"

#include <string>
#include <string_view>

#include "broker/adapter_support.h"
#include "broker/broker_call.h"
#include "db/installation_mark.h"

namespace kestrelvane {

std::string installation_mark() { return kept_installation_mark(); }

std::string new_client_order_tag() {
  return new_order_tag(std::string(ORDER_TAG_PREFIX) + installation_mark(), ORDER_TAG_DIGITS);
}

bool is_client_order_tag(std::string_view tag) {
  return is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS) ||
         is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS + static_cast<int>(INSTALLATION_MARK_DIGITS));
}

TagOwner client_order_tag_owner(std::string_view tag) {
  if (is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS)) return TagOwner::Ours;
  if (!is_order_tag(tag, ORDER_TAG_PREFIX, ORDER_TAG_DIGITS + static_cast<int>(INSTALLATION_MARK_DIGITS)))
    return TagOwner::None;
  // With the prefix kv, a tag starting kv12ab gives substr(2, 4) = 12ab, which must equal this
  // installation's mark.
  return tag.substr(ORDER_TAG_PREFIX.size(), INSTALLATION_MARK_DIGITS) == installation_mark() ? TagOwner::Ours
                                                                                              : TagOwner::AnotherCopy;
}

}  // namespace kestrelvane
