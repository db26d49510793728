// The main window's menus, kept windows, settings saves, backup and restore,
// Clear Cache and closing, on a window over the fake broker and a real store
// in a temporary folder.
#include "TradingGUI.h"
#include "gui/gui_logging.h"
#include "main_window_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "broker/brokerage_setting.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/secret_box.h"
#include "gui/main_window/settings_dialogs.h"
#include "gui/theme_manager.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/reentry_setting.h"
#include "settings/trading_mode_setting.h"
#include "strategy/strategy_manager.h"

namespace kestrelvane {
namespace {

// Drives a real main window through its menu and button handlers and checks what reaches the
// screen, the settings store, the engine and the disk. Boxes and file choices go through the
// scripted prompter: a test queues answers or paths before it calls a handler, then reads the
// boxes that were shown. A restore ends on a later turn of the event loop, so tests count the
// boxes, start it and pump events until one more appears. Small doubles take the place of popups,
// owned by the window and watched through raw pointers. Teardown waits for the window's workers
// before the window and its store go away.
struct LogDouble : LogPopupApi {
  QWidget w;
  std::vector<QString> lines;
  QWidget* widget() override { return &w; }
  void append_log(const QString& text) override { lines.push_back(text); }
};

// The widget is a plain member, so a test can ask for its visibility for as long as the window
// keeps this object.
struct PlainWindow : TradeHistoryApi {
  QWidget w;
  QWidget* widget() override { return &w; }
  void load_trades() override {}
};

class MenusTest : public test::MainWindowTest {
 protected:
  // The base set-up runs first because the path hangs off its temporary folder. Only the path is
  // set: tests that write their own files create the folder, the backup tests leave that to the
  // window.
  void SetUp() override {
    test::MainWindowTest::SetUp();
    backups = data_dir_.path() / "backups";
  }
  // Workers must end before the base teardown destroys the window they report to. The window may
  // already be null, as after the test that resets it itself. Dialogs installed by a test are
  // taken out again so that the next one does not get them.
  void TearDown() override {
    if (window) window->wait_for_workers(20000);
    reset_settings_dialogs();
    test::MainWindowTest::TearDown();
  }
  // The usual options with one change: backups go to the test's temporary folder.
  TradingGUI& open_with_backups() {
    auto o = options();
    o.backup_folder = backups.string();
    return open(o);
  }
  // The file is read on a worker: the outcome's box comes on a later turn.
  void restore_and_wait(TradingGUI& w) {
    // Earlier boxes may still be in the list, so the wait is for one more than now, not for any
    // box. A fatal assertion leaves only this helper, so callers go on to check the newest title
    // themselves.
    const std::size_t before = boxes->shown.size();
    w._restore_config();
    ASSERT_TRUE(pump_until([&] { return boxes->shown.size() > before; }));
  }
  // Every stored setting of the four groups and the raw secrets, as one text.
  std::string stored_settings() {
    std::string out;
    // The fixed key order makes equal stores give equal text. Values are dumped as stored, so a
    // secret rewritten in another protected form would count as a change too.
    for (const auto& row : get_db()->fetchall("SELECT key, value FROM app_kv ORDER BY key")) out += row.dump() + "\n";
    return out;
  }
  // Meant for a folder with exactly one file: with several, the last one the iterator happens to
  // give wins. An empty folder gives an empty path, and a folder that does not exist makes the
  // iterator throw.
  std::filesystem::path only_backup() {
    std::filesystem::path found;
    for (const auto& e : std::filesystem::directory_iterator(backups)) found = e.path();
    return found;
  }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before a restore can open it.
  void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  // The copies of the database a restore keeps beside it.
  std::vector<std::filesystem::path> safety_copies() {
    // Directory order is unspecified, so callers compare counts or sets and never positions.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(get_db()->path()).parent_path()))
      if (e.path().filename().string().find(".before-restore-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  // Stores known values in three groups: a lot size of 50 and a take-profit of 12.5 are what later
  // checks expect to find again. The mode group is left alone, and tests that need Live set it
  // themselves.
  void fill_settings(TradingGUI& w) {
    w.brokerage_setting->set_client_id("CLIENT-1");
    w.brokerage_setting->set_secret_key("s3cret");
    w.brokerage_setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(w.brokerage_setting->save());
    w.daily_setting->set_lot_size(50);
    ASSERT_TRUE(w.daily_setting->save());
    w.profit_loss_setting->set_tp_percentage(12.5);
    ASSERT_TRUE(w.profit_loss_setting->save());
  }
  std::filesystem::path backups;
};

TEST_F(MenusTest, MenuTree) {
  TradingGUI& w = open();
  struct Entry {
    QString menu, text, shortcut, tip;
    bool checkable;
  };
  // Rows stand in the order shown, because the comparison goes index by index. The theme row
  // follows the theme in use once the window is open. The density submenu appears twice: as an
  // entry of View, and as three rows at the end for its own choices.
  const std::vector<Entry> expected = {
      {"File", "🔄 Restart Application", "", "", false},
      {"File", "❌ Exit", "Ctrl+Q", "", false},
      {"View", "📝 Show Logs", "", "View application logs", false},
      {"View", "📊 Show Trade History", "", "View trade history", false},
      {"View", "📈 Show Statistics", "", "View trading statistics", false},
      {"View", "🔬 Dynamic Signal Debug", "", "Debug signal generation", false},
      {"View", "🌐 Connection Monitor", "", "Monitor broker connections", false},
      {"View", "💻 System Monitor", "", "Monitor system performance", false},
      {"View", "⚡ Strategy Picker", "", "", false},
      {"View", "📋 Strategy Editor", "", "", false},
      {"View", theme_manager().is_dark() ? "🌙  Dark Theme" : "☀️  Light Theme", "Ctrl+T", "", true},
      {"View", "📏 Display Density", "", "", false},
      {"View", "❌ Close All Popups", "", "", false},
      {"Settings", "⚙️ Strategy Settings", "", "", false},
      {"Settings", "📅 Daily Trade Settings", "", "", false},
      {"Settings", "💰 Profit & Loss Settings", "", "", false},
      {"Settings", "🔄 Re-Entry Guard Settings", "", "", false},
      {"Settings", "🏦 Brokerage Settings", "", "", false},
      {"Settings", "🔑 Manual Broker Login", "", "", false},
      {"Settings", "🎮 Trading Mode Settings", "", "", false},
      {"Tools", "💾 Backup Configuration", "", "", false},
      {"Tools", "📂 Restore Configuration", "", "", false},
      {"Tools", "🗑️ Clear Cache", "", "", false},
      {"Tools", "📊 Strategy Backtester", "Ctrl+B", "", false},
      {"Help", "ℹ️ About", "", "", false},
      {"Help", "📚 Documentation", "", "", false},
      {"Help", "🔄 Check for Updates", "", "", false},
      {"📏 Display Density", "🔹 Compact", "", "", true},
      {"📏 Display Density", "🔸 Normal", "", "", true},
      {"📏 Display Density", "🔹 Relaxed", "", "", true},
  };
  // The text a menu shows: "&&" is a literal "&", a lone "&" marks the next letter.
  const auto shown = [](QString text) { return text.replace("&&", "\x1f").remove('&').replace("\x1f", "&"); };
  std::vector<Entry> actual;
  // Only the menu bar's own menus are walked. A submenu counts here as one entry of its parent,
  // and its children are not followed.
  for (QAction* top : w.menuBar()->actions()) {
    QMenu* menu = top->menu();
    for (QMenu* m : {menu}) {
      for (QAction* a : m->actions()) {
        if (a->isSeparator()) continue;
        // Qt returns an action's text, without its mnemonic mark, as the tooltip when none was
        // set. A tooltip equal to the shown text is therefore recorded as none, which is why Exit
        // expects an empty tip.
        actual.push_back({m->title(), shown(a->text()), a->shortcut().toString(),
                          a->toolTip() == shown(a->text()) ? "" : a->toolTip(), a->isCheckable()});
      }
    }
  }
  // Added last to match the table's end. Shortcut and tip are written as empty here, so for these
  // three rows only text, order and checkability are really compared.
  for (QAction* a : w._density_menu->actions())
    actual.push_back({w._density_menu->title(), a->text(), "", "", a->isCheckable()});
  // Fatal on purpose: the loop below indexes both lists by the expected size and would run past a
  // shorter one.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].text.toStdString());
    EXPECT_EQ(actual[i].menu, expected[i].menu);
    EXPECT_EQ(actual[i].text, expected[i].text);
    EXPECT_EQ(actual[i].shortcut, expected[i].shortcut);
    EXPECT_EQ(actual[i].tip, expected[i].tip);
    EXPECT_EQ(actual[i].checkable, expected[i].checkable);
  }
}

TEST_F(MenusTest, ThemeDensityAndKeptWindows) {
  TradingGUI& w = open();
  // The starting theme is read, not assumed, so the test holds for either. The label names the
  // theme in use and the check mark means dark: starting dark, one toggle gives the light label,
  // unchecked.
  const bool dark = theme_manager().is_dark();
  // What the central area paints in its margin, and what it should.
  const auto central_fill = [&] {
    EXPECT_TRUE(w.centralWidget()->styleSheet().contains("QFrame#buttonPanel"));  // its own looks stay with it
    // Grabbing renders the widget into an image without showing the window. The pixel at (1, 1)
    // lies in the margin, outside the panels.
    return w.centralWidget()->grab().toImage().pixelColor(1, 1);
  };
  // The palette is read on each call, so after a toggle the expected colour is the new theme's.
  const auto bg_main = [] { return QColor(QString::fromStdString((*theme_manager().palette())["BG_MAIN"])); };
  EXPECT_EQ(central_fill(), bg_main());
  w._toggle_theme();
  EXPECT_EQ(w._theme_action->text(), dark ? "☀️  Light Theme" : "🌙  Dark Theme");
  EXPECT_EQ(w._theme_action->isChecked(), !dark);
  EXPECT_EQ(central_fill(), bg_main());
  // The second toggle returns to the starting theme, which also checks the change in the other
  // direction.
  w._toggle_theme();
  EXPECT_EQ(w._theme_action->isChecked(), dark);
  EXPECT_EQ(central_fill(), bg_main());

  w._set_density("compact");
  w._set_density("compact");  // the current one stays checked
  // Each action is checked exactly when its value is the chosen one, so this also catches a second
  // density left checked.
  for (const auto& [action, value] : w._compact_menu_actions) EXPECT_EQ(action->isChecked(), value == "compact");
  w._set_density("normal");

  // The log popup gets the last 500 lines on every show, built once.
  int built = 0;
  // The window owns the popup. This pointer stays good only because the window keeps the same
  // object between shows.
  LogDouble* log = nullptr;
  // Starts from the factories in place and replaces one, so the other popups keep theirs.
  auto f = neighbour_factories();
  f.log_popup = [&](QWidget*) {
    ++built;
    auto p = std::make_unique<LogDouble>();
    log = p.get();
    return p;
  };
  set_neighbour_factories(f);
  w._log_buffer.clear();
  for (int i = 0; i < 600; ++i) w._log_buffer.push_back(QString::number(i));
  w._show_log_popup();
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(log->lines.size(), 500u);
  EXPECT_EQ(log->lines.front(), "100");
  EXPECT_EQ(log->lines.back(), "599");
  // Closing hides the widget and leaves the popup built. The next show hands over 500 lines again,
  // and as the double never clears its list the total becomes 1000 while the build count stays 1.
  log->w.close();
  w._show_log_popup();
  EXPECT_EQ(built, 1);
  EXPECT_EQ(log->lines.size(), 1000u);
  EXPECT_TRUE(log->w.isVisible());
  // Shown again while on screen: it has every line already.
  w._show_log_popup();
  EXPECT_EQ(log->lines.size(), 1000u);

  // Statistics before an engine: "Not Ready", no popup.
  ASSERT_TRUE(w.wait_for_workers(20000));
  // The workers have ended by now, so none of them is using the engine when the test drops it.
  w.trading_app.reset();
  w._show_stats_popup();
  w._show_signal_debug_popup();
  // The whole list is compared, so each of the two calls gave exactly one box and nothing before
  // them gave any.
  EXPECT_EQ(box_titles(), QStringList({"Not Ready", "Not Ready"}));
  EXPECT_EQ(boxes->shown[0].text, "Trading app not initialized yet.");
  EXPECT_FALSE(w.stats_popup);
}

// The panel's "⚡ Strategy" opens the strategy picker and the connection
// button the connection monitor: each built once with the engine, refreshed
// (the picker) and shown on every press.
TEST_F(MenusTest, TheStrategyAndConnectionButtonsOpenThePickerAndTheMonitor) {
  // Counts refreshes, because the picker must be brought up to date on every press and not only
  // when built. The callbacks offered to it are ignored: this test activates and edits no
  // strategy.
  struct Picker final : StrategyPickerApi {
    QWidget w;
    int refreshed = 0;
    std::shared_ptr<TradingApp> engine;
    QWidget* widget() override { return &w; }
    void refresh() override { ++refreshed; }
    void set_trading_app(const EngineHandle& e) override { engine = e.app; }
    void on_strategy_activated(TextCallback) override {}
    void on_open_editor_requested(std::function<void()>) override {}
  };
  // Its refreshes are not counted: the test looks only at the engine it is built with and at its
  // visibility.
  struct Monitor final : ConnectionMonitorApi {
    QWidget w;
    QWidget* widget() override { return &w; }
    void refresh() override {}
    void set_trading_app(const EngineHandle&) override {}
  };
  int pickers = 0, monitors = 0;
  Picker* picker = nullptr;
  Monitor* monitor = nullptr;
  std::shared_ptr<TradingApp> picker_engine, monitor_engine;
  auto f = neighbour_factories();
  f.strategy_picker = [&](const EngineHandle& e, QWidget*) {
    ++pickers;
    picker_engine = e.app;
    auto p = std::make_unique<Picker>();
    picker = p.get();
    return p;
  };
  f.connection_monitor = [&](const EngineHandle& e, QWidget*) {
    ++monitors;
    monitor_engine = e.app;
    auto m = std::make_unique<Monitor>();
    monitor = m.get();
    return m;
  };
  set_neighbour_factories(f);
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(20000));
  // Checked first because a click on a disabled button does nothing in Qt, and the test would then
  // fail later with a less telling message.
  ASSERT_TRUE(w.btn_strategy->isEnabled());
  ASSERT_TRUE(w.btn_connection->isEnabled());

  w.btn_strategy->click();
  ASSERT_NE(picker, nullptr);
  EXPECT_TRUE(picker->w.isVisible());
  // The first press already refreshes once, after the build, so the second press must bring the
  // count to 2.
  EXPECT_EQ(picker->refreshed, 1);
  EXPECT_EQ(picker_engine, w.trading_app);
  w.btn_connection->click();
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->w.isVisible());
  EXPECT_EQ(monitor_engine, w.trading_app);

