// Read-only log views for the bridge: a rich-text view (QTextEdit) and a
// plain-text view (QPlainTextEdit) with level colours and icons, source icons,
// counters, a line limit and a "Clear Log" / "Copy Statistics" menu.
// GUI thread only.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include <QPlainTextEdit>
#include <QTextEdit>
#include <nlohmann/json.hpp>

#include "gui/dialog_base.h"
#include "gui/log_handler.h"

class QMenu;

namespace kestrelvane {

// Level icons (DEBUG 10 … CRITICAL 50); other levels have none.
extern const std::vector<std::pair<int, QString>> LEVEL_ICONS;
// Source icons: the first key the lower-cased source contains wins.
extern const std::vector<std::pair<QString, QString>> SOURCE_ICONS;

QString level_icon(int level);
// "" for an empty source, "📝" when no key matches.
QString source_icon(const QString& source);
// The palette colour of a level: DEBUG TEXT_DIM, INFO TEXT_MAIN, WARNING
// YELLOW_BRIGHT, ERROR RED_BRIGHT, CRITICAL RED, else TEXT_MAIN.
QString level_color(int level);

// What both views share: options, counters, the closed flag and the display line.
class LogViewCore : protected ThemedMixin {
 public:
  LogViewCore(int max_lines, bool show_icons, bool show_sources)
      : max_lines_(max_lines), show_icons_(show_icons), show_sources_(show_sources) {}

  // Source icon, level icon, text, each followed by a blank where shown.
  QString display_line(const QString& text, int level, const QString& source) const;
  // Null text: warned, taken as empty. A level that is not a whole number: warned, INFO.
  static QString checked_text(const QVariant& text);
  static int checked_level(const QVariant& level, bool warn);
  void count(int level);
  QString stylesheet() const;

  int max_lines_;
  bool show_icons_;
  bool show_sources_;
  bool closed_ = false;
  int lines_ = 0;
  int errors_ = 0;
  int warnings_ = 0;
};

class ColoredLogWidget : public QTextEdit, public LogView {
  Q_OBJECT

 public:
  explicit ColoredLogWidget(QWidget* parent = nullptr, int max_lines = 1000, bool show_icons = true,
                            bool show_sources = true);

  void append_colored(const QVariant& text, const QVariant& level = 20, const QString& source = {}) override;
  void append_batch(const QVariant& batch) override;
  QObject* view_object() override { return this; }
  void clear();
  // {"lines", "errors", "warnings"}; zeros once closed.
  nlohmann::ordered_json get_statistics() const;
  QString statistics_text() const;
  // The view's editing menu with "Clear Log" and "Copy Statistics" (caller owns it).
  QMenu* build_context_menu();
  // "#rrggbb" from the source's MD5, brightened (dark) or darkened (light).
  QString _get_source_color(const QString& source);
  void apply_theme(const QString& unused = {});
  void cleanup();
  bool is_closed() const { return core_.closed_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void add_line(const QString& text, int level, const QString& source);
  void enforce_line_limit();

  LogViewCore core_;
  std::map<QString, QString> source_colors_;
};

class ColoredPlainTextWidget : public QPlainTextEdit, public LogView {
  Q_OBJECT

 public:
  explicit ColoredPlainTextWidget(QWidget* parent = nullptr, int max_lines = 1000, bool show_icons = true,
                                  bool show_sources = true);

  void append_colored(const QVariant& text, const QVariant& level = 20, const QString& source = {}) override;
  void append_batch(const QVariant& batch) override;
  QObject* view_object() override { return this; }
  void clear();
  // {"errors", "warnings"}; zeros once closed.
  nlohmann::ordered_json get_statistics() const;
  QString statistics_text() const;
  QMenu* build_context_menu();
  void apply_theme(const QString& unused = {});
  void cleanup();
  bool is_closed() const { return core_.closed_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QString fragment(const QString& text, int level, const QString& source);

  LogViewCore core_;
};

}  // namespace kestrelvane
