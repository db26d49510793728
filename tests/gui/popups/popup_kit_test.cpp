/*
 * Exercises the shared popup toolkit through real widgets: status badges, labels and the scrolling
 * page first, then the system and connection monitor popups. The fixture builds the system monitor
 * on a metrics object that tests change between refreshes, and the results are read back from
 * label texts, style sheets or grabbed pixels. Colours come from one shared theme manager, so a
 * colour looked up after set_theme differs from one looked up before. Timer behaviour is checked
 * with real waits, which a 20 ms refresh interval keeps short.
 */
#include "gui/gui_logging.h"
#include "gui/popups/popup_kit.h"

#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/contrast.h"
#include "gui/popups/connection_monitor.h"
#include "gui/popups/system_monitor.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "support/log_capture.h"
#include "support/gui/feed_rig.h"
#include "support/gui/popup_fixture.h"

namespace kestrelvane {
namespace {

using test::PopupTest;

class PopupKitTest : public PopupTest {
 protected:
  // Builds the popup on the fixture's metrics, so a test drives the displayed figures by writing
  // to metrics->proc and waiting for a refresh. A non-empty fail_step names the construction step
  // that is made to fail.
  std::unique_ptr<SystemMonitorPopup> system_monitor(int interval_ms = 20, std::string fail_step = {},
                                                     const TradingAppView* engine = nullptr) {
    SystemMonitorSettings s;
    s.refresh_interval_ms = interval_ms;
    s.metrics = metrics;
    s.hooks.fail_step = std::move(fail_step);
    return std::make_unique<SystemMonitorPopup>(engine, nullptr, s);
  }
  // Searches by object name anywhere below the popup. findChild gives null when there is no such
  // button, so a caller that clicks the result relies on the title bar having been built.
  static QPushButton* title_button(QWidget* popup, const char* name) {
    return popup->findChild<QPushButton*>(name);
  }
};

TEST_F(PopupKitTest, StatusBadgeColoursInBothVocabularies) {
  struct Case {
    BadgeVocabulary vocabulary;
    const char* status;
    // Palette token names, not colour values. A bg that ends in 20 stands for a tint of fg, and
    // the loop below computes that fill instead of looking it up.
    const char* fg;
    std::string bg;
  };
  using V = BadgeVocabulary;
  // The vocabularies do not share their words: connected is green for Connection and dim for
  // General, and success is the other way round. An unknown word such as bogus takes the dim pair
  // too instead of failing.
  const Case cases[] = {
      {V::Connection, "connected", "GREEN", "GREEN20"}, {V::General, "success", "GREEN", "GREEN20"},
      {V::Connection, "success", "TEXT_DIM", "BG_HOVER"}, {V::General, "connected", "TEXT_DIM", "BG_HOVER"},
      {V::Connection, "warning", "ORANGE", "ORANGE20"},   {V::General, "error", "RED", "RED20"},
      {V::General, "info", "BLUE", "BLUE20"},             {V::Connection, "info", "TEXT_DIM", "BG_HOVER"},
      {V::Connection, "disconnected", "TEXT_DIM", "BG_HOVER"}, {V::General, "neutral", "TEXT_DIM", "BG_HOVER"},
      {V::General, "bogus", "TEXT_DIM", "BG_HOVER"},
  };
  for (const char* theme : {"dark", "light"}) {
    theme_manager().set_theme(theme);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(theme) + " " + c.status);
      EXPECT_EQ(StatusBadge::colours_for(c.status, c.vocabulary), std::make_pair(std::string(c.fg), c.bg));
      // Built after set_theme, because the token pair is the same in both themes while the sheet
      // holds the resolved colours.
      StatusBadge badge("Text", c.status, c.vocabulary, 100);
      EXPECT_EQ(badge.text(), "Text");  // the status never changes the text
      // Each colour is what follows its property name up to the semicolon. The brace in the first
      // separator keeps the text colour apart from background-color, which also contains the word
      // color. A sheet of another shape gives an invalid QColor, and the assertion prints the
      // sheet.
      const QString sheet = badge.styleSheet();
      const QColor text(sheet.section("{ color: ", 1, 1).section(';', 0, 0));
      const QColor fill(sheet.section("background-color: ", 1, 1).section(';', 0, 0));
      ASSERT_TRUE(text.isValid() && fill.isValid()) << sheet.toStdString();
      // Every status reads on its fill, the tinted ones as the one tinted look over the card.
      EXPECT_GE(contrast_ratio(text, fill), kReadableContrast) << sheet.toStdString();
      if (c.bg.ends_with("20")) {
        const TintedLook look = tinted_look(QColor(to_qstring(colour(c.fg))), 0x20, QColor(to_qstring(colour("BG_CARD"))));
        EXPECT_EQ(text, look.text);
        EXPECT_EQ(fill, look.fill);
      } else {
        EXPECT_EQ(fill, QColor(to_qstring(colour(c.bg.c_str()))));
      }
      EXPECT_EQ(badge.minimumWidth(), 100);
    }
  }
  theme_manager().set_theme("dark");
  // Hex 10, b9 and 81 are 16, 185 and 129, and the alpha 20 is 32/255 = 0.1255, written with three
  // decimals.
  EXPECT_EQ(tint("#10b981", "20"), "rgba(16, 185, 129, 0.125)");
  StatusBadge fallback;
  EXPECT_EQ(fallback.status(), "neutral");
  // An empty status falls back to the resting word of its vocabulary: disconnected here, neutral
  // for the default badge above.
  EXPECT_EQ(StatusBadge("", "", BadgeVocabulary::Connection).status(), "disconnected");
}