  // Both are closed first, so that being visible afterwards can only come from the second press.
  picker->w.close();
  monitor->w.close();
  w.btn_strategy->click();
  w.btn_connection->click();
  EXPECT_EQ(pickers, 1);
  EXPECT_EQ(monitors, 1);
  EXPECT_EQ(picker->refreshed, 2);
  EXPECT_TRUE(picker->w.isVisible());
  EXPECT_TRUE(monitor->w.isVisible());
  // With an engine in place neither button may fall back to a "Not Ready" box.
  EXPECT_TRUE(boxes->shown.empty());
}

TEST_F(MenusTest, SettingsSaveReloadsTheModelsAndReachesTheEngine) {
  TradingGUI& w = open();
  SettingsDialogs dialogs;
  // Plays the user's part in the dialog. It saves 25 through a model of its own and leaves the
  // window's model alone, so the window can show 25 only if the saved callback makes it reload
  // from the store.
  dialogs.daily = [](QWidget*, std::shared_ptr<DailyTradeSetting>, std::shared_ptr<TradingApp>,
                     SettingsDialogs::Saved saved) {
    DailyTradeSetting other;
    other.load();
    other.set_lot_size(25);
    other.save();
    saved();
    return true;
  };
  set_settings_dialogs(dialogs);
  w._open_daily();
  EXPECT_EQ(w.daily_setting->lot_size(), 25);
  // These compare pointers, not values: the engine must hold the very model objects the window
  // reloads, or a later save would not reach it.
  EXPECT_EQ(w.trading_app->trade_config(), w.daily_setting);
  EXPECT_EQ(w.trading_app->profit_loss_config(), w.profit_loss_setting);
  EXPECT_EQ(w.trading_app->reentry_setting(), w.reentry_setting);
  EXPECT_TRUE(logs.contains("[TradingGUI._on_settings_saved] Settings pushed to running engine"));
  w._open_pnl();  // this build's dialog list has none here
  EXPECT_EQ(box_titles().back(), "Not Available");
}

TEST_F(MenusTest, BackupThenRestoreGivesTheValuesBackProtected) {
  TradingGUI& w = open_with_backups();
  fill_settings(w);
  // Saved as Live so that the backup is taken from a Live setup. Paper after the restore is then
  // the restore's doing.
  w.trading_mode_setting->set_mode(TradingMode::LIVE);
  w.trading_mode_setting->set_allow_live_trading(true);
  ASSERT_TRUE(w.trading_mode_setting->save());
  w._backup_config();
  ASSERT_EQ(box_titles().back(), "Backup Complete");
  const auto file = only_backup();
  struct stat st {};
  // The mask 0777 drops the file type bits and leaves the permissions: the file is for its owner
  // alone, and so is the folder, which the backup itself had to create.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(backups.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching the whole text covers a plain copy of the secret under any key, not just in its own
  // member.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  const Json doc = Json::parse(text);
  EXPECT_TRUE(secret_box::is_protected(doc["brokerage"]["secret_key"].get<std::string>()));

  // Both values change after the backup, so finding "s3cret" and 50 again proves they came from
  // the file and were not simply left in place.
  w.brokerage_setting->set_secret_key("changed");
  w.brokerage_setting->save();
  w.daily_setting->set_lot_size(75);
  w.daily_setting->save();
  boxes->files.push_back(QString::fromStdString(file.string()));
  restore_and_wait(w);
  ASSERT_EQ(box_titles().back(), "Restore Complete") << boxes->shown.back().text.toStdString();
  // New models are loaded from the store, so the checks see what was written and not what the
  // window holds in memory.
  BrokerageSetting stored;
  stored.load();
  EXPECT_EQ(stored.secret_key(), "s3cret");
  EXPECT_EQ(stored.client_id(), "CLIENT-1");
  DailyTradeSetting daily;
  daily.load();
  EXPECT_EQ(daily.lot_size(), 50);
  TradingModeSetting mode;
  mode.load();
  EXPECT_EQ(mode.mode(), TradingMode::PAPER);  // a Live backup restores as Paper
  EXPECT_FALSE(mode.allow_live_trading());
  // Stored protected, and the previous database kept where it opens.
  const auto raw = get_db()->fetchone("SELECT value FROM app_kv WHERE key = 'brokerage:secret_key'");
  ASSERT_TRUE(raw);
  // The model hands the secret back in plain form, as seen above. Only the raw row shows how it is
  // kept.
  EXPECT_TRUE(secret_box::is_protected((*raw)["value"].get<std::string>()));
  std::filesystem::path kept;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(get_db()->path()).parent_path()))
    if (e.path().filename().string().find(".before-restore-") != std::string::npos) kept = e.path();
  ASSERT_FALSE(kept.empty());
  // Opening the copy and finding its table shows that it is a usable database, not merely a file
  // with the right name.
  DatabaseConnector previous(kept.string());
  EXPECT_TRUE(previous.table_exists("app_kv"));
}

