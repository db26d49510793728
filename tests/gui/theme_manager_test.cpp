/*
 * Checks the design tokens, the manager that switches between them, the style sheets built from
 * them and the way widgets follow a change. Expected token values are written out in tables here
 * and compared with the built-in ones key by key. The manager is one object for the whole process.
 * It swaps its token bags when theme or density changes, installs a new application sheet and
 * emits a signal. Tests on it share a fixture and count on starting from dark and normal, with no
 * sheet installed yet. The last tests follow the change into widgets that are shown, hidden or
 * nested.
 */
#include "gui/theme_manager.h"
#include "gui/theme_follow.h"

#include <array>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QDir>
#include <gtest/gtest.h>

#include "Utils/palette.h"
#include "gui/contrast.h"
#include "support/gui/settings_sandbox.h"
#include "gui/gui_logging.h"  // before the capture: Qt defines emit
#include "support/log_capture.h"

using namespace kestrelvane;
using kestrelvane::test::LogCapture;
using kestrelvane::test::ThemedTest;

namespace {

// name, dark, light
const std::vector<std::array<std::string, 3>> PALETTE_ROWS = {
    {"BG_MAIN", "#0a0e1a", "#f8fafc"},
    {"BG_PANEL", "#111827", "#ffffff"},
    {"BG_CARD", "#161d2e", "#f1f5f9"},
    {"BG_ROW_A", "#111827", "#ffffff"},
    {"BG_ROW_B", "#151c2e", "#f8fafc"},
    {"BG_HOVER", "#1c2742", "#e2e8f4"},
    {"BG_INPUT", "#0d1220", "#ffffff"},
    {"BG_SELECTED", "#1a3a5c", "#dbeafe"},
    {"BG_ELEVATED", "#1e2840", "#ffffff"},
    {"BORDER", "#2a3550", "#cbd5e1"},
    {"BORDER_DIM", "#1f2d45", "#e2e8f0"},
    {"BORDER_FOCUS", "#4f8ef7", "#2563eb"},
    {"BORDER_STRONG", "#3d5080", "#94a3b8"},
    {"BORDER_ACCENT", "rgba(37, 99, 235, 0.200)", "rgba(37, 99, 235, 0.200)"},
    {"TEXT_MAIN", "#e8edf5", "#0f172a"},
    {"TEXT_DIM", "#7b8db0", "#475569"},
    {"TEXT_MUTED", "#4a5878", "#94a3b8"},
    {"TEXT_DISABLED", "#374260", "#cbd5e1"},
    {"TEXT_INVERSE", "#0a0e1a", "#ffffff"},
    {"TEXT_LINK", "#4f8ef7", "#2563eb"},
    {"TEXT_BRIGHT", "#f0f4ff", "#020617"},
    {"GREEN", "#10b981", "#059669"},
    {"GREEN_BRIGHT", "#34d399", "#10b981"},
    {"GREEN_GLOW", "rgba(16, 185, 129, 0.133)", "rgba(5, 150, 105, 0.133)"},
    {"RED", "#ef4444", "#dc2626"},
    {"RED_BRIGHT", "#f87171", "#ef4444"},
    {"RED_GLOW", "rgba(239, 68, 68, 0.133)", "rgba(220, 38, 38, 0.133)"},
    {"YELLOW", "#f59e0b", "#d97706"},
    {"YELLOW_BRIGHT", "#fbbf24", "#f59e0b"},
    {"YELLOW_GLOW", "rgba(245, 158, 11, 0.133)", "rgba(217, 119, 6, 0.133)"},
    {"BLUE", "#4f8ef7", "#2563eb"},
    {"BLUE_BRIGHT", "#6ba3ff", "#3b82f6"},
    {"BLUE_DARK", "#2563eb", "#1d4ed8"},
    {"BLUE_GLOW", "rgba(79, 142, 247, 0.133)", "rgba(37, 99, 235, 0.133)"},
    {"ORANGE", "#f97316", "#ea580c"},
    {"ORANGE_GLOW", "rgba(249, 115, 22, 0.133)", "rgba(234, 88, 12, 0.133)"},
    {"PURPLE", "#a78bfa", "#7c3aed"},
    {"PURPLE_DARK", "#7c3aed", "#6d28d9"},
    {"CYAN", "#22d3ee", "#0891b2"},
    {"TEAL", "#14b8a6", "#0d9488"},
    {"BAR_BG", "#0d1220", "#f1f5f9"},
    {"BAR_BORDER", "#1f2d45", "#e2e8f0"},
    {"CHART_BG", "#0a0e1a", "#ffffff"},
    {"CHART_GRID", "#141e35", "#f1f5f9"},
    {"CHART_AXIS", "#4a5878", "#94a3b8"},
    {"CHART_CANDLE_UP", "#10b981", "#059669"},
    {"CHART_CANDLE_DOWN", "#ef4444", "#dc2626"},
    {"PNL_CARD_BG", "#111827", "#f8fafc"},
    {"PNL_ACCENT", "#2563eb", "#2563eb"},
    {"PNL_DIVIDER", "#2a3550", "#e2e8f0"},
    {"GRAD_START", "#0a0e1a", "#f8fafc"},
    {"GRAD_MID", "#111827", "#ffffff"},
    {"GRAD_END", "#161d2e", "#f1f5f9"},
    {"SHADOW", "rgba(0, 0, 0, 0.333)", "rgba(0, 0, 0, 0.082)"},
    {"GLOW_BLUE", "rgba(79, 142, 247, 0.082)", "rgba(37, 99, 235, 0.063)"},
    {"GLOW_GREEN", "rgba(16, 185, 129, 0.082)", "rgba(5, 150, 105, 0.063)"},
};
// name, compact, normal, relaxed
const std::vector<std::array<std::string, 4>> SIZE_ROWS = {
    {"SIZE_XS", "7", "8", "9"},
    {"SIZE_SM", "8", "9", "10"},
    {"SIZE_BODY", "9", "10", "11"},
    {"SIZE_MD", "9", "11", "12"},
    {"SIZE_LG", "10", "12", "13"},
    {"SIZE_XL", "11", "14", "15"},
    {"SIZE_2XL", "13", "16", "18"},
    {"SIZE_3XL", "17", "20", "22"},
    {"SIZE_DISPLAY", "20", "24", "28"},
    {"SIZE_MONO", "8", "10", "11"},
    {"SIZE_NUMERIC", "9", "11", "12"},
};
// The columns are those of the size table above: name, compact, normal, relaxed. Values are text
// because both sides are compared as "name=value".
const std::vector<std::array<std::string, 4>> SPACING_ROWS = {
    {"PAD_XS", "1", "2", "3"},
    {"PAD_SM", "3", "4", "6"},
    {"PAD_MD", "6", "8", "10"},
    {"PAD_LG", "8", "12", "16"},
    {"PAD_XL", "12", "16", "20"},
    {"PAD_2XL", "16", "24", "32"},
    {"GAP_XS", "1", "2", "3"},
    {"GAP_SM", "3", "4", "6"},
    {"GAP_MD", "5", "8", "10"},
    {"GAP_LG", "8", "12", "16"},
    {"GAP_XL", "10", "16", "20"},
    {"RADIUS_SM", "3", "4", "5"},
    {"RADIUS_MD", "4", "6", "8"},
    {"RADIUS_LG", "6", "10", "12"},
    {"RADIUS_XL", "8", "14", "18"},
    {"RADIUS_PILL", "999", "999", "999"},
    {"ROW_HEIGHT", "20", "26", "28"},
    {"BTN_HEIGHT_SM", "24", "28", "32"},
    {"BTN_HEIGHT_MD", "30", "36", "40"},
    {"BTN_HEIGHT_LG", "36", "44", "50"},
    {"INPUT_HEIGHT", "26", "34", "36"},
    {"STATUS_BAR_H", "36", "44", "52"},
    {"BUTTON_PANEL_H", "56", "68", "80"},
    {"HEADER_H", "32", "40", "48"},
    {"TAB_H", "28", "36", "42"},
    {"PNL_WIDGET_H", "82", "100", "120"},
    {"ICON_SM", "10", "12", "14"},
    {"ICON_MD", "14", "16", "18"},
    {"ICON_LG", "16", "20", "24"},
    {"ICON_XL", "20", "24", "28"},
    {"SEPARATOR", "1", "1", "1"},
    {"SPLITTER", "1", "2", "3"},
    {"PROGRESS_SM", "3", "4", "5"},
    {"PROGRESS_MD", "6", "8", "10"},
    {"PROGRESS_LG", "9", "12", "14"},
};
// name, value in every density
const std::vector<std::array<std::string, 2>> SHARED_TYPOGRAPHY_ROWS = {
    {"FONT_UI", "Segoe UI"},
    {"FONT_DISPLAY", "Segoe UI Semibold, Segoe UI, sans-serif"},
    {"FONT_MONO", "Consolas, 'Cascadia Code', Monaco, 'Courier New', monospace"},
    {"FONT_NUMERIC", "Consolas, 'Cascadia Code', 'Courier New', monospace"},
    {"WEIGHT_NORMAL", "normal"},
    {"WEIGHT_MEDIUM", "500"},
    {"WEIGHT_SEMIBOLD", "600"},
    {"WEIGHT_BOLD", "bold"},
    {"WEIGHT_HEAVY", "800"},
    {"LINE_HEIGHT_TIGHT", "1.2"},
    {"LINE_HEIGHT_NORMAL", "1.4"},
    {"LINE_HEIGHT_RELAXED", "1.6"},
    {"LINE_HEIGHT_LOG", "1.3"},
    {"LETTER_TIGHT", "-0.3px"},
    {"LETTER_NORMAL", "0px"},
    {"LETTER_WIDE", "0.5px"},
    {"LETTER_CAPS", "0.8px"},
};

// Every key of a table, in order, as "name=value".
std::vector<std::string> rows_of(TokenTable table) {
  // Keeps the table's own order, so a key that has moved fails the comparison just as a changed
  // value does.
  std::vector<std::string> out;
  for (const auto& entry : table) out.push_back(std::string(entry.name) + "=" + token_text(entry.value));
  return out;
}

// Column 0 is the name, so values start at column 1. The index isn't checked and must stay below
// N.
template <std::size_t N>
std::vector<std::string> expected(const std::vector<std::array<std::string, N>>& rows, std::size_t column) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[0] + "=" + row[column]);
  return out;
}

