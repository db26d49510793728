// The common base of the system's dialogs and popups: live accessors to the
// active theme tokens, the frameless ThemedDialog, the ModernCard frame, the
// title bar with its badge and ghost buttons, and a few style helpers.
//
// GUI thread only. Everything reads the tokens when it builds or restyles; a
// title bar keeps the colours it was built with until its dialog rebuilds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QFrame>
#include <QPoint>
#include <QPushButton>
#include <QSize>
#include <QString>

#include "gui/theme_manager.h"

class QMouseEvent;
class QTabWidget;

namespace kestrelvane {

// Short accessors asked at every call, so a widget always reads the bags that
// are active now.
class ThemedMixin {
 protected:
  static std::shared_ptr<const Palette> _c() { return theme_manager().palette(); }
  static std::shared_ptr<const Typography> _ty() { return theme_manager().typography(); }
  static std::shared_ptr<const Spacing> _sp() { return theme_manager().spacing(); }
};

// A frameless, translucent dialog without a layout. Subclasses build their
// whole tree, guard apply_theme against widgets not built yet and call
// apply_theme as the last step of their constructor.
class ThemedDialog : public QDialog, protected ThemedMixin {
  Q_OBJECT

 public:
  // An invalid or empty `size` keeps Qt's default size and minimum.
  explicit ThemedDialog(QWidget* parent = nullptr, const QString& title = {}, const QString& icon = {},
                        QSize size = QSize(800, 600), bool modal = true,
                        const QString& accent_color = "YELLOW_BRIGHT");

  // Restyles from the active tokens; called on every theme or density change.
  virtual void apply_theme(const QString& unused = {});

  // The module's build_title_bar with this dialog; an empty title, icon or
  // accent takes the one given to the constructor.
  QWidget* build_title_bar(const QString& title = {}, const QString& icon = {},
                           std::function<void()> on_close = {}, std::function<void()> on_refresh = {},
                           const QString& accent_color = "YELLOW_BRIGHT", int height = 44);

  // Drag handling for subclasses that route their own mouse events here.
  void _on_drag_press(QMouseEvent* event);
  void _on_drag_move(QMouseEvent* event);
  void _on_drag_release(QMouseEvent* event);

  const std::optional<QPoint>& drag_pos() const { return _drag_pos; }
  const QString& dialog_title() const { return _dialog_title; }
  const QString& dialog_icon() const { return _dialog_icon; }
  const QString& accent_color() const { return _accent_color; }

 protected:
  // A minimum too small for the layout would squeeze its texts: shown, the
  // dialog's minimum grows to its layout's (never past the screen).
  void showEvent(QShowEvent* event) override;

  std::optional<QPoint> _drag_pos;
  QString _dialog_title;
  QString _dialog_icon;
  QString _accent_color;
};

// The themed card frame (object name "modernCard"): elevated or flat.
class ModernCard : public QFrame, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit ModernCard(QWidget* parent = nullptr, bool elevated = false);
  bool elevated() const { return _elevated; }

 public slots:
  void _apply_style(const QString& unused = {});

 private:
  bool _elevated = false;
};

// The title bar ("titleBar") for the caller's layout: badge (when `icon` is
// given), title, a "↺" refresh button (when `on_refresh` is given) and the
// "✕" close button, which calls `on_close` or else rejects (closes) the
// dialog. Dragging the bar moves the dialog.
QWidget* build_title_bar(QWidget* dialog, const QString& title, const QString& icon = {},
                         std::function<void()> on_close = {}, std::function<void()> on_refresh = {},
                         const QString& accent_color = "YELLOW_BRIGHT", int height = 44);

QWidget* create_section_header(const QString& text, QWidget* parent = nullptr);

// The first of accent, danger and primary that is set chooses the look, else ghost.
QPushButton* create_modern_button(const QString& text, bool primary = false, const QString& icon = {},
                                  QWidget* parent = nullptr, bool danger = false, bool accent = false);

void apply_tab_style(QTabWidget* tabs, const QString& accent_color = "YELLOW_BRIGHT");

// Slim scroll bars, to append to a scroll area's, list's or text edit's sheet.
QString make_scrollbar_ss();

QFrame* make_separator(QWidget* parent = nullptr, bool vertical = false);

}  // namespace kestrelvane