TEST_F(MenusTest, RestoreTakesPlainSecretsAndLeavesAMissingGroup) {
  TradingGUI& w = open_with_backups();
  fill_settings(w);
  std::filesystem::create_directories(backups);
  Json broker = w.brokerage_setting->to_dict();
  // Without the protection prefix the text is taken as the secret itself.
  broker["secret_key"] = "plain-secret";
  const auto file = backups / "plain.json";
  // Daily has a single member and pnl is absent. The lot size goes from 50 to 30, while the
  // take-profit must keep the 12.5 stored before.
  write_file(file, Json{{"brokerage", broker}, {"daily", {{"lot_size", 30}}}}.dump());
  boxes->files.push_back(QString::fromStdString(file.string()));
  restore_and_wait(w);
  ASSERT_EQ(box_titles().back(), "Restore Complete") << boxes->shown.back().text.toStdString();
  BrokerageSetting stored;
  stored.load();
  EXPECT_EQ(stored.secret_key(), "plain-secret");
  ProfitStoplossSetting pnl;
  pnl.load();
  EXPECT_EQ(pnl.tp_percentage(), 12.5);
  DailyTradeSetting daily;
  daily.load();
  EXPECT_EQ(daily.lot_size(), 30);
}

TEST_F(MenusTest, BadOrForeignFilesAndAFailedWriteChangeNothing) {
  auto o = options();
  o.backup_folder = backups.string();
  // Stays on for every case, but only one of them carries three groups and so reaches a third
  // write. The others hold one group at most.
  o.fault_at = "restore_third";
  TradingGUI& w = open(o);
  fill_settings(w);
  std::filesystem::create_directories(backups);
  // Each altered copy starts from the complete group, so the one change made to it is the only
  // reason for a refusal.
  Json broker = w.brokerage_setting->to_dict();
  Json foreign_broker = broker;
  // The prefix marks the value as protected, so a restore may not take it for plain text the way
  // it takes an unmarked secret. It has to be refused when it cannot be opened here.
  foreign_broker["secret_key"] = std::string(secret_box::PREFIX) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  Json no_secret = broker;
  no_secret.erase("secret_key");
  struct Case {
    std::string name, text;
    std::string says = "";  // the refusal's text, where it matters
  };
  // Some cases put good values beside the bad one to show that nothing is stored in part: a valid
  // week of 1 goes with the refused loss limit, and valid brokerage and daily groups come before
  // the failing third write.
  const std::vector<Case> cases = {
      {"not JSON", "{not json"},
      {"an array", "[1, 2]"},
      {"wrong type", Json{{"daily", {{"lot_size", "fifty"}}}}.dump()},
      {"member not an object", Json{{"pnl", 5}}.dump()},
      {"brokerage without secret_key", Json{{"brokerage", no_secret}}.dump()},
      {"foreign secrets", Json{{"brokerage", foreign_broker}}.dump()},
      {"third group's write fails", Json{{"brokerage", broker}, {"daily", {{"lot_size", 10}}}, {"pnl", {{"tp_percentage", 3.0}}}}.dump()},
      {"a value storage refuses", Json{{"daily", {{"lot_size", 0}, {"week", 1}}}}.dump(),
       "The setting \"daily.lot_size\" cannot be stored: daily_trade.lot_size: 0 is below 1.0."},
      // Values storage takes but the settings would not keep as they are.
      {"a positive loss limit", Json{{"daily", {{"week", 1}, {"max_daily_loss", 5000.0}}}}.dump(),
       "The setting \"daily.max_daily_loss\" cannot be restored: 5000.0 is outside -1000000 to 0."},
      {"a negative daily target", Json{{"daily", {{"daily_target", -100.0}}}}.dump(),
       "The setting \"daily.daily_target\" cannot be restored: -100.0 is below 0."},
      {"a trade limit past the dialog's", Json{{"daily", {{"max_trades_per_day", 500}}}}.dump(),
       "The setting \"daily.max_trades_per_day\" cannot be restored: 500.0 is outside 1 to 100."},
      {"a negative stop-loss", Json{{"pnl", {{"stoploss_percentage", -7.0}}}}.dump(),
       "The setting \"pnl.stoploss_percentage\" cannot be restored: -7.0 is outside 0.1 to 50."},
      {"a timeframe list the settings refuse", Json{{"daily", {{"mtf_timeframes", "1,five"}}}}.dump(),
       "The setting \"daily.mtf_timeframes\" cannot be restored: the settings refuse 1,five."},
  };
  // Taken once, ahead of all cases. A case that left a trace would fail its own check and those of
  // the cases after it.
  const std::string before = stored_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = backups / "case.json";
    write_file(file, c.text);
    boxes->files.push_back(QString::fromStdString(file.string()));
    restore_and_wait(w);
    EXPECT_EQ(box_titles().back(), "Restore Failed");
    if (!c.says.empty()) {
      EXPECT_EQ(boxes->shown.back().text.toStdString(), c.says);
    }
    EXPECT_EQ(stored_settings(), before);
  }
  // The window's model must be untouched as well, although cases offered lot sizes of 10 and 0.
  EXPECT_EQ(w.daily_setting->lot_size(), 50);
  // A refused restore leaves no safety copy behind.
  EXPECT_TRUE(safety_copies().empty());
}