TEST_F(PopupKitTest, LabelsAndScrollingPage) {
  ModernHeader header("Stats");
  EXPECT_EQ(header.objectName(), "modernHeader");
  EXPECT_TRUE(header.styleSheet().contains(to_qstring(colour("BLUE"))));
  ValueLabel value;
  EXPECT_EQ(value.text(), "--");
  EXPECT_EQ(value.minimumWidth(), 80);
  EXPECT_EQ(value.alignment(), Qt::AlignRight | Qt::AlignVCenter);

  ScrollableTabWidget plain(false), transparent(true);
  EXPECT_TRUE(plain.scroll_area()->widgetResizable());
  EXPECT_EQ(plain.container_layout->spacing(), (*theme_manager().spacing())["GAP_LG"]);
  EXPECT_TRUE(plain.container->styleSheet().isEmpty());
  EXPECT_TRUE(transparent.container->styleSheet().contains("transparent"));
  plain.add_widget(new QLabel("card"));
  plain.add_stretch();
  // A stretch is a layout item of its own, so the label and the stretch make two.
  EXPECT_EQ(plain.container_layout->count(), 2);
}

TEST_F(PopupKitTest, EveryClosePathKeepsValuesAndStopsTheTimer) {
  test::FakeEngineView engine;
  auto popup = system_monitor(20, {}, &engine);
  ASSERT_FALSE(popup->is_error_card());
  EXPECT_EQ(popup->windowModality(), Qt::ApplicationModal);
  EXPECT_FALSE(popup->timer()->isActive());  // not shown yet
  // Title bar button, footer button and Escape run in turn against the same instance, so each
  // round also shows that the popup reopens after the previous kind of close.
  const std::function<void()> closers[] = {
      [&] { title_button(popup.get(), "titleCloseBtn")->click(); },
      [&] { popup->close_button()->click(); },
      [&] { QTest::keyClick(popup.get(), Qt::Key_Escape); },
  };
  int round = 0;
  for (const auto& close : closers) {
    SCOPED_TRACE(round);
    // A new number each round, 20, 21 and 22, so the wait below cannot be met by text left over
    // from the round before.
    metrics->proc->threads = 20 + round;
    popup->show();
    EXPECT_TRUE(popup->timer()->isActive());
    ASSERT_TRUE(wait_for([&] { return popup->process_threads->text() == QString::number(20 + round); }));
    close();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(popup->timer()->isActive());
    // Hidden: the timer does not fire, and what was shown stays.
    metrics->proc->threads = 99;
    // 100 ms is five intervals of 20 ms, long enough for a timer still running to put the 99 on
    // the label.
    QTest::qWait(100);
    EXPECT_EQ(popup->process_threads->text(), QString::number(20 + round));
    EXPECT_EQ(popup->trading_app(), &engine);
    ++round;
  }
  // Reopening picks up the 99 written during the last round, so a close pauses the popup and does
  // not end it.
  popup->show();
  EXPECT_TRUE(wait_for([&] { return popup->process_threads->text() == "99"; }));
  popup->close();
}

