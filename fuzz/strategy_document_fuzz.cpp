// Strategy documents from arbitrary bytes, as Import, Validate and Load from
// File read them: the check never throws or crashes, and a document it
// passes is carried into a record and written back out.
#include <string_view>

#include "fuzz_support.h"
#include "strategy/strategy_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_strategy_document(text);
  const DocumentCheck check = check_strategy_document(text);
  if (!check.ok()) {
    if (check.message.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  (void)imported_fields(check.document);
  (void)count_engine_rules(check.document);
  // Text that is not UTF-8 cannot be written: the export refuses it.
  fuzzing::refusal_allowed([&] { (void)format_strategy_document(check.document); });
  return 0;
}