// The trade state's values the four settings groups put there.
Json settings_in_state() {
  const Json all = state_manager().get_state().get_snapshot().to_json();
  Json out = Json::object();
  // Looked up with at(), which throws for an unknown key, so a renamed value stops the test and is
  // not quietly left out of the comparison.
  for (const char* key :
       {"capital_reserve", "derivative", "expiry", "lot_size", "call_lookback", "put_lookback", "original_call_lookback",
        "original_put_lookback", "max_num_of_option", "lower_percentage", "cancel_after", "sideway_zone_trade",
        "use_mtf_filter", "max_daily_loss", "max_trades_per_day", "daily_target", "min_confidence", "tp_percentage",
        "stoploss_percentage", "trailing_activation_pct", "trailing_sl_at_activation", "trailing_first_profit",
        "max_profit", "profit_step", "loss_step", "take_profit_type", "original_profit_per",
        "original_stoploss_per", "account_balance"})
    out[key] = all.at(key);
  return out;
}

// A restore whose last group cannot be stored is refused whole: the database
// is rolled back, and neither the trade state nor any settings model keeps a
// value of the backup. The paper balance the session traded to stays too.
TEST_F(MenusTest, ARestoreRefusedAtItsLastGroupChangesNothingInMemory) {
  TradingGUI& w = open_with_backups();
  fill_settings(w);
  std::filesystem::create_directories(backups);
  Json broker = w.brokerage_setting->to_dict();
  // All four groups get values that differ from the stored ones, so each has something it could
  // wrongly leave behind in the trade state or in its model.
  broker["client_id"] = "OTHER";
  broker["telegram_chat_id"] = "4242";
  Json daily = w.daily_setting->to_dict();
  daily["derivative"] = "BANKNIFTY";
  daily["lot_size"] = 30;
  daily["call_lookback"] = 3;
  daily["put_lookback"] = 4;
  daily["max_daily_loss"] = -2500.0;
  Json pnl = w.profit_loss_setting->to_dict();
  pnl["tp_percentage"] = 20.0;
  Json mode = w.trading_mode_setting->to_dict();
  mode["paper_balance"] = 55555.0;
  const auto file = backups / "all.json";
  write_file(file, Json{{"brokerage", broker}, {"daily", daily}, {"pnl", pnl}, {"mode", mode}}.dump());
  // Storage refuses the last group's rows, as a full disk would.
  for (const char* when : {"INSERT", "UPDATE"})
    get_db()->execute(std::string("CREATE TRIGGER refuse_mode_") + when + " BEFORE " + when +
                      " ON app_kv WHEN NEW.key LIKE 'trading_mode:%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // Neither the stored paper balance nor the backup's 55555.0. A refused restore that put either
  // of them into the state would show up.
  state_manager().get_state().set_account_balance(123456.5);
  const std::string stored_before = stored_settings();
  const Json state_before = settings_in_state();
  const Json models_before = {{"brokerage", w.brokerage_setting->to_dict()},
                              {"daily", w.daily_setting->to_dict()},
                              {"pnl", w.profit_loss_setting->to_dict()},
                              {"mode", w.trading_mode_setting->to_dict()}};
  // Confirms that the saved daily settings had reached the trade state. Otherwise an unchanged
  // state would say nothing about the backup's lot size of 30.
  ASSERT_EQ(state_before["lot_size"], 50);

  boxes->files.push_back(QString::fromStdString(file.string()));
  restore_and_wait(w);
  ASSERT_EQ(box_titles().back(), "Restore Failed");
  EXPECT_EQ(boxes->shown.back().text, "could not store the mode settings");
  // The groups ahead of mode had no trigger against them, so equal text here means that their
  // writes were undone.
  EXPECT_EQ(stored_settings(), stored_before);
  EXPECT_EQ(settings_in_state(), state_before);
  // The outer parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(models_before, (Json{{"brokerage", w.brokerage_setting->to_dict()},
                                 {"daily", w.daily_setting->to_dict()},
                                 {"pnl", w.profit_loss_setting->to_dict()},
                                 {"mode", w.trading_mode_setting->to_dict()}}));
  EXPECT_TRUE(safety_copies().empty());

  // Stored whole, the same backup reaches the trade state.
  for (const char* when : {"INSERT", "UPDATE"}) get_db()->execute(std::string("DROP TRIGGER refuse_mode_") + when);
  boxes->files.push_back(QString::fromStdString(file.string()));
  restore_and_wait(w);
  ASSERT_EQ(box_titles().back(), "Restore Complete") << boxes->shown.back().text.toStdString();
  const Json after = settings_in_state();
  EXPECT_EQ(after["derivative"], "BANKNIFTY");
  EXPECT_EQ(after["lot_size"], 30);
  EXPECT_EQ(after["call_lookback"], 3);
  EXPECT_EQ(after["max_daily_loss"], -2500.0);
  EXPECT_EQ(after["tp_percentage"], 20.0);
  // Only a restore that is stored whole replaces the traded balance: 123456.5 gives way to the
  // backup's 55555.0.
  EXPECT_EQ(after["account_balance"], 55555.0);
  EXPECT_EQ(w.brokerage_setting->client_id(), "OTHER");
}