// Builds the list that ends the "Available:" part of the missing-token messages, in table order
// and with no leading separator.
std::string joined_keys(TokenTable table) {
  std::string out;
  for (const auto& entry : table) out += (out.empty() ? "" : ", ") + std::string(entry.name);
  return out;
}

}  // namespace

TEST(ThemeTokens, TablesMatchKeyByKeyInOrder) {
  EXPECT_EQ(rows_of(DARK_TOKENS), expected(PALETTE_ROWS, 1));
  EXPECT_EQ(rows_of(LIGHT_TOKENS), expected(PALETTE_ROWS, 2));
  EXPECT_EQ(DARK_TOKENS.size(), 56u);

  const std::array<TokenTable, 3> typography = {TYPOGRAPHY_COMPACT, TYPOGRAPHY_NORMAL, TYPOGRAPHY_RELAXED};
  const std::array<TokenTable, 3> spacing = {SPACING_COMPACT, SPACING_NORMAL, SPACING_RELAXED};
  // d runs over compact, normal and relaxed in the order of both arrays above. The matching column
  // is d + 1, because column 0 holds the name.
  for (std::size_t d = 0; d < 3; ++d) {
    // A typography table holds the shared rows first and the sizes after them: 17 + 11 = 28 keys.
    // Appending in the other order would fail the comparison.
    auto want = expected(SHARED_TYPOGRAPHY_ROWS, 1);
    for (const auto& row : expected(SIZE_ROWS, d + 1)) want.push_back(row);
    EXPECT_EQ(rows_of(typography[d]), want) << "density " << d;
    EXPECT_EQ(typography[d].size(), 28u);
    EXPECT_EQ(rows_of(spacing[d]), expected(SPACING_ROWS, d + 1)) << "density " << d;
    EXPECT_EQ(spacing[d].size(), 35u);
  }
}

