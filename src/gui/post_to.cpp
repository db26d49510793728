#include "gui/post_to.h"

namespace kestrelvane {

std::recursive_mutex& post_hand_over_lock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;  // outlives every late closure
  return *lock;
}

}  // namespace kestrelvane
