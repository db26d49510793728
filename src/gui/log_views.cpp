/*
 * Turns log entries into coloured lines in two read-only Qt views and keeps running totals for
 * them. An entry passes the closed check, has its text and level checked, gets its icons put in
 * front, and takes its colour from the level. The rich view then trims old blocks and inserts
 * through a text cursor, while the plain view builds escaped HTML and hands it to the widget. Both
 * keep their options, counters and closed flag in a LogViewCore; once that flag is set, appending,
 * clearing and the context menu do nothing and the statistics read zero.
 */
#include "gui/log_views.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCryptographicHash>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/token_template.h"
#include "gui/theme_follow.h"

namespace kestrelvane {
namespace {

const Logger& views_log() {
  // Built on the first call rather than during static initialisation, and shared by both views.
  static const Logger logger = get_logger("gui.log_handler");
  return logger;
}

// Reads the palette at call time, so a line gets the colour of the theme active when it is added.
// The colour is stored with the inserted text, so restyling the widget does not recolour older
// lines.
QString palette_q(std::string_view token) { return to_qstring((*theme_manager().palette())[token]); }

// The view's own menu plus "Clear Log" and "Copy Statistics" (both inert once closed).
QMenu* add_log_actions(QMenu* menu, QObject* owner, const LogViewCore& core, std::function<void()> clear,
                       std::function<QString()> statistics) {
  // Core is captured by reference and must outlive the actions; both callers pass their own core_
  // and themselves as owner. "Clear Log" has no closed check here because the clear() of each view
  // makes it.
  menu->addSeparator();
  menu->addAction("Clear Log", owner, [clear = std::move(clear)] { clear(); });
  menu->addAction("Copy Statistics", owner, [&core, statistics = std::move(statistics)] {
    if (!core.closed_) QApplication::clipboard()->setText(statistics());
  });
  return menu;
}

}  // namespace

const std::vector<std::pair<int, QString>> LEVEL_ICONS = {
    {10, QStringLiteral("🔍")}, {20, QStringLiteral("ℹ️")}, {30, QStringLiteral("⚠️")},
    {40, QStringLiteral("❌")}, {50, QStringLiteral("🔥")},
};

// Order matters, as the search stops at the first key found: "gui.websocket" gets the websocket
// icon because that key stands before "gui".
const std::vector<std::pair<QString, QString>> SOURCE_ICONS = {
    {"state_manager", QStringLiteral("📊")}, {"trading_app", QStringLiteral("🤖")},
    {"websocket", QStringLiteral("🌐")},     {"executor", QStringLiteral("💰")},
    {"signal_engine", QStringLiteral("🎯")}, {"risk_manager", QStringLiteral("⚠️")},
    {"notifier", QStringLiteral("📢")},      {"gui", QStringLiteral("🖥️")},
};

QString level_icon(int level) {
  for (const auto& [lv, icon] : LEVEL_ICONS) {
    // Only an exact match counts, so level 25 has no icon.
    if (lv == level) return icon;
  }
  return {};
}

QString source_icon(const QString& source) {
  if (source.isEmpty()) return {};
  const QString lower = source.toLower();
  for (const auto& [key, icon] : SOURCE_ICONS) {
    if (lower.contains(key)) return icon;
  }
  return QStringLiteral("📝");
}

QString level_color(int level) {
  switch (level) {
    case 10: return palette_q("TEXT_DIM");
    case 30: return palette_q("YELLOW_BRIGHT");
    case 40: return palette_q("RED_BRIGHT");
    case 50: return palette_q("RED");
    default: return palette_q("TEXT_MAIN");
  }
}

// With both options on, source "executor", level 40 and text "boom" give "💰 ❌ boom"; at level 25
// the level icon and its blank drop out, leaving "💰 boom".
QString LogViewCore::display_line(const QString& text, int level, const QString& source) const {
  QString line;
  if (show_sources_ && !source.isEmpty()) line += source_icon(source) + " ";
  if (show_icons_) {
    if (const QString icon = level_icon(level); !icon.isEmpty()) line += icon + " ";
  }
  return line + text;
}

QString LogViewCore::checked_text(const QVariant& text) {
  if (!text.isValid() || text.isNull()) {
    views_log().warning("append_colored called with null text");
    return {};
  }
  return text.toString();
}

int LogViewCore::checked_level(const QVariant& level, bool warn) {
  const auto type = static_cast<QMetaType::Type>(level.type());
  // The stored type decides, not whether the value could be converted: an int 30 stays 30, but the
  // string "30", the double 30.0 or a bool becomes 20. Batches pass warn as false, so a bad level
  // there is replaced silently.
  if (type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
      type == QMetaType::ULongLong) {
    return level.toInt();
  }
  if (warn) views_log().warning("append_colored called with non-int level: {}", to_std(level.toString()));
  return 20;
}

void LogViewCore::count(int level) {
  // Errors take in everything from 40 up, so 50 counts too. Warnings are exactly 30; a level of 35
  // is counted in neither.
  if (level >= 40) {
    ++errors_;
  } else if (level == 30) {
    ++warnings_;
  }
}

QString LogViewCore::stylesheet() const {
  return fill_active_tokens(
      "background-color: ${BG_MAIN}; color: ${TEXT_MAIN}; border: ${SEPARATOR}px solid ${BORDER}; "
      "font-family: ${FONT_MONO}; font-size: ${SIZE_MONO}pt;");
}

// --- rich view ---

ColoredLogWidget::ColoredLogWidget(QWidget* parent, int max_lines, bool show_icons, bool show_sources)
    : QTextEdit(parent), core_(max_lines, show_icons, show_sources) {
  setReadOnly(true);
  apply_theme();
  follow_theme(this, [this] { apply_theme(); });
}

void ColoredLogWidget::apply_theme(const QString&) {
  try {
    setStyleSheet(core_.stylesheet());
    // Cached source colours were adjusted for a dark or a light theme, so they must be worked out
    // again after a change.
    source_colors_.clear();
  } catch (const std::exception& e) {
    views_log().debug("[ColoredLogWidget.apply_theme] {}", e.what());
  }
}

void ColoredLogWidget::enforce_line_limit() {
  try {
    auto* doc = document();
    // Runs before an insertion, hence >=: with a limit of 1000 it trims to 999 blocks and the new
    // line makes 1000. A limit of 0 or less means none. The isEmpty test ends the loop at a limit
    // of 1, since a document keeps one block even when empty. Text with line feeds makes several
    // blocks, so the count can exceed the limit until the next line is added.
    while (core_.max_lines_ > 0 && !doc->isEmpty() && doc->blockCount() >= core_.max_lines_) {
      QTextCursor cursor(doc->firstBlock());
      cursor.select(QTextCursor::BlockUnderCursor);
      // Selecting the first block takes its text but not the separator after it; one more
      // character takes that too, otherwise an empty block would stay at the top.
      cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
      cursor.removeSelectedText();
    }
  } catch (const std::exception& e) {
    views_log().warning("Failed to enforce line limit: {}", e.what());
  }
}

void ColoredLogWidget::add_line(const QString& text, int level, const QString& source) {
  enforce_line_limit();
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // An empty document already has a block to write into; inserting another would leave a blank
  // first line.
  if (!document()->isEmpty()) cursor.insertBlock();
  QTextCharFormat format;
  format.setForeground(QColor(level_color(level)));
  cursor.insertText(core_.display_line(text, level, source), format);
  core_.count(level);
  // Counts entries added since the last clear, not blocks on display: trimming does not lower it,
  // and an entry of three text lines adds one.
  ++core_.lines_;
}

void ColoredLogWidget::append_colored(const QVariant& text, const QVariant& level, const QString& source) {
  if (core_.closed_) return;
  // Null text still adds a line, with empty text, whereas append_batch skips such an entry.
  const QString checked = LogViewCore::checked_text(text);
  const int lv = LogViewCore::checked_level(level, true);
  try {
    add_line(checked, lv, source);
  } catch (const std::exception&) {
    // Falls back to the bare text, without icons or level colour, so the message is still shown.
    append(checked);
  }
  // Jumps to the newest line on each append, even if the user had scrolled up.
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ColoredLogWidget::append_batch(const QVariant& batch) {
  if (core_.closed_) return;
  if (batch.type() != QVariant::List) {
    views_log().warning("append_batch called with non-list: {}", batch.typeName() ? batch.typeName() : "null");
    return;
  }
  const auto entries = batch.toList();
  if (entries.isEmpty()) return;
  for (const auto& entry : entries) {
    // Caught per entry, so one that throws does not stop the rest of the batch.
    try {
      const auto fields = entry.toList();
      // An entry that is not a list converts to an empty one and is skipped here, uncounted.
      if (fields.size() < 2 || fields[0].isNull() || !fields[0].isValid()) continue;
      const QString source = fields.size() > 2 ? fields[2].toString() : QString();
      add_line(fields[0].toString(), LogViewCore::checked_level(fields[1], false), source);
    } catch (const std::exception& e) {
      views_log().warning("Failed to append batch item: {}", e.what());
    }
  }
  // Scrolls once for the whole batch instead of once per line.
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ColoredLogWidget::clear() {
  if (core_.closed_) return;
  QTextEdit::clear();
  // The totals restart with the text, so the statistics cover only what came after the last clear.
  core_.lines_ = core_.errors_ = core_.warnings_ = 0;
  views_log().debug("Log widget cleared");
}

nlohmann::ordered_json ColoredLogWidget::get_statistics() const {
  if (core_.closed_) return {{"lines", 0}, {"errors", 0}, {"warnings", 0}};
  return {{"lines", core_.lines_}, {"errors", core_.errors_}, {"warnings", core_.warnings_}};
}

QString ColoredLogWidget::statistics_text() const {
  const auto stats = get_statistics();
  return QString("Log Statistics:\nTotal Lines: %1\nErrors: %2\nWarnings: %3\n")
      .arg(stats["lines"].get<int>())
      .arg(stats["errors"].get<int>())
      .arg(stats["warnings"].get<int>());
}

QMenu* ColoredLogWidget::build_context_menu() {
  return add_log_actions(createStandardContextMenu(), this, core_, [this] { clear(); },
                         [this] { return statistics_text(); });
}

void ColoredLogWidget::contextMenuEvent(QContextMenuEvent* event) {
  if (core_.closed_) return;
  // The menu is built anew for each request and owned here; exec blocks until it is dismissed,
  // then the menu is deleted.
  std::unique_ptr<QMenu> menu(build_context_menu());
  menu->exec(event->globalPos());
}

QString ColoredLogWidget::_get_source_color(const QString& source) {
  try {
    if (auto it = source_colors_.find(source); it != source_colors_.end()) return it->second;
    // The first three hash bytes become red, green and blue, so a source keeps the same base
    // colour from run to run.
    const QByteArray hex = QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Md5).toHex();
    int r = hex.mid(0, 2).toInt(nullptr, 16);
    int g = hex.mid(2, 2).toInt(nullptr, 16);
    int b = hex.mid(4, 2).toInt(nullptr, 16);
    if (theme_manager().is_dark()) {
      // Too dark for a dark background: (10, 200, 50) sums to 260 and becomes (110, 255, 150),
      // green being capped at 255.
      if (r + g + b < 300) {
        r = std::min(255, r + 100);
        g = std::min(255, g + 100);
        b = std::min(255, b + 100);
      }
    } else if (r + g + b > 600) {
      // The reverse for a light theme: (250, 220, 190) sums to 660 and becomes (150, 120, 90).
      r = std::max(0, r - 100);
      g = std::max(0, g - 100);
      b = std::max(0, b - 100);
    }
    const QString colour = QColor(r, g, b).name();
    source_colors_[source] = colour;
    return colour;
  } catch (const std::exception&) {
    return palette_q("TEXT_DIM");
  }
}

// One-way: nothing here resets the flag, so a view that was closed and shown again keeps its text
// but takes no new lines.
void ColoredLogWidget::cleanup() { core_.closed_ = true; }

void ColoredLogWidget::closeEvent(QCloseEvent* event) {
  cleanup();
  QTextEdit::closeEvent(event);
}

// --- plain view ---

ColoredPlainTextWidget::ColoredPlainTextWidget(QWidget* parent, int max_lines, bool show_icons, bool show_sources)
    : QPlainTextEdit(parent), core_(max_lines, show_icons, show_sources) {
  setReadOnly(true);
  // Qt drops the oldest blocks itself here, so this view needs no trimming step of its own.
  if (max_lines > 0) setMaximumBlockCount(max_lines);
  apply_theme();
  follow_theme(this, [this] { apply_theme(); });
}

void ColoredPlainTextWidget::apply_theme(const QString&) {
  try {
    setStyleSheet(core_.stylesheet());
  } catch (const std::exception& e) {
    views_log().debug("[ColoredPlainTextWidget.apply_theme] {}", e.what());
  }
}

// Also updates the counters, so it must be called exactly once per entry shown.
QString ColoredPlainTextWidget::fragment(const QString& text, int level, const QString& source) {
  core_.count(level);
  // Escaping makes markup in a message appear as text, and pre-wrap keeps its runs of blanks. Both
  // places are filled by one arg call, so a "%1" inside the message is left as it is.
  return QString("<span style=\"color:%1; white-space:pre-wrap\">%2</span><br>")
      .arg(level_color(level), core_.display_line(text, level, source).toHtmlEscaped());
}

void ColoredPlainTextWidget::append_colored(const QVariant& text, const QVariant& level, const QString& source) {
  if (core_.closed_) return;
  const QString checked = LogViewCore::checked_text(text);
  const int lv = LogViewCore::checked_level(level, true);
  try {
    appendHtml(fragment(checked, lv, source));
  } catch (const std::exception&) {
    appendPlainText(checked);
  }
}

void ColoredPlainTextWidget::append_batch(const QVariant& batch) {
  if (core_.closed_) return;
  if (batch.type() != QVariant::List) {
    views_log().warning("append_batch called with non-list: {}", batch.typeName() ? batch.typeName() : "null");
    return;
  }
  const auto entries = batch.toList();
  if (entries.isEmpty()) return;
  QString html;
  for (const auto& entry : entries) {
    try {
      const auto fields = entry.toList();
      if (fields.size() < 2 || fields[0].isNull() || !fields[0].isValid()) continue;
      const QString source = fields.size() > 2 ? fields[2].toString() : QString();
      html += fragment(fields[0].toString(), LogViewCore::checked_level(fields[1], false), source);
    } catch (const std::exception& e) {
      views_log().warning("Failed to process batch item: {}", e.what());
    }
  }
  // The batch goes in as one document edit. If all entries were skipped, nothing is appended, not
  // even an empty paragraph.
  if (!html.isEmpty()) appendHtml(html);
}

void ColoredPlainTextWidget::clear() {
  if (core_.closed_) return;
  QPlainTextEdit::clear();
  core_.errors_ = core_.warnings_ = 0;
  views_log().debug("Plain text log widget cleared");
}

nlohmann::ordered_json ColoredPlainTextWidget::get_statistics() const {
  // There is no "lines" key, as this view does not count them; statistics_text reads a const
  // object, where looking up a missing key is not allowed, so the keys in both must match.
  if (core_.closed_) return {{"errors", 0}, {"warnings", 0}};
  return {{"errors", core_.errors_}, {"warnings", core_.warnings_}};
}

QString ColoredPlainTextWidget::statistics_text() const {
  const auto stats = get_statistics();
  return QString("Log Statistics:\nErrors: %1\nWarnings: %2\n")
      .arg(stats["errors"].get<int>())
      .arg(stats["warnings"].get<int>());
}

QMenu* ColoredPlainTextWidget::build_context_menu() {
  return add_log_actions(createStandardContextMenu(), this, core_, [this] { clear(); },
                         [this] { return statistics_text(); });
}

void ColoredPlainTextWidget::contextMenuEvent(QContextMenuEvent* event) {
  if (core_.closed_) return;
  std::unique_ptr<QMenu> menu(build_context_menu());
  menu->exec(event->globalPos());
}

void ColoredPlainTextWidget::cleanup() { core_.closed_ = true; }

void ColoredPlainTextWidget::closeEvent(QCloseEvent* event) {
  cleanup();
  QPlainTextEdit::closeEvent(event);
}

}  // namespace kestrelvane