TEST(ThemeTokens, ValueKindsAreKept) {
  const Typography ty(TYPOGRAPHY_NORMAL);
  // The tables above are compared as text, where a number and a string of the same digits look
  // alike. This test checks the stored type itself.
  EXPECT_TRUE(std::holds_alternative<double>(ty.at("LINE_HEIGHT_LOG")));
  EXPECT_TRUE(std::holds_alternative<int>(ty.at("SIZE_BODY")));
  EXPECT_EQ(ty.size("SIZE_BODY"), 10);
  const auto dict = ty.as_dict();
  EXPECT_TRUE(dict["LINE_HEIGHT_LOG"].is_number_float());
  EXPECT_TRUE(dict["SIZE_MONO"].is_number_integer());
  // FONT_UI comes first only if the dictionary keeps insertion order, since sorted keys would
  // start with FONT_DISPLAY.
  EXPECT_EQ(dict.begin().key(), "FONT_UI");
  const Palette c(LIGHT_TOKENS);
  EXPECT_EQ(c.as_dict().size(), 56u);
  // The last row of the table is GLOW_GREEN. Sorted keys would end with YELLOW_GLOW instead.
  EXPECT_EQ(c.as_dict().back(), "rgba(5, 150, 105, 0.063)");
}

TEST(ThemeTokens, MissingTokenFailsWithEveryKeyAndGetFallsBack) {
  const Palette c(DARK_TOKENS);
  const Typography ty(TYPOGRAPHY_NORMAL);
  const Spacing sp(SPACING_NORMAL);
  // Caught by hand, and not with EXPECT_THROW, so that the message can be compared. FAIL() is
  // reached only if nothing was thrown.
  try {
    (void)c["ACCENT"];
    FAIL() << "reading ACCENT by name must fail";
  } catch (const TokenNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Colour token 'ACCENT' not defined in palette. Available: " + joined_keys(DARK_TOKENS));
  }
  try {
    (void)sp["ACCENT"];
    FAIL();
  } catch (const TokenNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Spacing token 'ACCENT' not defined. Available: " + joined_keys(SPACING_NORMAL));
  }
  try {
    (void)ty["ACCENT"];
    FAIL();
  } catch (const TokenNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Typography token 'ACCENT' not defined. Available: " + joined_keys(TYPOGRAPHY_NORMAL));
  }
  // get() never throws for the missing name here. Each bag has its own fallback: black for a
  // colour, 0 for a spacing, an empty optional for typography.
  EXPECT_EQ(c.get("ACCENT"), "#000000");
  EXPECT_EQ(sp.get("ACCENT"), 0);
  EXPECT_FALSE(ty.get("ACCENT").has_value());
  EXPECT_FALSE(c.contains("ACCENT"));
  // The lookup is by whole name. BORDER_ACCENT exists although ACCENT, which is part of it, does
  // not.
  EXPECT_TRUE(c.contains("BORDER_ACCENT"));
  // A fallback passed by the caller is ignored when the token exists.
  EXPECT_EQ(c.get("GREEN", "#ffffff"), "#10b981");
}

