#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

std::vector<View>& views() {
  static std::vector<View> all;
  return all;
}

}  // namespace

void register_view(View view) { views().push_back(std::move(view)); }

const std::vector<View>& registered_views() { return views(); }

}  // namespace kestrelvane::shots