TEST_F(MenusTest, TwoRestoresInOneSecondKeepTwoSafetyCopies) {
  TradingGUI& w = open_with_backups();
  fill_settings(w);
  w._backup_config();
  const auto file = only_backup();
  // The backup holds 50. Each round stores its own lot size first, so the copies must hold 20 and
  // 30. The first restore puts 50 back in between, which neither copy may show.
  for (int lot : {20, 30}) {
    w.daily_setting->set_lot_size(lot);
    ASSERT_TRUE(w.daily_setting->save());
    boxes->files.push_back(QString::fromStdString(file.string()));
    const std::size_t shown = boxes->shown.size();
    w._restore_config();  // the clock stands still: both in the same second
    ASSERT_TRUE(pump_until([&] { return boxes->shown.size() > shown; }));  // read on a worker
    ASSERT_EQ(box_titles().back(), "Restore Complete");
  }
  const auto copies = safety_copies();
  // A second copy named by the second alone would have replaced the first and left one file.
  ASSERT_EQ(copies.size(), 2u);
  // Each keeps the database as it was before its own restore.
  std::set<long long> lots;
  for (const auto& copy : copies) {
    const auto previous = Connection::open(copy.string());
    const auto row = previous->fetchone("SELECT value FROM app_kv WHERE key = 'daily_trade:lot_size'");
    ASSERT_TRUE(row);
    // Gathered in a set because the copies come in no fixed order. The value is stored as text,
    // hence the conversion.
    lots.insert(std::stoll(row->at("value").get<std::string>()));
  }
  EXPECT_EQ(lots, (std::set<long long>{20, 30}));
}