TEST_F(PopupKitTest, ThemeSwitchRestylesListedWidgetsOnly) {
  test::FakeEngineView engine;
  ConnectionMonitorPopup popup(&engine, nullptr);
  auto* header = popup.findChild<QLabel*>("cardHeader");
  ASSERT_TRUE(header);
  const QString header_before = header->styleSheet();
  // What the frame's card and a flat card paint just inside their bottom border.
  auto* flat_card = header->parentWidget();
  // Samples one pixel at half the width: in an image 100 px high it is row 97. A painted pixel
  // shows the colour that results from all style sheets together, which the text of a single sheet
  // would not.
  const auto fill = [](QWidget* card) {
    const QImage image = card->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() - 3);
  };
  popup.show();  // a window not on screen restyles when shown
  EXPECT_EQ(fill(popup.main_card()), QColor(to_qstring(colour("BG_MAIN"))));
  EXPECT_EQ(fill(flat_card), QColor(to_qstring(colour("BG_PANEL"))));
  theme_manager().set_theme("light");
  // Resolves the token at each call, so it gives the light values because set_theme ran just
  // above.
  const auto light = [&](const char* token) { return to_qstring(colour(token)); };
  EXPECT_EQ(fill(popup.main_card()), QColor(light("BG_MAIN")));
  EXPECT_EQ(fill(flat_card), QColor(light("BG_PANEL")));
  EXPECT_TRUE(popup.test_btn->styleSheet().contains(light("BG_HOVER")));
  auto* area = popup.findChild<QScrollArea*>();
  ASSERT_TRUE(area);
  EXPECT_TRUE(area->verticalScrollBar()->styleSheet().contains(light("BG_PANEL")));
  // A state-coloured widget: the light theme's red tint over the light card.
  EXPECT_TRUE(popup.ws_status_badge->styleSheet().contains(
      tinted_look(QColor(light("RED")), 0x20, QColor(light("BG_CARD"))).fill.name()));
  EXPECT_EQ(header->styleSheet(), header_before);  // built earlier, keeps its colours
  popup.cleanup();
}

TEST_F(PopupKitTest, ConstructionFailureGivesTheModuleErrorCard) {
  // Whichever step fails, the outcome is the same: the error card, no tab widget and a null timer,
  // with the failed step named in the log.
  for (const char* step : {"_init_ui", "_init_timer", "apply_theme"}) {
    SCOPED_TRACE(step);
    // Has to exist before the popup, since the message is logged during construction.
    test::LogCapture cap;
    auto popup = system_monitor(20, step);
    EXPECT_TRUE(popup->is_error_card());
    EXPECT_TRUE(cap.contains("[SystemMonitorPopup.__init__] Failed: injected failure in " + std::string(step)));
    ASSERT_TRUE(popup->error_label());
    EXPECT_EQ(popup->error_label()->text(), QStringLiteral("❌ Failed to initialize system monitor.\nPlease check the logs."));
    EXPECT_EQ(popup->minimumSize(), QSize(400, 300));
    EXPECT_EQ(popup->findChildren<QTabWidget*>().size(), 0);
    EXPECT_EQ(popup->timer(), nullptr);
    popup->show();
    // This card's close button accepts the dialog, while the connection monitor's card at the end
    // of the test rejects it, so code that looks at the dialog result must not expect one answer
    // from both.
    QSignalSpy accepted(popup.get(), &QDialog::accepted);
    popup->close_button()->click();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(accepted.count(), 1);
    popup->show();  // shown again: the same card
    EXPECT_TRUE(popup->error_label()->isVisible());
    popup->refresh();  // nothing to refresh, nothing breaks
    popup->close();
  }
  ConnectionMonitorSettings s;
  s.hooks.fail_step = "_init_ui";
  ConnectionMonitorPopup monitor(nullptr, nullptr, s);
  EXPECT_EQ(monitor.error_label()->text(),
            QStringLiteral("❌ Failed to initialize connection monitor.\nPlease check the logs."));
  // 200 px cannot hold the wrapped message at 400 px: the least height gives way to it.
  EXPECT_EQ(monitor.minimumWidth(), 400);
  EXPECT_GE(monitor.minimumHeight(), 200);
  // The height found for the message is both the size the card takes and the least it can shrink
  // to.
  EXPECT_EQ(monitor.minimumHeight(), monitor.height());
  QSignalSpy rejected(&monitor, &QDialog::rejected);
  monitor.close_button()->click();
  EXPECT_EQ(rejected.count(), 1);
}

