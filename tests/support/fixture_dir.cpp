/*
 * Hands out the folder held in KESTREL_FIXTURES_DIR through one function.
 */
#include "support/fixture_dir.h"

namespace kestrelvane::test {

const char* fixtures_dir() { return KESTREL_FIXTURES_DIR; }

}  // namespace kestrelvane::test