TEST_F(MenusTest, RestoreReadsTheFileWithoutHoldingTheWindow) {
  TradingGUI& w = open_with_backups();
  fill_settings(w);
  std::filesystem::create_directories(backups);
  // A pipe gives its content only when written: a read on the GUI thread would never return.
  const auto pipe = backups / "slow.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  boxes->files.push_back(QString::fromStdString(pipe.string()));
  const std::size_t before = boxes->shown.size();
  w._restore_config();
  // The call has come back although nobody has written to the pipe yet, and it has reported
  // nothing so far.
  EXPECT_EQ(boxes->shown.size(), before);
  Json daily = w.daily_setting->to_dict();
  daily["lot_size"] = 25;
  {
    // Opening a pipe for writing waits until a reader has it open, so this also waits for the
    // worker. The block closes the writer at its end, which gives the reader its end of file. Were
    // it left open, the read would not finish and the pump below would time out.
    std::ofstream writer(pipe);
    writer << Json{{"daily", daily}}.dump();
  }
  ASSERT_TRUE(pump_until([&] { return boxes->shown.size() > before; }));
  EXPECT_EQ(box_titles().back(), "Restore Complete") << boxes->shown.back().text.toStdString();
  DailyTradeSetting stored;
  stored.load();
  EXPECT_EQ(stored.lot_size(), 25);
}