class ThemeManagerTest : public ThemedTest {
 protected:
  // Refers to the process-wide manager, so a change made by a test isn't confined to its fixture
  // object. The reference is bound after the base class has been set up.
  ThemeManager& tm = theme_manager();
};

TEST_F(ThemeManagerTest, SetThemeTrimsRefusesAndIgnoresTheActiveName) {
  QSignalSpy themes(&tm, &ThemeManager::theme_changed);
  QSignalSpy densities(&tm, &ThemeManager::density_changed);
  LogCapture logs;

  // Spaces are trimmed and case is ignored. The stored name and the signal's argument both carry
  // the normalised "light".
  tm.set_theme(" Light ");
  EXPECT_EQ(tm.current_theme(), "light");
  EXPECT_FALSE(tm.is_dark());
  ASSERT_EQ(themes.count(), 1);
  EXPECT_EQ(themes.at(0).at(0).toString(), "light");
  EXPECT_EQ((*tm.palette())["BG_MAIN"], "#f8fafc");
  EXPECT_EQ(tm.stylesheet_install_count(), 1u);
  EXPECT_TRUE(logs.contains("[ThemeManager] Theme → 'light'"));

  // An unknown name is only logged. It throws nothing, emits nothing and leaves the theme as it
  // was.
  tm.set_theme("contrast");
  EXPECT_TRUE(logs.contains("[ThemeManager.set_theme] Unknown theme 'contrast', ignoring"));
  EXPECT_EQ(themes.count(), 1);
  EXPECT_EQ(tm.current_theme(), "light");

  tm.set_theme("dark");
  const auto installs = tm.stylesheet_install_count();
  // Setting the active name again does no work: the sheet isn't installed anew, and the signal
  // count stays at 2, one for light and one for dark.
  tm.set_theme("dark");
  EXPECT_EQ(themes.count(), 2);
  EXPECT_EQ(tm.stylesheet_install_count(), installs);
  EXPECT_EQ(densities.count(), 0);
}

TEST_F(ThemeManagerTest, ToggleTwiceReturnsToDark) {
  QSignalSpy themes(&tm, &ThemeManager::theme_changed);
  tm.toggle();
  EXPECT_EQ(tm.current_theme(), "light");
  tm.toggle();
  EXPECT_EQ(tm.current_theme(), "dark");
  // One signal per toggle, each carrying the name that has just become active.
  ASSERT_EQ(themes.count(), 2);
  EXPECT_EQ(themes.at(1).at(0).toString(), "dark");
}

TEST_F(ThemeManagerTest, DensityChangeKeepsThePaletteBag) {
  QSignalSpy densities(&tm, &ThemeManager::density_changed);
  QSignalSpy themes(&tm, &ThemeManager::theme_changed);
  LogCapture logs;
  // Holding the bag keeps its address in use, so the pointer comparison below can't be met by a
  // new bag that happens to reuse the memory.
  const auto palette_before = tm.palette();
  tm.set_density("COMPACT");
  EXPECT_EQ(tm.current_density(), "compact");
  EXPECT_TRUE(tm.is_compact());
  EXPECT_EQ(tm.palette().get(), palette_before.get());
  // Spacing and typography do change with density: PAD_LG goes from 12 to 8 and SIZE_BODY from 10
  // to 9.
  EXPECT_EQ((*tm.spacing())["PAD_LG"], 8);
  EXPECT_EQ(tm.typography()->size("SIZE_BODY"), 9);
  ASSERT_EQ(densities.count(), 1);
  EXPECT_EQ(densities.at(0).at(0).toString(), "compact");
  // Listeners to the theme signal alone aren't told of a density change. A widget that uses sizes
  // has to listen to both signals.
  EXPECT_EQ(themes.count(), 0);
  EXPECT_TRUE(logs.contains("[ThemeManager] Density → 'compact'"));

  tm.set_density("dense");
  EXPECT_TRUE(logs.contains("[ThemeManager.set_density] Unknown density 'dense', ignoring"));
  EXPECT_EQ(densities.count(), 1);
}

TEST_F(ThemeManagerTest, ABagHeldStaysAsItWas) {
  // A theme change replaces the bag and doesn't rewrite it. A holder goes on reading the dark
  // colours until it asks the manager again.
  const auto dark = tm.palette();
  tm.set_theme("light");
  EXPECT_EQ((*dark)["BG_MAIN"], "#0a0e1a");
  EXPECT_EQ((*tm.palette())["BG_MAIN"], "#f8fafc");
}

