// Views of the backtest help tab: the welcome page, a text page, a card page
// and the topic tree under a search; a card page and the welcome page with
// their cards after the theme changed while they were on screen.
#include "gui/gui_logging.h"

#include <QLineEdit>

#include "backtest/gui/backtest_help_tab.h"
#include "gui/theme_manager.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

std::unique_ptr<QWidget> help_on(const char* page, const char* search = "") {
  auto tab = std::make_unique<BacktestHelpTab>();
  tab->show_page(QString::fromUtf8(page));
  tab->search_box->setText(QString::fromUtf8(search));
  return tab;
}

// Built and shown in the other theme, then switched to this one: the page on
// screen restyles at once.
std::unique_ptr<QWidget> switched_on(const char* page) {
  const QString theme = theme_manager().current_theme();
  theme_manager().toggle();
  auto tab = help_on(page);
  tab->show();
  theme_manager().set_theme(theme);
  return tab;
}

const QSize kSize(1100, 760);
const ViewRegistration welcome({"backtest-help-welcome", [] { return help_on("welcome"); }, kSize});
const ViewRegistration text_page({"backtest-help-text-page", [] { return help_on("\U0001F3AF Entry & Exit Logic"); },
                                  kSize});
const ViewRegistration styled_page(
    {"backtest-help-reading-curves", [] { return help_on("\U0001F4C8 Reading Equity Curves"); }, kSize});
const ViewRegistration card_page({"backtest-help-card-page", [] { return help_on("\U0001F680 Quick Start Guide"); },
                                  kSize});
const ViewRegistration card_page_switched(
    {"backtest-help-card-page-switched", [] { return switched_on("\U0001F680 Quick Start Guide"); }, kSize});
const ViewRegistration welcome_switched({"backtest-help-welcome-switched", [] { return switched_on("welcome"); },
                                         kSize});
const ViewRegistration searched({"backtest-help-search", [] { return help_on("\U0001F6D1 Stop Loss (SL)", "risk"); },
                                 kSize});

}  // namespace
}  // namespace kestrelvane::shots
