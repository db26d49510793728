// Every tinted badge, pill, chip and button of the program's windows, in both
// themes: each window is built as the user opens it, and every text that its
// buttons' and labels' style sheets (and its tables' tinted rows) set on a
// fill of their own reads at 4.5:1 on that fill, hover and pressed included. A tint is laid over its
// ground before it reaches a sheet, so the fill a sheet names is what the eye
// gets: a see-through fill under a text fails.
#include "gui/gui_logging.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backtest/gui/candle_detail_popup.h"
#include "config.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/db_installer.h"
#include "db/records_crud.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "gui/contrast.h"
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/dialog_base.h"
#include "gui/popups/popup_kit.h"
#include "gui/popups/signal_console.h"
#include "gui/popups/signal_console_widgets.h"
#include "gui/popups/stats_widget.h"
#include "gui/popups/trade_history.h"
#include "gui/profit_loss/ProfitStoplossSettingGUI.h"
#include "gui/profit_loss/daily_pnl_widget.h"
#include "gui/prompter.h"
#include "gui/status_bar.h"
#include "gui/theme_manager.h"
#include "gui/wizard/wizard_styles.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/gui/strategy_picker_sidebar.h"
#include "strategy/strategy_manager.h"
#include "support/fake_clock.h"
#include "support/gui/drawn_colours.h"
#include "support/gui/popup_fixture.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

// A text colour and the fill it stands on, and where they were found.
struct Shown {
  // Goes into the failure message only: the window or widget name, then the selector or the table
  // cell, so that a failing pair can be found among hundreds.
  std::string where;
  QColor text;
  // Keeps its alpha, because the test fails a see-through fill separately from a poor contrast.
  QColor fill;
};
using Shows = std::vector<Shown>;

// A colour as a style sheet writes it; invalid for what is not one colour
// (transparent, none, a gradient, a palette role).
QColor colour_of(QString value) {
  value = value.trimmed();
  // Anchored at both ends, so a gradient that merely contains an rgba() stop does not match.
  // Channels are whole numbers and the fourth value is optional: rgb(1, 2, 3) leaves group 4 empty
  // and the colour opaque.
  static const QRegularExpression rgba(R"(^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([\d.]+)\s*)?\)$)");
  if (const auto m = rgba.match(value); m.hasMatch()) {
    QColor c(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!m.captured(4).isEmpty()) {
      // As Qt reads it: a fraction up to 1, else 0 to 255.
      const double a = m.captured(4).toDouble();
      // Worked values: 0.5 gives 127 (127.5 cut down), 1 counts as a fraction and gives 255, and
      // 128 is taken as it stands.
      c.setAlpha(a <= 1.0 ? static_cast<int>(a * 255) : static_cast<int>(a));
    }
    return c;
  }
  // Qt accepts "transparent" as a colour name with alpha 0, so it is singled out here. Otherwise a
  // button without a fill would be reported as a see-through one. An empty value, which callers
  // pass for an undeclared property, falls through to the invalid colour below.
  if (value.startsWith('#') || QColor::isValidColor(value)) return value == "transparent" ? QColor() : QColor(value);
  return {};
}

// One block of a sheet. The selector is the whole text before the brace, comma lists included, and
// is empty for declarations written without a block. Property names are held in lower case, and of
// a property declared twice the later value stays.
struct Rule {
  QString selector;
  std::map<QString, QString> declared;
};