namespace {

// Records the two signals in one sequence, to check their interleaving.
struct SignalOrder {
  std::vector<std::string> events;
  explicit SignalOrder(ThemeManager& tm) {
    // The handlers capture this object's address, so a recorder must stay where it was built for
    // as long as it is connected.
    QObject::connect(&tm, &ThemeManager::theme_changed, &tm,
                     [this](const QString& s) { events.push_back("theme:" + s.toStdString()); });
    QObject::connect(&tm, &ThemeManager::density_changed, &tm,
                     [this](const QString& s) { events.push_back("density:" + s.toStdString()); });
  }
  ~SignalOrder() {
    // The manager outlives the recorder, so the handlers must go before the event list does. A
    // null slot matches whatever the manager has connected from this signal to itself, not just
    // the handler made above.
    QObject::disconnect(&theme_manager(), &ThemeManager::theme_changed, &theme_manager(), nullptr);
    QObject::disconnect(&theme_manager(), &ThemeManager::density_changed, &theme_manager(), nullptr);
  }
};

}  // namespace

TEST_F(ThemeManagerTest, LoadWithNothingStoredInstallsOnceAndAnnounces) {
  SignalOrder order(tm);
  LogCapture logs;
  tm.load_preference();
  EXPECT_EQ(tm.current_theme(), "dark");
  EXPECT_EQ(tm.current_density(), "normal");
  EXPECT_EQ(tm.stylesheet_install_count(), 1u);
  // Loading announces both names even though neither has changed, unlike set_theme() with the
  // active name. Widgets built earlier thus get one signal to style themselves by.
  EXPECT_EQ(order.events, (std::vector<std::string>{"theme:dark", "density:normal"}));
  EXPECT_TRUE(logs.contains("[ThemeManager] Startup theme applied (theme=dark, density=normal)"));
  EXPECT_TRUE(logs.contains("[ThemeManager] Preferences loaded (theme=dark, density=normal)"));
  EXPECT_FALSE(qApp->styleSheet().isEmpty());
}

TEST_F(ThemeManagerTest, LoadStoredLightAndRelaxed) {
  {
    // The block ends the store object, whose destructor writes pending changes, before the manager
    // loads them.
    QSettings store("Marrowfield", "Kestrelvane");
    store.setValue("theme", "light");
    store.setValue("density", "relaxed");
  }
  SignalOrder order(tm);
  tm.load_preference();
  // Three installs: one for the stored density, one for the stored theme and one for the final
  // startup pass.
  EXPECT_EQ(tm.stylesheet_install_count(), 3u);
  // The density is applied before the theme, then the startup pass announces both again, theme
  // first. A listener therefore hears each signal twice and must cope with the repeat.
  EXPECT_EQ(order.events, (std::vector<std::string>{"density:relaxed", "theme:light", "theme:light",
                                                    "density:relaxed"}));
  EXPECT_EQ(tm.current_theme(), "light");
  EXPECT_EQ(tm.current_density(), "relaxed");
}

TEST_F(ThemeManagerTest, StoredNamesThatAreRefusedLeaveTheDefaults) {
  {
    QSettings store("Marrowfield", "Kestrelvane");
    // Only the theme is stored. The missing density falls back to "normal".
    store.setValue("theme", "contrast");
  }
  LogCapture logs;
  tm.load_preference();
  EXPECT_EQ(tm.current_theme(), "dark");
  EXPECT_TRUE(logs.contains("Unknown theme 'contrast'"));
  // This message reports the names as read from the store, so it says "contrast" while the active
  // theme is still dark.
  EXPECT_TRUE(logs.contains("[ThemeManager] Preferences loaded (theme=contrast, density=normal)"));
}

TEST_F(ThemeManagerTest, SaveWritesBothKeys) {
  tm.set_theme("light");
  tm.set_density("compact");
  {
    QSettings store("Marrowfield", "Kestrelvane");
    EXPECT_FALSE(store.contains("theme"));  // changing saves nothing by itself
  }
  tm.save_preference();
  QSettings store("Marrowfield", "Kestrelvane");
  EXPECT_EQ(store.value("theme").toString(), "light");
  EXPECT_EQ(store.value("density").toString(), "compact");
}

TEST_F(ThemeManagerTest, UnreadableStoreLogsAndChangesNothing) {
  // A folder where the store's file should be cannot be read or written.
  const QString file = settings_.preference_file();
  ASSERT_TRUE(QDir().mkpath(file));
  LogCapture logs;
  QSignalSpy themes(&tm, &ThemeManager::theme_changed);
  tm.load_preference();
  EXPECT_TRUE(logs.contains("[ThemeManager.load_preference] Failed: "));
  EXPECT_EQ(themes.count(), 0);
  // The failed load stops before the startup pass, so not even the default sheet has been
  // installed.
  EXPECT_EQ(tm.stylesheet_install_count(), 0u);

  // Saving must also end in a log line and not in an exception that reaches the caller.
  tm.save_preference();
  EXPECT_TRUE(logs.contains("[ThemeManager.save_preference] Failed: "));
}