TEST_F(MenusTest, OverlappingRestoresAndOneThatEndsAfterTheWindowClosedStress) {
  TradingGUI& w = open_with_backups();
  fill_settings(w);
  std::filesystem::create_directories(backups);
  // Pipes hold each read until the test writes it: the order the reads end in is the test's.
  const auto first = backups / "first.json", second = backups / "second.json";
  ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
  const auto backup_with_lots = [&](int lots) {
    Json daily = w.daily_setting->to_dict();
    daily["lot_size"] = lots;
    return Json{{"daily", daily}}.dump();
  };
  // Named by arrival: the restore started first gets its text late, with 30, and the one started
  // second gets 25 early. Both are built before any restore can change the model they are made
  // from.
  const std::string late = backup_with_lots(30), early = backup_with_lots(25);
  const std::size_t before = boxes->shown.size();
  for (const auto& file : {first, second}) {
    boxes->files.push_back(QString::fromStdString(file.string()));
    w._restore_config();  // the second starts while the first still reads
  }
  // The temporary stream closes at once and so ends this read, while the first one is still
  // waiting for its writer.
  std::ofstream(second) << early;
  ASSERT_TRUE(pump_until([&] { return boxes->shown.size() > before; }));
  EXPECT_EQ(box_titles().back(), "Restore Complete") << boxes->shown.back().text.toStdString();

  // The first read ends after the window closed: its backup is not applied and no box comes.
  w.close();
  // Written even though the window is closed: the worker is still blocked in its read, and the
  // wait below could not succeed without this.
  std::ofstream(first) << late;
  ASSERT_TRUE(w.wait_for_workers(20000));
  // Runs whatever the worker queued for the GUI thread. Without this turn, the absence of a box
  // would prove nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(boxes->shown.size(), before + 1);
  DailyTradeSetting stored;
  stored.load();
  // The 25 of the second restore stands. A 30 would mean that the late backup was applied after
  // closing.
  EXPECT_EQ(stored.lot_size(), 25);
  // Destroys the window inside the test, after the late result has come in. The reference above
  // must not be used from here on.
  window.reset();
}

