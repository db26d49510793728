/*
 * Keeps the registered views in one process-wide list, in the order they were added, and hands it
 * out read-only.
 */
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

std::vector<View>& view_list() {
  // Built on first use, so static registrations in other files can append whatever the
  // initialisation order.
  static std::vector<View> all;
  return all;
}

}  // namespace

void register_view(View view) { view_list().push_back(std::move(view)); }

const std::vector<View>& registered_views() { return view_list(); }

}  // namespace kestrelvane::shots