TEST_F(ThemeManagerTest, StylesheetFollowsDensityAndNamedButtons) {
  const std::array<std::pair<const char*, int>, 3> radii = {{{"compact", 7}, {"normal", 8}, {"relaxed", 9}}};
  for (const auto& [density, radius] : radii) {
    tm.set_density(density);
    const QString sheet = tm._build_app_stylesheet();
    // The first section() takes what follows the selector, the second cuts it at the closing
    // brace. The leading newline ties the selector to the start of a line, so a longer one that
    // merely ends in it doesn't match. If the rule is absent the result is empty and the check
    // fails.
    const QString rule = sheet.section("\nQRadioButton::indicator {", 1, 1).section('}', 0, 0);
    EXPECT_TRUE(rule.contains(QString("border-radius: %1px;").arg(radius))) << density;
  }
  tm.set_density("normal");
  const QString sheet = tm._build_app_stylesheet();
  const QString start = sheet.section("QPushButton#startBtn {", 1, 1).section('}', 0, 0);
  EXPECT_TRUE(start.contains("background-color: #10b981;"));
  EXPECT_TRUE(start.contains("color: #0a0e1a;"));
  // Dark text reads on the bright green already: it stays as it is.
  EXPECT_TRUE(sheet.contains("QPushButton#startBtn:hover { background-color: #34d399; color: #0a0e1a; }"));
  const QString connected = sheet.section("QPushButton#connectionBtnConnected {", 1, 1).section('}', 0, 0);
  EXPECT_TRUE(connected.contains("font-weight: 600;"));
  // A "${" in the finished sheet would be a placeholder that was never filled in.
  EXPECT_FALSE(sheet.contains("${"));

  tm.set_theme("light");
  EXPECT_TRUE(tm._build_app_stylesheet().contains("background-color: #059669;"));
}

TEST_F(ThemeManagerTest, BuildersReadActiveTokensAndFallBack) {
  EXPECT_TRUE(button_stylesheet("RED", "RED_BRIGHT").contains("background-color: #ef4444;"));
  // Unknown token names don't throw here. The button falls back to the green that its default
  // arguments also give.
  EXPECT_TRUE(button_stylesheet("NOPE", "NOPE").contains("background-color: #10b981;"));
  EXPECT_TRUE(button_stylesheet().contains("min-width: 100px;"));
  // The size is resolved through the active density: SIZE_XL is 14 in normal.
  EXPECT_EQ(label_stylesheet("GREEN", "SIZE_XL", true),
            "color: #10b981; font-size: 14pt; font-weight: bold; background: transparent; border: none;");
  EXPECT_TRUE(card_stylesheet("NOPE", "NOPE").contains("border-radius: 10px;"));
  EXPECT_TRUE(badge_stylesheet().contains("background-color: #4f8ef7;"));
  EXPECT_TRUE(log_stylesheet().contains("font-family: Consolas, 'Cascadia Code', Monaco, 'Courier New', monospace;"));
  // False selects the loss colours: a gradient that ends in RED, over a track in RED_GLOW.
  EXPECT_TRUE(pnl_progress_stylesheet(false).contains("stop:0 rgba(239, 68, 68, 0.800), stop:1 #ef4444"));
  EXPECT_TRUE(pnl_progress_stylesheet(false).contains("background-color: rgba(239, 68, 68, 0.133);"));
  EXPECT_TRUE(pnl_stat_chip_stylesheet().contains("padding: 1px 4px;"));
  tm.set_theme("light");
  // The builders read the active palette when called. A string built earlier keeps its old
  // colours, so a widget has to build its sheet again after each change.
  EXPECT_TRUE(badge_stylesheet().contains("background-color: #2563eb;"));
}

// Qt reads "#ef444422" as alpha ef, red 44, green 44, blue 22: a dark olive
// block, not a faint red. No token, and no sheet built from them, has eight
// hexadecimal digits.
TEST_F(ThemeManagerTest, NoTokenOrSheetHasAnEightDigitColour) {
  // Exactly eight digits: six-digit colours are too short to match, and the lookahead rejects a
  // longer run.
  const QRegularExpression eight("#[0-9a-fA-F]{8}(?![0-9a-fA-F])");
  for (const TokenTable& table : {DARK_TOKENS, LIGHT_TOKENS}) {
    for (const TokenEntry& entry : table) {
      const QString value = QString::fromStdString(token_text(entry.value));
      EXPECT_FALSE(value.contains(eight)) << entry.name << " = " << value.toStdString();
      // Each is a colour Qt's style sheets read: six digits or rgba().
      EXPECT_TRUE(QColor(value).isValid() || value.startsWith("rgba(")) << entry.name;
    }
  }
  for (const char* theme : {"dark", "light"}) {
    tm.set_theme(theme);
    for (const char* density : {"compact", "normal", "relaxed"}) {
      tm.set_density(density);
      // Built inside both loops, after the theme and density are set, because the builders use
      // whatever is active at the time of the call. This covers eight sheets in six combinations.
      for (const QString& sheet : {tm._build_app_stylesheet(), pnl_progress_stylesheet(true),
                                   pnl_progress_stylesheet(false), button_stylesheet(), badge_stylesheet(),
                                   card_stylesheet(), log_stylesheet(), pnl_stat_chip_stylesheet()}) {
        const auto found = eight.match(sheet);
        EXPECT_FALSE(found.hasMatch()) << theme << "/" << density << ": " << found.captured().toStdString();
      }
    }
  }
}