TEST_F(MenusTest, ClearCacheIdleAndDuringARun) {
  TradingGUI& w = open();
  w._log_buffer.push_back("line");
  w._last_chart_fp = "1:2:3";
  // The yes to the confirmation has to be queued before the call that asks for it.
  boxes->answers.push_back(true);
  w._clear_cache();
  EXPECT_TRUE(w._log_buffer.empty());
  EXPECT_TRUE(w._last_chart_fp.isEmpty());
  EXPECT_EQ(box_titles().back(), "Cache Cleared");

  w._log_buffer.push_back("line");
  // An open position is enough for the refusal: no run is started in this test.
  state().set_current_position(std::string("CALL"));
  // A yes stands ready again, so the refusal cannot come from the answer.
  boxes->answers.push_back(true);
  w._clear_cache();
  EXPECT_EQ(box_titles().back(), "Clear Cache");
  EXPECT_EQ(boxes->shown.back().text, "Stop trading and close the open position before clearing the cache.");
  EXPECT_EQ(w._log_buffer.size(), 1u);
  EXPECT_EQ(state().current_position(), std::optional<std::string>("CALL"));
}

TEST_F(MenusTest, ClosingClosesThePopupsAndLeavesPaperStored) {
  TradingGUI& w = open();
  // Ownership moves to the window's slots and these pointers only watch. The checks after closing
  // need the popups hidden but still alive.
  std::vector<PlainWindow*> shown;
  for (auto* slot : {&w.history_popup}) {
    auto p = std::make_unique<PlainWindow>();
    p->w.show();
    shown.push_back(p.get());
    *slot = std::move(p);
  }
  auto log = std::make_unique<LogDouble>();
  log->w.show();
  LogDouble* log_ptr = log.get();
  w.log_popup = std::move(log);
  // Live is what the store holds before closing, so the Paper found afterwards was written by the
  // close itself.
  w.trading_mode_setting->set_mode(TradingMode::LIVE);
  w.trading_mode_setting->set_allow_live_trading(true);
  ASSERT_TRUE(w.trading_mode_setting->save());
  ASSERT_TRUE(w.wait_for_workers(20000));
  w.close();
  EXPECT_TRUE(w._closing);
  EXPECT_FALSE(shown[0]->w.isVisible());
  EXPECT_FALSE(log_ptr->w.isVisible());
  TradingModeSetting stored;
  stored.load();
  EXPECT_EQ(stored.mode(), TradingMode::PAPER);
  EXPECT_TRUE(logs.contains("[TradingGUI.closeEvent] Cleanup completed, closing application"));
  // A stopped fast timer means that no further tick runs on the closed window.
  EXPECT_FALSE(w.timer_fast->isActive());
}

TEST_F(MenusTest, SavingTheActiveStrategyReloadsTheEngineAnotherDoesNot) {
  TradingGUI& w = open();
  std::string alpha, beta;
  ASSERT_TRUE(alpha_active_beta_not(w, alpha, beta));
  // The inactive strategy goes first because the log only grows: once the active one has written
  // its line, its absence could no longer be checked.
  w._on_strategy_saved(QString::fromStdString(beta));
  EXPECT_FALSE(logs.contains("hot-reloading signal engine"));
  w._on_strategy_saved(QString::fromStdString(alpha));
  EXPECT_TRUE(logs.contains("[TradingGUI._on_strategy_saved] Active strategy '" + alpha +
                            "' saved — hot-reloading signal engine"));
}

TEST_F(MenusTest, RestartRunsTheOriginalArgumentVector) {
  const auto argv = TradingGUI::restart_argv();
  ASSERT_FALSE(argv.empty());
  // The first element has to be this test program itself, since that is what a restart would run.
  EXPECT_NE(argv[0].find("test_gui_main_window"), std::string::npos);
  // The program path may stand only at the front. A second one would reach the restarted program
  // as an argument.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), argv[0]), 1);
}

}  // namespace
}  // namespace kestrelvane
