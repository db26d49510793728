/*
 * Sets two glibc malloc thresholds, which also stops glibc adjusting them by itself.
 */
#include "Utils/heap_tuning.h"

#include <malloc.h>

namespace kestrelvane {

void keep_freed_heap() {
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

}  // namespace kestrelvane