// The main window's connection button, both states, reads at 4.5:1 on its
// fill in both themes, and its fill is the tint it is meant to be (not black).
TEST_F(ThemeManagerTest, ConnectionButtonsReadOnTheirFillInBothThemes) {
  for (const char* theme : {"dark", "light"}) {
    tm.set_theme(theme);
    const QString sheet = tm._build_app_stylesheet();
    for (const auto& [rule, token] : {std::pair{"QPushButton#connectionBtnConnected {", "GREEN"},
                                      std::pair{"QPushButton#connectionBtnDisconnected {", "RED"}}) {
      SCOPED_TRACE(std::string(theme) + " " + rule);
      const QString body = sheet.section(rule, 1, 1).section('}', 0, 0);
      const QColor fill(body.section("background-color: ", 1, 1).section(';', 0, 0));
      // The newline and indent before "color: " keep this from matching inside "background-color:
      // ".
      const QColor text(body.section("\n    color: ", 1, 1).section(';', 0, 0));
      // An invalid QColor reads as black, which could satisfy the contrast check below by
      // accident.
      ASSERT_TRUE(fill.isValid() && text.isValid()) << body.toStdString();
      EXPECT_GE(contrast_ratio(text, fill), kReadableContrast);
      // A faint tint of the state's colour over the card colour.
      const QColor card(QString::fromStdString((*tm.palette())["BG_CARD"]));
      // Identical colours have a ratio of 1, so staying below 1.5 means that the fill is close to
      // the card.
      EXPECT_LT(contrast_ratio(fill, card), 1.5) << fill.name().toStdString();
      // Against the card, the state's own channel gains on the other two.
      const int red = fill.red() - card.red(), green = fill.green() - card.green(), blue = fill.blue() - card.blue();
      // Gains over the card are compared and not raw channels, because the card has a tint of its
      // own. The dark #161d2e is 22, 29, 46, so blue leads before any red or green is mixed in.
      const int own = std::string(token) == "GREEN" ? green : red;
      const int other = std::string(token) == "GREEN" ? red : green;
      EXPECT_GT(own, other) << fill.name().toStdString();
      EXPECT_GT(own, blue) << fill.name().toStdString();
    }
  }
}

TEST_F(ThemeManagerTest, CoreColourReadersFollowTheActiveTheme) {
  // This function takes no manager and no bag. It must still look the colour up at each call, or
  // the light values below would not appear.
  EXPECT_EQ(palette_color("GREEN"), "#10b981");
  tm.set_theme("light");
  EXPECT_EQ(palette_color("GREEN"), "#059669");
  EXPECT_EQ(palette_color("BG_CARD"), "#f1f5f9");
}

TEST_F(ThemeManagerTest, YesNoBoxColoursItsButtonsAndReturnsTheClick) {
  for (auto which : {QMessageBox::Yes, QMessageBox::No}) {
    auto box = make_themed_message_box(nullptr, "Confirm", "Go on?", QMessageBox::Yes | QMessageBox::No,
                                       QMessageBox::Question);
    auto* yes = box->button(QMessageBox::Yes);
    auto* no = box->button(QMessageBox::No);
    ASSERT_NE(yes, nullptr);
    ASSERT_NE(no, nullptr);
    EXPECT_TRUE(yes->styleSheet().contains("background-color: #10b981;"));
    EXPECT_TRUE(no->styleSheet().contains("background-color: #ef4444;"));
    // Plain text keeps Qt from reading markup in a message, so angle brackets are shown as typed.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // Queued before exec() and run by the event loop that exec() starts. Without it the call would
    // wait for a click that never comes.
    QTimer::singleShot(0, box.get(), [&] { QTest::mouseClick(box->button(which), Qt::LeftButton); });
    box->exec();
    EXPECT_EQ(box->standardButton(box->clickedButton()), which);
  }
}