// Splits a sheet into its blocks in the order written, which the search for a base text colour in
// shown_in relies on. It is a plain scan for braces, without nesting.
std::vector<Rule> rules_of(QString sheet) {
  // Comments go first, since a brace or semicolon inside one would split the sheet in the wrong
  // place. The match is lazy, so it stops at the nearest end mark, and it may run over several
  // lines.
  static const QRegularExpression comments(R"(/\*.*?\*/)", QRegularExpression::DotMatchesEverythingOption);
  sheet.remove(comments);
  const auto declarations = [](const QString& body) {
    std::map<QString, QString> out;
    for (const QString& part : body.split(';')) {
      const int colon = part.indexOf(':');
      // Splits at the first colon only, so a value may hold further colons. The test also drops
      // the empty piece after a final semicolon, where indexOf gives -1.
      if (colon > 0) out[part.left(colon).trimmed().toLower()] = part.mid(colon + 1).trimmed();
    }
    return out;
  };
  // A sheet set straight on a widget, such as "color: red; background: blue", has no braces and
  // becomes one rule with an empty selector. An empty sheet also ends here, as a rule that
  // declares nothing and that shown_in then skips.
  if (!sheet.contains('{')) return {{QString(), declarations(sheet)}};
  std::vector<Rule> rules;
  int at = 0;
  // `at` marks the end of the last block, so the text from there to the next brace is the
  // selector. In "A{x:1}B{y:2}" the first block spans 1 to 5, `at` becomes 6, and the second
  // selector is read from 6 up to the brace at 7.
  for (int open = sheet.indexOf('{'); open >= 0; open = sheet.indexOf('{', at)) {
    const int close = sheet.indexOf('}', open);
    // An unclosed block ends the scan and the rules found so far are kept.
    if (close < 0) break;
    rules.push_back({sheet.mid(at, open - at).trimmed(), declarations(sheet.mid(open + 1, close - open - 1))});
    at = close + 1;
  }
  return rules;
}

// Every rule of `sheet` for a button or a label (bare declarations: when
// `bare_is_badge`) with a text on a fill of its own; a state (hover, pressed,
// checked, selected) without a text colour takes its rule's. Disabled looks
// are left out.
Shows shown_in(const QString& sheet, const std::string& where, bool bare_is_badge = true) {
  // Matches a state such as ":hover" or ":!checked" but not a sub-control such as
  // "::menu-indicator": the look-behind and look-ahead refuse either half of a double colon.
  static const QRegularExpression state(R"((?<!:):(?!:)!?[a-z-]+)");
  // Whole class names anywhere in the selector, so "QPushButton#save:hover" and a comma list that
  // names a QLabel both count.
  static const QRegularExpression badge(R"(\b(QPushButton|QToolButton|QLabel)\b)");
  const std::vector<Rule> rules = rules_of(sheet);
  const auto declared = [](const Rule& r, const char* name) {
    const auto it = r.declared.find(name);
    return it == r.declared.end() ? QString() : it->second;
  };
  Shows out;
  for (const Rule& rule : rules) {
    // ":!disabled" does not contain this text, so a rule for the enabled state is still checked.
    if (rule.selector.contains(":disabled")) continue;
    // An empty selector says nothing about the widget it styles, so the caller decides through
    // `bare_is_badge`. A rule with a selector has to name a button or a label itself.
    if (rule.selector.isEmpty() ? !bare_is_badge : !rule.selector.contains(badge)) continue;
    QString fill = declared(rule, "background-color");
    // The shorthand is read only where background-color is missing or empty.
    if (fill.isEmpty()) fill = declared(rule, "background");
    // With no single colour as its fill, the text stands on whatever lies behind the widget or on
    // a gradient, and the sheet alone cannot give one pair to measure.
    if (!colour_of(fill).isValid()) continue;
    QString text = declared(rule, "color");
    if (text.isEmpty()) {
      // Finds the colour a state takes over. "QPushButton#go:hover" without a colour is cut to
      // "QPushButton#go", and rules with exactly that selector are searched. The loop does not
      // stop at the first hit, so the last one wins, as with equal rules in a style sheet.
      QString base = rule.selector;
      base.remove(state);
      for (const Rule& other : rules)
        if (other.selector == base && !declared(other, "color").isEmpty()) text = declared(other, "color");
    }
    // A text colour that is found nowhere in this sheet, or is not one plain colour, leaves no
    // pair to compare.
    if (!colour_of(text).isValid()) continue;
    out.push_back({where + " " + rule.selector.simplified().toStdString(), colour_of(text), colour_of(fill)});
  }
  return out;
}

