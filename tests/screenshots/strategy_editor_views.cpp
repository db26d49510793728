// Views of the strategy editor's rule rows, group panels and rules tab.
#include <QVBoxLayout>

#include "gui/theme_manager.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/signal_rules_tab.h"
#include "strategy/presets.h"
#include "strategy_samples.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Builds rule rows, group panels and the rules tab from fixed rules and registers each with a name
// and a size. Single rows go through page_with, which calls make with the page as parent and sets
// the row on a padded, coloured background; panels and tabs are returned as they are. The rules
// come from JSON literals or from sample_record. Each view makes its own data when it is built, so
// filling a group with ten thousand rules changes no other view.
std::unique_ptr<QWidget> page_with(const std::function<QWidget*(QWidget*)>& make) {
  auto page = std::make_unique<QWidget>();
  page->setObjectName("shotPage");
  // The selector names the object, so the background applies to the page alone and is not passed
  // on to the row inside it. The name must match the one set above.
  page->setStyleSheet(QString("QWidget#shotPage { background: %1; }").arg(strategy_editor::color("BG_MAIN", "BG_PANEL")));
  auto* col = new QVBoxLayout(page.get());
  col->setContentsMargins(12, 12, 12, 12);
  col->addWidget(make(page.get()));
  // Takes up the spare height, so the row keeps to the top of the page and is not stretched to
  // fill it.
  col->addStretch();
  return page;
}

Json J(const char* text) { return Json::parse(text); }

// Makes a new record at each call, so a view may change the one it gets.
Json sample_record() { return Json{{"name", "Sample"}, {"engine", sample_engine()}}; }

// A null Json takes the place of a stored rule, which gives the row as it looks before anything is
// chosen.
const ViewRegistration new_row({"rule-row-new",
                                [] { return page_with([](QWidget* p) { return new RuleRowWidget(Json(), 0, p); }); },
                                QSize(1100, 220)});
const ViewRegistration macd_row(
    {"rule-row-macd",
     [] {
       return page_with([](QWidget* p) {
         // The operator "between" takes two right-hand operands, here a negative number and a
         // column, so rhs is a list and not the single object the next view has. The left side
         // fills in the sub-column, the shift and all three parameters.
         return new RuleRowWidget(
             J(R"J({"lhs": {"type": "indicator", "indicator": "macd", "sub_col": "HIST", "shift": 1,
                   "params": {"fast": 12, "slow": 26, "signal": 9}},
                   "rhs": [{"type": "scalar", "value": -5}, {"type": "column", "column": "hl2"}],
                   "op": "between", "weight": 2.5})J"),
             1, p);
       });
     },
     QSize(1300, 260)});
const ViewRegistration locked_row(
    {"rule-row-locked",
     [] {
       return page_with([](QWidget* p) {
         // The J in the raw string's delimiter is needed: the expression ends in a bracket
         // followed by a quote, which would close a raw string without one.
         return new RuleRowWidget(J(R"J({"lhs": {"type": "derived", "expression": "low.rolling(5).min()"},
                                         "op": "<=", "rhs": {"type": "column", "column": "low"}, "weight": 2.0})J"),
                                  2, p);
       });
     },
     QSize(1100, 220)});
const ViewRegistration empty_panel({"group-panel-empty",
                                    [] {
                                      // load() is not called, so the panel shows a group that
                                      // holds no rules.
                                      return std::make_unique<SignalGroupPanel>(
                                          "BUY_PUT", strategy_editor::group_color("BUY_PUT"));
                                    },
                                    QSize(1100, 420)});
const ViewRegistration filled_panel({"group-panel-filled",
                                     [] {
                                       auto panel = std::make_unique<SignalGroupPanel>(
                                           "EXIT_CALL", strategy_editor::group_color("EXIT_CALL"));
                                       // The rules of BUY_CALL fill an EXIT_CALL panel, as the
                                       // sample engine has rules for no other group. The temporary
                                       // record lives until the end of this statement, which
                                       // covers the call.
                                       panel->load(sample_record()["engine"]["BUY_CALL"]);
                                       return panel;
                                     },
                                     QSize(1200, 700)});
const ViewRegistration rules_tab({"signal-rules-tab",
                                  [] {
                                    auto tab = std::make_unique<SignalRulesTab>();
                                    tab->load(sample_record());
                                    return tab;
                                  },
                                  QSize(1300, 760)});
// Ten thousand rules in one group, on their third page after an added rule.
const ViewRegistration many_rules_tab({"signal-rules-tab-10000-rules",
                                       [] {
                                         auto tab = std::make_unique<SignalRulesTab>();
                                         Json record = sample_record();
                                         // A reference into record, so the rules added below land
                                         // in the record itself. It must not be used once record
                                         // has been moved into load().
                                         Json& rules = record["engine"]["BUY_CALL"]["rules"];
                                         // A copy of the first rules, which keeps the cycle at its
                                         // first length while the group grows. With three rules,
                                         // number 3 repeats some[0] and number 4 some[1]. The
                                         // preset must not be empty, or the remainder would divide
                                         // by zero.
                                         const Json some = rules;
                                         while (rules.size() < 10000) rules.push_back(some[rules.size() % some.size()]);
                                         tab->load(std::move(record));
                                         // Pages count from zero, so 2 is the third. The call
                                         // comes after load(), which brings the rules that make up
                                         // the pages.
                                         tab->panel("BUY_CALL")->show_page(2);
                                         return tab;
                                       },
                                       QSize(1300, 700)});

// The same on their last page: five-digit rule numbers, 9951 to 10000.
const ViewRegistration many_rules_last_page({"signal-rules-tab-10000-rules-last-page",
                                             [] {
                                               auto tab = std::make_unique<SignalRulesTab>();
                                               Json record = sample_record();
                                               Json& rules = record["engine"]["BUY_CALL"]["rules"];
                                               const Json some = rules;
                                               while (rules.size() < 10000)
                                                 rules.push_back(some[rules.size() % some.size()]);
                                               tab->load(std::move(record));
                                               SignalGroupPanel* panel = tab->panel("BUY_CALL");
                                               // The page count is read after load(), when all the
                                               // rules are in. With 50 rules to a page there are
                                               // 200 pages, and the last has index 199.
                                               panel->show_page(panel->page_count() - 1);
                                               return tab;
                                             },
                                             QSize(1300, 700)});

}  // namespace
}  // namespace kestrelvane::shots