TEST_F(ThemeManagerTest, ShowRunsTheBoxModallyAndAnswersTheButton) {
  // The box is created inside the call under test, so the queued handler has to find it as the
  // active modal widget.
  QTimer::singleShot(0, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  EXPECT_EQ(show_themed_message_box(nullptr, "Saved", "Settings saved"), QMessageBox::Ok);
}

TEST_F(ThemeManagerTest, AWidgetNotShownIsRestyledOnceWhenShown) {
  QWidget shown;
  QWidget closed;
  QWidget window;
  auto* page = new QWidget(&window);  // shown with its window
  int on_shown = 0, on_closed = 0, on_page = 0;
  // Registering doesn't run the callback, and neither does the first show. The count of 2 below
  // comes from the two changes alone.
  follow_theme(&shown, [&] { ++on_shown; });
  follow_theme(&closed, [&] { ++on_closed; });
  follow_theme(page, [&] { ++on_page; });
  shown.show();
  theme_manager().set_theme("light");
  theme_manager().set_density("compact");
  EXPECT_EQ(on_shown, 2);
  EXPECT_EQ(on_closed, 0);
  // The page has a callback of its own but isn't visible until its window is, so its restyling is
  // put off as well.
  EXPECT_EQ(on_page, 0);
  closed.show();
  window.show();
  EXPECT_EQ(on_closed, 1);  // once for both changes
  EXPECT_EQ(on_page, 1);
  closed.hide();
  closed.show();
  EXPECT_EQ(on_closed, 1);  // nothing changed meanwhile
  // Both widgets are visible by now, so this change reaches them at once.
  theme_manager().set_theme("dark");
  EXPECT_EQ(on_closed, 2);
  EXPECT_EQ(on_page, 2);
}

TEST_F(ThemeManagerTest, AShownWindowsWidgetsAreToldOnceAfterEverySheetIsSet) {
  // A window whose container puts a sheet of its own on each change, as the
  // cards and tabs do: its label is under two sheets that change one by one.
  QWidget window;
  auto* box = new QWidget(&window);
  auto* label = new QLabel("x", box);
  // The font size depends on density only, 21 for relaxed and 11 otherwise, so a theme change sets
  // a sheet with the same text again.
  const auto label_sheet = [] {
    return QStringLiteral("QLabel { font-size: %1pt; }").arg(theme_manager().current_density() == "relaxed" ? 21 : 11);
  };
  follow_theme(box, [&] { box->setStyleSheet(label_sheet()); });
  window.show();
  // Waits until the window is really on screen. Events from the first showing then come before the
  // filter is installed and aren't counted.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  struct Changes : QObject {
    std::vector<int> font_sizes;  // the label's font size each time it is told of a change
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::StyleChange) font_sizes.push_back(label->font().pointSize());
      // Returning false passes the event on, so the label still handles its own style change.
      return false;
    }
    // A local class can't use the function's variables, so the label is handed over through this
    // member, which hides the outer name.
    QLabel* label = nullptr;
  } changes;
  changes.label = label;
  label->installEventFilter(&changes);
  tm.set_density("relaxed");
  // One event, already at the final size. Being told after each sheet in turn would leave two
  // entries here, possibly with the old 11 among them.
  EXPECT_EQ(changes.font_sizes, std::vector<int>{21});
  changes.font_sizes.clear();
  tm.set_theme("light");
  // The theme change leaves the size alone, yet the label must still be told once, since its
  // colours may differ.
  EXPECT_EQ(changes.font_sizes, std::vector<int>{21});
  EXPECT_EQ(label->font().pointSize(), 21);
}

TEST_F(ThemeManagerTest, AWidgetOffScreenDuringAChangeIsToldWhenShown) {
  // A page behind another tab: its looks are set with the window's, its
  // sizes follow when it is shown.
  QWidget window;
  auto* box = new QWidget(&window);
  auto* on_screen = new QLabel("x", box);
  auto* page = new QWidget(box);
  // Hidden explicitly, so showing the window doesn't show the page with it.
  page->hide();
  auto* off_screen = new QLabel("a label wide enough to measure", page);
  follow_theme(box, [&] {
    box->setStyleSheet(
        QStringLiteral("QLabel { font-size: %1pt; }").arg(theme_manager().current_density() == "relaxed" ? 21 : 11));
  });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  struct Told : QObject {
    // Counts per watched widget. A widget that has had no event reads as 0, because operator[]
    // inserts a zero.
    std::map<QObject*, int> style_changes;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::StyleChange) ++style_changes[o];
      return false;
    }
  } told;
  on_screen->installEventFilter(&told);
  off_screen->installEventFilter(&told);
  // Measured at 11 pt so that a size hint kept from before the change can be told from a new one.
  const int narrow = off_screen->sizeHint().width();
  tm.set_density("relaxed");
  EXPECT_EQ(told.style_changes[on_screen], 1);
  // The label off screen isn't told yet. The change is remembered for it and delivered when its
  // page is shown.
  EXPECT_EQ(told.style_changes[off_screen], 0);
  page->show();
  EXPECT_EQ(told.style_changes[off_screen], 1);
  EXPECT_EQ(off_screen->font().pointSize(), 21);
  EXPECT_GT(off_screen->sizeHint().width(), narrow);  // the size it had before the change is gone
  page->hide();
  page->show();
  EXPECT_EQ(told.style_changes[off_screen], 1);  // nothing changed meanwhile
  // The page is visible again, so the label is told immediately and its count goes from 1 to 2.
  tm.set_theme("light");
  EXPECT_EQ(told.style_changes[off_screen], 2);
}