// The sheets of `window` and of everything in it, and the rows of its tables
// that carry a fill of their own.
Shows shown_in(QWidget* window, const std::string& where) {
  Shows out;
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  // findChildren returns the descendants at any depth but not the window itself, whose own sheet
  // often holds the rules for the buttons inside.
  widgets.prepend(window);
  for (QWidget* w : widgets) {
    const std::string name = where + " " + (w->objectName().isEmpty() ? w->metaObject()->className()
                                                                      : w->objectName().toStdString());
    // Bare declarations on a frame or a plain widget are no badge. Rules with a selector are read
    // from any widget's sheet, because a parent's sheet styles the buttons below it.
    const bool badge = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w);
    for (Shown& s : shown_in(w->styleSheet(), name, badge)) out.push_back(std::move(s));
    // A table's own rows (its headers show the same model).
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model() && !qobject_cast<QHeaderView*>(w)) {
      const QAbstractItemModel* model = view->model();
      // Reads the first 200 top-level rows at most, to bound the work on a large model.
      for (int row = 0; row < std::min(model->rowCount(), 200); ++row)
        for (int column = 0; column < model->columnCount(); ++column) {
          const QModelIndex cell = model->index(row, column);
          const QVariant fill = cell.data(Qt::BackgroundRole);
          const QVariant text = cell.data(Qt::ForegroundRole);
          // A pair needs both colours from the model: with one missing, the view supplies the
          // other and the cell does not name it. A cell without text has nothing to read.
          if (!fill.isValid() || !text.isValid() || cell.data().toString().isEmpty()) continue;
          out.push_back({name + " row " + std::to_string(row) + " column " + std::to_string(column),
                         text.value<QBrush>().color(), fill.value<QBrush>().color()});
        }
    }
  }
  return out;
}

// What a part of a shown window draws: its text on its fill, as the eye gets them.
Shown drawn(QWidget* window, QWidget* part, const std::string& where) {
  // Colours are taken from what is painted, so the window has to be on screen first. The wait runs
  // the event loop; if it times out the test is marked failed, but the reading still goes on.
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
  // The helper gives the fill first and Shown takes the text first, hence the changed order in the
  // return. Mixed up, the alpha check would look at the text instead of the fill.
  const auto [fill, ink] = test::drawn_colours(window, part, 2);
  return {where, ink, fill};
}

Json rule_result(const char* rule, bool passed) {
  return Json{{"rule", rule}, {"result", passed}, {"lhs_value", 41.5}, {"rhs_value", 30.0}, {"weight", 1.0}};
}

// Members are built before the constructor body runs and destroyed after the destructor body. The
// temporary folder and the fake clock are therefore in place for the startup check, and still
// there during the last reset.
class TintedLooksTest : public test::ThemedTest {
 protected:
  TintedLooksTest() {
    test::reset_all_singletons();
    // EXPECT and not ASSERT, because the fatal form returns a value expression and does not
    // compile in a constructor.
    EXPECT_TRUE(run_startup_check()->ok);
    strategy_manager();
    set_prompter(prompts);
  }
  ~TintedLooksTest() override {
    set_prompter(nullptr);
    // Widgets closed through deleteLater are still waiting for the event loop. They are deleted
    // here, before the singletons they may refer to are reset.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::reset_all_singletons();
  }

  test::TempDataDir data;
  // The morning of 11 March 2026, Indian time. The orders inserted for the trade history are
  // entered and closed earlier on this same day.
  test::ScopedFakeClock clock{test::ist_instant(2026, 3, 11, 11, 0, 0)};
  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<test::FakeMetrics> metrics = std::make_shared<test::FakeMetrics>();
};