TEST_F(PopupKitTest, CleanupTwiceLogsTwice) {
  test::LogCapture cap;
  auto popup = system_monitor();
  EXPECT_TRUE(cap.contains("SystemMonitorPopup initialized"));
  popup->cleanup();
  // After cleanup timer() is null, so its callers must allow for that. The second cleanup finds
  // the timer gone, must not throw and still logs its line, which makes the count two.
  EXPECT_EQ(popup->timer(), nullptr);
  EXPECT_NO_THROW(popup->cleanup());
  EXPECT_EQ(cap.count("[SystemMonitorPopup] Cleanup completed"), 2u);
  popup->show();  // without a timer it still shows
  popup->close();
}

TEST_F(PopupKitTest, ButtonsAndTitleBarFollowTheModule) {
  auto popup = system_monitor();
  EXPECT_EQ(popup->close_button()->text(), QStringLiteral("✕ Close"));
  EXPECT_EQ(popup->close_button()->minimumWidth(), 120);
  EXPECT_TRUE(popup->close_button()->styleSheet().contains(to_qstring(colour("BLUE"))));  // primary
  EXPECT_TRUE(title_button(popup.get(), "titleRefreshBtn"));
  EXPECT_EQ(popup->findChild<QLabel*>("titleLabel")->text(), "SYSTEM MONITOR");
  EXPECT_EQ(popup->findChild<QLabel*>("titleBadge")->text(), "SM");
  EXPECT_FALSE(popup->button_style(true).contains(":pressed"));

  // The settings dialogs' primary look has a pressed state.
  struct Probe : PopupBase {
    explicit Probe(const PopupModule& m) : PopupBase(m, nullptr, QSize(500, 400), QSize(500, 400), 1000) {}
    void refresh() override {}
    QTabWidget* _create_modern_tabs() override { return new QTabWidget(this); }
    std::vector<QPushButton*> _create_action_buttons() override { return {}; }
  };
  Probe dialog(popup_modules::kTradingMode);
  // Blue at 0.8 over the popup, opaque, its text reading on it.
  const QColor pressed = tinted_look(QColor(to_qstring(colour("BLUE"))), 0xcc, QColor(to_qstring(colour("BG_MAIN")))).fill;
  // Captures the fill and text colour of the pressed rule. Only six-digit lower-case hex matches,
  // so an rgba fill would fail here: the tint must already be blended over the popup's ground.
  static const QRegularExpression pressed_rule(
      R"(QPushButton:pressed \{ background-color: (#[0-9a-f]{6}); color: (#[0-9a-f]{6}); \})");
  const auto rule = pressed_rule.match(dialog.button_style(true));
  ASSERT_TRUE(rule.hasMatch());
  EXPECT_EQ(QColor(rule.captured(1)), pressed);
  EXPECT_GE(contrast_ratio(QColor(rule.captured(2)), pressed), kReadableContrast);
  EXPECT_FALSE(dialog.button_style(false).contains(":pressed"));
}

// A disabled button must not pass for one that can be pressed: its fill
// changes, in both looks and both themes.
TEST_F(PopupKitTest, DisabledButtonsLookDisabled) {
  for (const char* theme : {"dark", "light"}) {
    theme_manager().set_theme(theme);
    auto popup = system_monitor();
    for (const bool primary : {true, false}) {
      SCOPED_TRACE(std::string(theme) + (primary ? " primary" : " secondary"));
      QPushButton button("Prev");
      // Set once and not again after setEnabled, so this one sheet has to serve both states.
      button.setStyleSheet(popup->button_style(primary));
      button.resize(120, 40);
      const QImage enabled = button.grab().toImage();
      button.setEnabled(false);
      const QImage disabled = button.grab().toImage();
      const QPoint fill(8, 20);  // inside the rounded border, left of the text
      EXPECT_NE(enabled.pixel(fill), disabled.pixel(fill));
    }
  }
}

}  // namespace
}  // namespace kestrelvane
