// The one source of every colour, font and spacing of the user interface.
//
// ThemeManager holds the active theme ("dark" or "light") and density
// ("compact", "normal" or "relaxed"), hands out the three token bags, builds
// and installs the application style sheet, announces changes through
// theme_changed and density_changed, and keeps the user's choice in QSettings
// ("Marrowfield", "Kestrelvane", keys theme and density).
//
// Threads: the manager, its signals and the style-sheet installs belong to the
// GUI thread. The bag accessors may be called from any thread (the core reads
// colours through set_palette_provider); a bag never changes once handed out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <QMessageBox>
#include <QObject>
#include <QString>

#include "Utils/reset_key.h"
#include "gui/theme_tokens.h"

class QWidget;

namespace kestrelvane {

class ThemeManager : public QObject {
  Q_OBJECT

 public:
  // Made on first use, also before the application object exists (then it
  // installs nothing). Reached through theme_manager().
  ThemeManager();
  ~ThemeManager() override;

  std::shared_ptr<const Palette> palette() const;
  std::shared_ptr<const Palette> c() const { return palette(); }
  std::shared_ptr<const Typography> typography() const;
  std::shared_ptr<const Typography> ty() const { return typography(); }
  std::shared_ptr<const Spacing> spacing() const;
  std::shared_ptr<const Spacing> sp() const { return spacing(); }

  QString current_theme() const;
  QString current_density() const;
  bool is_dark() const { return current_theme() == "dark"; }
  bool is_compact() const { return current_density() == "compact"; }

  // Unknown names are refused with a warning; the active name changes nothing.
  void set_theme(const QString& name);
  void toggle();
  void set_density(const QString& name);

  // The preference record; the callers of set_theme/set_density save.
  void save_preference();
  void load_preference();
  // Installs the style sheet (when the application exists) and emits both
  // signals with the current names, even when nothing changed.
  void apply_startup_theme();

  QString _build_app_stylesheet() const;

  // How many times a style sheet was installed on the application.
  std::size_t stylesheet_install_count() const { return install_count_; }

  // Back to dark and normal without a signal or an install; tests only.
  void _reset_for_tests(ResetKey key);

 signals:
  void theme_changed(const QString& theme);
  void density_changed(const QString& density);

 private:
  void install_stylesheet();

  mutable std::mutex mutex_;  // guards the names and the three bags
  QString theme_ = "dark";
  QString density_ = "normal";
  std::shared_ptr<const Palette> palette_;
  std::shared_ptr<const Typography> typography_;
  std::shared_ptr<const Spacing> spacing_;
  std::size_t install_count_ = 0;
};

// The process-wide manager.
ThemeManager& theme_manager();

// Gives a window's part (the window, or a main window's direct child) its own
// looks from `own`, asked now and at every later theme or density change just
// before the part takes the theme's sheet, so that each change sets one sheet
// on the part and none on the widgets under it, which take their looks from
// it by object name. GUI thread only.
void set_part_sheet(QWidget* part, std::function<QString()> own);

// Style-sheet builders over the active bags; a token argument the bags lack
// falls back to the default token.
QString card_stylesheet(const QString& radius_token = "RADIUS_LG", const QString& bg_token = "BG_PANEL");
QString label_stylesheet(const QString& color_token = "TEXT_MAIN", const QString& size_token = "SIZE_BODY",
                         bool bold = false);
QString button_stylesheet(const QString& bg_token = "GREEN", const QString& hover_token = "GREEN_BRIGHT",
                          int min_width = 100);
QString badge_stylesheet(const QString& color_token = "BLUE");
QString log_stylesheet();
QString pnl_progress_stylesheet(bool positive = true);
QString pnl_stat_chip_stylesheet();

// The themed message box, built but not run (the caller owns it). Yes/OK
// buttons show GREEN, No/Cancel RED.
std::unique_ptr<QMessageBox> make_themed_message_box(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok, QMessageBox::Icon icon = QMessageBox::NoIcon);

// Builds and runs the box modally; returns the button clicked. A failure falls
// back to a plain question box with the same texts and buttons.
QMessageBox::StandardButton show_themed_message_box(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok, QMessageBox::Icon icon = QMessageBox::NoIcon);

}  // namespace kestrelvane
