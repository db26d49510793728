// The backtest help's topic tree and page list: twelve sections with their
// entries, and the 59 topic pages in build order with their kind, the heading
// where it differs from the name, and the body's resource. Names are written
// with explicit code points: an emoji with U+FE0F and the same emoji without
// it are different names.
#pragma once

#include <string_view>
#include <vector>

namespace kestrelvane::help {

struct HelpSection {
  std::string_view title;
  std::vector<std::string_view> entries;
};

enum class HelpPageKind { Text, Card };

struct HelpCard {
  std::string_view title;
  std::string_view description;
};

struct HelpPage {
  std::string_view name;
  HelpPageKind kind;
  std::string_view heading;  // empty: the name
  std::string_view body;     // text pages: file stem of the body under :/backtest_help/
  std::string_view shown_heading() const { return heading.empty() ? name : heading; }
};

// The tree, in order.
const std::vector<HelpSection>& help_sections();
// The topic pages in build order (the welcome page is not among them).
const std::vector<HelpPage>& help_pages();
// The cards of a card page, in order; empty for any other name.
const std::vector<HelpCard>& help_cards(std::string_view page_name);
// Entries without a page of their own that show the page on the same subject;
// the name itself when it has none.
std::string_view help_entry_target(std::string_view entry);

}  // namespace kestrelvane::help