TEST_F(TintedLooksTest, EveryTintedBadgeAndButtonReadsOnItsFillInBothThemes) {
  // A window is held as a function and not as a widget, so that it can be built afresh after each
  // change of theme.
  struct Window {
    const char* name;
    std::function<Shows()> shows;
  };
  const std::vector<Window> windows = {
      {"main window sheet", [] { return shown_in(theme_manager()._build_app_stylesheet(), "app"); }},
      {"status badges",
       [] {
         Shows out;
         // Two vocabularies with seven statuses each make 14 badges.
         for (const auto vocabulary : {BadgeVocabulary::Connection, BadgeVocabulary::General})
           for (const char* status : {"connected", "disconnected", "success", "warning", "error", "info", "neutral"}) {
             StatusBadge badge("Text", status, vocabulary);
             for (Shown& s : shown_in(badge.styleSheet(), status)) out.push_back(std::move(s));
           }
         return out;
       }},
      {"status bar",
       [this] {
         AppStatusBar bar(nullptr, metrics);
         Shows out;
         for (const char* connection : {"Connected", "Disconnected"})
           for (const char* market : {"OPEN", "CLOSED"})
             for (const char* mode : {"algo", "manual"}) {
               // Eight combinations of connection, market and mode. The three badges are read
               // after each update, since an update may restyle them.
               bar.update_status({{"connection_status", connection}, {"market_status", market}}, mode, true);
               for (QLabel* badge : {bar.mode_badge(), bar.conn_badge(), bar.market_badge()})
                 for (Shown& s : shown_in(badge->styleSheet(), badge->text().toStdString())) out.push_back(s);
             }
         return out;
       }},
      {"dialog buttons",
       [] {
         Shows out;
         // The plain button first, then one flag at a time, so each look is seen by itself.
         for (const auto& [primary, danger, accent] :
              {std::tuple{false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}}) {
           std::unique_ptr<QPushButton> button(create_modern_button("Go", primary, {}, nullptr, danger, accent));
           for (Shown& s : shown_in(button->styleSheet(), "button")) out.push_back(std::move(s));
         }
         return out;
       }},
      {"signal console",
       [] {
         DynamicSignalDebugPopup console(nullptr);
         // The pill and the three cards get their states before the console is searched: a fired
         // group, one held back, and one without rules. Looks that depend on a state are then in
         // the sheets.
         console.pill("BUY_CALL")->set_fired(true);
         console.card("BUY_CALL")->update_data(Json::array({rule_result("RSI(length=14) < 30", true)}), true, "AND",
                                               true, 1.0, 0.6);
         // An AND group held back by its second rule: that row is the blocker.
         console.card("BUY_PUT")->update_data(
             Json::array({rule_result("CLOSE > 1", true), rule_result("RSI(length=14) > 70", false)}), false, "AND",
             true, 0.5, 0.6);
         console.card("HOLD")->update_data(Json::array(), false, "AND", false, 0.0, 0.6);
         Shows out = shown_in(&console, "console");
         for (Shown& s : shown_in(console.window_sheet(), "console window")) out.push_back(std::move(s));
         return out;
       }},
      {"stats widget", [] { return shown_in(StatsWidget()._get_style_sheet(), "stats"); }},
      {"trade history",
       [] {
         // The orders below refer to this session by its id.
         const long long session = sessions().create("PAPER", "NSE", "NIFTY", 65, "1m");
         // One gain and one loss, for both signs of a row. The figure is stored as given and not
         // worked out from the prices: 4.5 points on 65 units would be 292.5.
         for (const double pnl : {450.0, -120.0})
           get_db()->execute(
               "INSERT INTO orders (session_id, symbol, position_type, quantity, entry_price, exit_price, pnl, "
               "status, reason_to_exit, entered_at, exited_at) VALUES (?, 'NIFTY2631222500CE', 'Call', 65, 100.0, "
               "104.5, ?, 'CLOSED', 'Target', '2026-03-11T09:20:00', '2026-03-11T09:40:00')",
               {Json(session), Json(pnl)});
         TradeHistoryPopup history;
         auto* table = history.findChild<QTableWidget*>();
         // The wait lets the rows arrive through the event loop. It asks for at least two rows,
         // because this function runs once per theme against the same database and the second run
         // adds two more orders. A missing table makes the wait fail instead of crashing.
         EXPECT_TRUE(QTest::qWaitFor([&] { return table && table->rowCount() >= 2; }, 10000));
         return shown_in(&history, "history");
       }},
      {"strategy picker",
       [] {
         StrategyPickerSidebar picker;
         Shows out;
         // The badge is read after each signal, as the next update replaces its look. The sweep of
         // the whole picker afterwards sees only the last signal, HOLD.
         for (const char* signal : {"WAIT", "BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) {
           picker.hero()->update_data(Json{{"name", "Default Strategy"}}, signal);
           for (Shown& s : shown_in(picker.hero()->badge()->styleSheet(), signal)) out.push_back(std::move(s));
         }
         for (Shown& s : shown_in(&picker, "picker")) out.push_back(std::move(s));
         return out;
       }},
      {"strategy editor", [] { return shown_in(std::make_unique<StrategyEditorWindow>().get(), "editor"); }},
      {"editor buttons",
       [] {
         Shows out;
         // The names are theme tokens and not colours, so the same name gives another colour in
         // the other theme.
         for (const char* colour : {"GREEN", "BLUE", "RED", "YELLOW", "ACCENT"}) {
           std::unique_ptr<QPushButton> ghost(strategy_editor::ghost_button("Ghost", colour));
           std::unique_ptr<QPushButton> solid(strategy_editor::styled_button("Solid", colour, colour, {}));
           for (QPushButton* b : {ghost.get(), solid.get()})
             for (Shown& s : shown_in(b->styleSheet(), colour)) out.push_back(std::move(s));
         }
         for (Shown& s : shown_in(rule_row_sheet(), "rule row")) out.push_back(std::move(s));
         return out;
       }},
      {"candle detail",
       [] {
         auto record = std::make_shared<CandleDebugRecord>();
         record->resolved_signal = "BUY_CALL";
         record->action = "BUY_CALL";
         DebugGroup group;
         group.name = "BUY_CALL";
         group.confidence = 0.8;
         group.fired = true;
         // One rule that passed and one that failed with an error text, so that both outcomes
         // appear in the popup.
         for (const bool passed : {true, false}) {
           DebugRule rule;
           rule.rule = "rsi(14) < 30";
           rule.passed = passed;
           rule.detail = "41.5 < 30";
           rule.error = passed ? std::nullopt : std::optional<DebugText>("no bars");
           group.rules.push_back(rule);
         }
         record->signal_groups = {group};
         CandleDetailPopup popup(record);
         return shown_in(&popup, "candle");
       }},
      {"profit and stop-loss buttons",
       [] {
         // A settings popup: its primary button has a pressed look.
         ProfitStoplossSettingGUI dialog(nullptr, std::make_shared<ProfitStoplossSetting>());
         Shows out;
         for (const QPushButton* button : dialog.findChildren<QPushButton*>())
           for (Shown& s : shown_in(button->styleSheet(), "profit/stop-loss " + button->text().toStdString()))
             out.push_back(std::move(s));
         return out;
       }},
      {"setup wizard",
       [] {
         Shows out;
         // These sheets are checked without building the wizard. Any bare declarations among them
         // count as a badge, which is the default of shown_in.
         for (const auto& [name, sheet] :
              {std::pair{"wizard", wizard_styles::wizard()}, {"live warning", wizard_styles::live_warning()},
               {"yellow note", wizard_styles::yellow_note()}, {"info note", wizard_styles::info_note("PAD_XS", "RADIUS_SM")}})
           for (Shown& s : shown_in(sheet, name)) out.push_back(std::move(s));
         return out;
       }},
      {"daily trade",
       [] {
         // The expiry badge of a weekly and of a monthly-only derivative, and the window's other sheets,
         // its status line and Save button after a save and after a failed one included.
         struct DailyTrade : DailyTradeSettingGUI {
           using DailyTradeSettingGUI::DailyTradeSettingGUI;
           using DailyTradeSettingGUI::set_save_look;
           using DailyTradeSettingGUI::set_status;
         };
         // The local subclass adds nothing of its own: it makes the inherited constructor usable
         // and opens two setters, so the looks after a save can be set without saving.
         DailyTrade dialog(nullptr, std::make_shared<DailyTradeSetting>());
         dialog.show();
         // The badge text is not relied on right after the dialog is shown; the event loop gets up
         // to five seconds to fill it in.
         EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.expiry_badge->text().isEmpty(); }, 5000));
         Shows out;
         for (const char* derivative : {"NIFTY50", "BANKNIFTY"}) {
           // findData gives -1 for an unknown derivative, which would clear the selection. The
           // check that follows catches that, since the current data would then be empty.
           dialog.derivative_combo->setCurrentIndex(dialog.derivative_combo->findData(QString(derivative)));
           EXPECT_EQ(dialog.derivative_combo->currentData().toString(), derivative);
           for (Shown& s : shown_in(dialog.expiry_badge->styleSheet(), dialog.expiry_badge->text().toStdString()))
             out.push_back(std::move(s));
         }
         // Counted before the sweep of the whole dialog adds more, so it proves that each of the
         // two derivatives gave exactly one pair.
         EXPECT_EQ(out.size(), 2u);  // "Weekly + Monthly" and "Monthly Only"
         for (Shown& s : shown_in(&dialog, "daily trade")) out.push_back(std::move(s));
         // The button look and the status line are set together and the dialog is searched again
         // each time, because the second outcome replaces the first.
         for (const auto& [look, token] : {std::pair{"saved", "GREEN"}, {"error", "RED"}}) {
           dialog.set_save_look(look);
           dialog.set_status("Outcome", token);
           for (Shown& s : shown_in(&dialog, std::string("daily trade ") + look)) out.push_back(std::move(s));
         }
         dialog.join_lookups();
         return out;
       }},
      {"daily P&L",
       [] {
         Shows out;
         for (const bool positive : {true, false}) {
           _MetricCard card("Total P&L");
           card.set_value(positive ? "₹+12,450.00" : "₹-320.00", positive);
           card.resize(220, 90);
           // Measured from the drawn pixels and not from a sheet. The card is resized beforehand
           // so that the figure has room to be painted.
           out.push_back(drawn(&card, card.value_label(), positive ? "gain" : "loss"));
         }
         DailyPnLWidget strip(std::make_shared<Config>());
         strip.resize(1200, 120);
         for (const int figure : {4, 5}) out.push_back(drawn(&strip, strip.figure(figure), "figure"));
         return out;
       }},
  };
  for (const char* theme : {"dark", "light"}) {
    // Set before any window of this round is built, since a sheet is composed from the colours of
    // the theme in force at that time.
    theme_manager().set_theme(theme);
    for (const Window& window : windows) {
      // Adds the theme and the window to each failure below, which would otherwise all point at
      // the same two lines.
      SCOPED_TRACE(std::string(theme) + " " + window.name);
      const Shows shows = window.shows();
      EXPECT_FALSE(shows.empty());  // the window was built and its looks read
      for (const Shown& s : shows) {
        // Contrast with a see-through fill says little, as the ground would show through it. Both
        // checks are non-fatal, so one run lists every failing pair of every window.
        EXPECT_EQ(s.fill.alpha(), 255) << s.where << ": a see-through fill " << s.fill.name(QColor::HexArgb).toStdString();
        EXPECT_GE(contrast_ratio(s.text, s.fill), kReadableContrast)
            << s.where << ": " << s.text.name().toStdString() << " on " << s.fill.name().toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace kestrelvane
