/*
 * Shows log lines in a dialog: live ones from append_log, or the records of a log file that is
 * followed as it grows. Live lines wait in kept_, where pending_ counts those not yet taken, and a
 * timer moves them in batches through the filter into the view. In file mode a worker thread owns
 * the index, takes commands from a queue and posts functions that change the widgets. A filter
 * change rebuilds the view's text in one insert. Colours are worked out for the lines on screen,
 * and a generation number marks those already done.
 */
#include "gui/popups/log_viewer.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDate>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "Utils/private_file.h"
#include "Utils/time_utils.h"
#include "gui/card_looks.h"
#include "gui/gui_logging.h"
#include "gui/popups/log_line_marks.h"
#include "gui/post_to.h"
#include "gui/prompter.h"
#include "gui/text_fit.h"
#include "gui/theme_manager.h"
#include "gui/token_template.h"

namespace kestrelvane {

namespace {

const Logger& log_viewer_log() {
  static const Logger logger = get_logger("gui.popups.log_viewer");
  return logger;
}

// The order is shared: a stretch's which counts into LOG_LEVEL_WORDS but picks a format built from
// this array, and an entry's level is compared with level_index and used to index the counts. So
// index 3 must mean ERROR in the words, the names, the colour tokens and the level type alike.
// kSourceWords has to keep the order of LOG_SOURCE_WORDS in the same way.
constexpr std::array<const char*, 5> kLevelNames = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
constexpr std::array<const char*, 5> kLevelTokens = {"TEXT_DIM", "BLUE", "YELLOW", "RED", "RED_BRIGHT"};
constexpr std::array<std::pair<const char*, const char*>, 8> kSourceWords = {{
    {"state_manager", "PURPLE"},
    {"trading_app", "GREEN"},
    {"websocket", "ORANGE"},
    {"executor", "BLUE"},
    {"signal_engine", "RED_BRIGHT"},
    {"risk_manager", "YELLOW"},
    {"notifier", "BLUE"},
    {"gui", "TEXT_DIM"},
}};

QColor token_colour(const Palette& p, const char* token) { return QColor(QString::fromStdString(p.get(token))); }

QString s(std::string_view v) { return QString::fromUtf8(v.data(), static_cast<int>(v.size())); }

// Returns -1 for a name not in the list. file_filter uses that same value for any level, while
// _should_show_message would match no entry with it, so the texts of level_combo_ other than ALL
// must be spelled exactly as in kLevelNames.
int level_index(const QString& name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (name == kLevelNames[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

// ------------------------------------------------------------ highlighter

LogHighlighter::LogHighlighter() {
  try {
    apply_theme();
  } catch (const std::exception& e) {
    log_viewer_log().critical("[LogHighlighter.__init__] Failed: {}", e.what());
  }
}

// Builds the formats from the current palette. The result tells the view whether its lines need
// new colours: false means that the palette is the one already in use.
bool LogHighlighter::apply_theme() {
  try {
    auto pal = _c();
    if (pal == palette_) return false;
    // Without a value for bold the weight stays unset, and the text keeps the weight of the
    // document's font.
    auto fmt = [](const QColor& colour, std::optional<bool> bold) {
      QTextCharFormat f;
      f.setForeground(colour);
      if (bold) f.setFontWeight(*bold ? QFont::Bold : QFont::Normal);
      return f;
    };
    level_colors_.clear();
    level_.clear();
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
      const QColor colour = token_colour(*pal, kLevelTokens[i]);
      level_colors_[kLevelNames[i]] = colour;
      level_.push_back(fmt(colour, true));
    }
    source_.clear();
    for (const auto& [word, token] : kSourceWords) source_.push_back(fmt(token_colour(*pal, token), true));
    stamp_ = fmt(token_colour(*pal, "TEXT_DISABLED"), false);
    bracket_ = fmt(token_colour(*pal, "TEXT_DIM"), false);
    number_ = fmt(token_colour(*pal, "BLUE"), std::nullopt);
    trace_ = fmt(token_colour(*pal, "RED"), true);
    // Stored last: if a colour lookup throws before this, palette_ still holds the earlier palette
    // and the next call builds the formats again.
    palette_ = std::move(pal);
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogHighlighter.apply_theme] Failed: {}", e.what());
  }
  return true;
}

QVector<QTextLayout::FormatRange> LogHighlighter::formats_for(const QString& line) const {
  const auto marks = log_line_marks(line);
  if (marks.empty()) return {};
  // Each character takes the format of the last stretch over it, as if each
  // stretch were set over the ones before.
  std::vector<const QTextCharFormat*> at(static_cast<std::size_t>(line.size()), nullptr);
  for (const LogStretch& m : marks) {
    const QTextCharFormat* f = &stamp_;
    switch (m.mark) {
      case LogMark::Stamp: f = &stamp_; break;
      case LogMark::Bracket: f = &bracket_; break;
      case LogMark::Level: f = &level_.at(static_cast<std::size_t>(m.which)); break;
      case LogMark::Source: f = &source_.at(static_cast<std::size_t>(m.which)); break;
      case LogMark::Number: f = &number_; break;
      case LogMark::Trace: f = &trace_; break;
    }
    std::fill(at.begin() + m.start, at.begin() + m.start + m.length, f);
  }
  QVector<QTextLayout::FormatRange> out;
  // Neighbouring characters with the same format pointer become one range. In "[gui] 42" the
  // bracket covers 0 to 4, then the module word takes 1 to 3 and the number takes 6 to 7. That
  // gives the ranges (0, 1), (1, 3), (4, 1) and (6, 2) as start and length; the space at 5 has no
  // format and gives none.
  for (int i = 0; i < line.size();) {
    const QTextCharFormat* f = at[static_cast<std::size_t>(i)];
    int j = i + 1;
    while (j < line.size() && at[static_cast<std::size_t>(j)] == f) ++j;
    if (f) out.push_back({i, j - i, *f});
    i = j;
  }
  return out;
}

// ------------------------------------------------------------ view

LogViewerWidget::LogViewerWidget(QWidget* parent) : QPlainTextEdit(parent) {
  try {
    setReadOnly(true);
    setMaximumBlockCount(20000);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setContextMenuPolicy(Qt::NoContextMenu);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { highlight_visible(); });
    apply_theme();
  } catch (const std::exception& e) {
    log_viewer_log().critical("[LogViewerWidget.__init__] Failed: {}", e.what());
  }
}

void LogViewerWidget::apply_theme(const QString&) {
  try {
    QFont f = font();
    f.setFamilies({"Consolas", "Cascadia Code", "Monaco", "Courier New", "DejaVu Sans Mono", "monospace"});
    f.setStyleHint(QFont::Monospace);
    f.setPointSize(_ty()->size("SIZE_SM"));
    document()->setDefaultFont(f);
    setFont(f);
    setStyleSheet(fill_active_tokens(
        "QPlainTextEdit { background-color: ${BG_MAIN}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER}; "
        "border-radius: ${RADIUS_MD}px; selection-background-color: ${BG_SELECTED}; font-size: ${SIZE_SM}pt; }"));
    // Lines keep their colours through a density change; only new colours
    // colour the lines on screen again.
    if (highlighter_.apply_theme()) ++generation_;
    highlight_visible();
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogViewerWidget.apply_theme] Failed: {}", e.what());
  }
}

// Walks from the first visible block down to the first one that starts below the viewport, so the
// cost follows the height of the view and not the length of the log. A block whose user state
// equals generation_ is done; raising generation_ in apply_theme makes the earlier marks stale at
// once without touching the blocks. Code that changes the text or the visible part has to see that
// this runs again, since lines get their colours nowhere else.
void LogViewerWidget::highlight_visible() {
  if (!isVisible()) return;  // coloured when shown
  const QPointF offset = contentOffset();
  const qreal bottom = viewport()->height();
  for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
    if (blockBoundingGeometry(block).translated(offset).top() > bottom) break;
    // An empty line is left unmarked: the first line of a cleared view takes
    // the next text in place.
    if (block.userState() == generation_ || block.length() <= 1) continue;
    block.setUserState(generation_);
    // The formats are set on the block's layout, so the document's text is not edited;
    // markContentsDirty then has the block laid out and painted with them.
    block.layout()->setFormats(highlighter_.formats_for(block.text()));
    document()->markContentsDirty(block.position(), block.length());
  }
}

// highlight_visible does nothing while the view is hidden, so text that came in meanwhile gets its
// colours here.
void LogViewerWidget::showEvent(QShowEvent* event) {
  QPlainTextEdit::showEvent(event);
  highlight_visible();
}

void LogViewerWidget::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  highlight_visible();
}

void LogViewerWidget::append_log_batch(const QStringList& texts) {
  if (texts.isEmpty()) return;
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // Each text ends with a line break, so the last block is left empty and the next batch starts in
  // it.
  for (const QString& t : texts) cursor.insertText(t + "\n");
  setTextCursor(cursor);
  ensureCursorVisible();
  highlight_visible();
}

void LogViewerWidget::set_lines(const QString& text) {
  // The document's own replace: the edit's own also resets its cursor and
  // view, which costs more than the text.
  document()->setPlainText(text);
  highlight_visible();
}

// ------------------------------------------------------------ popup

LogPopup::LogPopup(QWidget* parent, LogViewerSettings settings)
    : ThemedDialog(parent, "LOG VIEWER", "LV", QSize(1200, 800)), settings_(std::move(settings)) {
  try {
    resize(1200, 800);
    setMinimumSize(900, 600);
    build();
    // The timers are set up here but not started; showEvent starts them and cleanup stops them, so
    // a closed popup has no ticks.
    batch_timer_ = new QTimer(this);
    batch_timer_->setInterval(settings_.batch_ms);
    connect(batch_timer_, &QTimer::timeout, this, &LogPopup::_process_batch);
    status_timer_ = new QTimer(this);
    status_timer_->setInterval(settings_.status_ms);
    connect(status_timer_, &QTimer::timeout, this, &LogPopup::_update_stats);
    // Fills the cached filter fields that _should_show_message reads, before the first batch tests
    // a line against them.
    read_filter_state();
    apply_theme();
    log_viewer_log().info("LogPopup initialized successfully");
  } catch (const std::exception& e) {
    log_viewer_log().critical("[LogPopup.__init__] Failed: {}", e.what());
  }
}

LogPopup::~LogPopup() {
  stop_worker();  // an export still writing ends on its own; its report is dropped
}

void LogPopup::build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(20, 20, 20, 20);
  root->setSpacing(0);
  card_ = new ModernCard(this, true);
  auto* card_layout = new QVBoxLayout(card_);
  card_layout->setContentsMargins(0, 0, 0, 0);
  card_layout->setSpacing(0);
  card_layout->addWidget(build_title_bar("LOG VIEWER", "LV", [this] { close(); }));
  card_layout->addWidget(make_separator(card_));
  auto* content = new QWidget(card_);
  auto* col = new QVBoxLayout(content);
  const auto sp = _sp();
  col->setContentsMargins((*sp)["PAD_XL"], (*sp)["PAD_XL"], (*sp)["PAD_XL"], (*sp)["PAD_XL"]);
  col->setSpacing((*sp)["GAP_LG"]);

  auto* tools = new QHBoxLayout();
  tools->setSpacing((*sp)["GAP_MD"]);
  filter_edit_ = new QLineEdit(content);
  filter_edit_->setPlaceholderText("🔍 Filter logs...");
  level_combo_ = new QComboBox(content);
  level_combo_->addItems({"ALL", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"});
  source_combo_ = new QComboBox(content);
  source_combo_->addItem("ALL");
  case_box_ = new QCheckBox("Aa", content);
  case_box_->setToolTip("Case sensitive filter");
  auto* max_label = new QLabel("Max:", content);
  max_spin_ = new QSpinBox(content);
  max_spin_->setRange(1000, 50000);
  max_spin_->setSingleStep(1000);
  // Set before the signal is connected, so on_max_changed does not run while view_ is missing. The
  // number matches the block limit that the view's constructor sets.
  max_spin_->setValue(20000);
  wrap_box_ = new QCheckBox("Wrap", content);
  wrap_box_->setToolTip("Wrap text");
  tools->addWidget(filter_edit_, 2);
  tools->addWidget(level_combo_);
  tools->addWidget(source_combo_);
  tools->addWidget(case_box_);
  tools->addWidget(max_label);
  tools->addWidget(max_spin_);
  tools->addWidget(wrap_box_);
  col->addLayout(tools);

  progress_ = new QProgressBar(content);
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(3);
  progress_->hide();
  col->addWidget(progress_);

  status_ = new QLabel("📋 Ready", content);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  col->addWidget(status_);
  view_ = new LogViewerWidget(content);
  col->addWidget(view_, 1);

  auto button = [content](const QString& icon, const QString& text, bool primary) {
    auto* b = create_modern_button(text, primary, {}, content);
    b->setText(icon + " " + text);
    b->setMinimumWidth(width_for_text(b, primary ? 120 : 100));
    return b;
  };
  auto* row = new QHBoxLayout();
  row->setSpacing((*sp)["GAP_MD"]);
  auto* clear = button("🗑️", "Clear", false);
  pause_btn_ = button("⏸️", "Pause", false);
  pause_btn_->setCheckable(true);
  open_btn_ = button("📂", "Open File", false);
  auto* copy_all = button("📋", "Copy All", false);
  auto* copy_filtered = button("🔍", "Copy Filtered", false);
  export_btn_ = button("💾", "Export", false);
  auto* stats = button("📊", "Stats", false);
  auto* close_btn = button("✕", "Close", true);
  row->addWidget(clear);
  row->addWidget(pause_btn_);
  row->addWidget(open_btn_);
  row->addStretch();
  row->addWidget(copy_all);
  row->addWidget(copy_filtered);
  row->addWidget(export_btn_);
  row->addWidget(stats);
  row->addStretch();
  row->addWidget(close_btn);
  col->addLayout(row);
  card_layout->addWidget(content, 1);
  root->addWidget(card_);
  hand_card_looks_to_window(card_);
  set_part_sheet(this, [] { return window_card_rule(); });

  // The connections come after the widgets are filled: adding items changes a combo's current
  // text, and an earlier connection would run a filter pass on a half-built dialog.
  connect(filter_edit_, &QLineEdit::textChanged, this, [this] { _apply_filters_to_existing(); });
  connect(level_combo_, &QComboBox::currentTextChanged, this, [this] { _apply_filters_to_existing(); });
  connect(source_combo_, &QComboBox::currentTextChanged, this, [this] { _apply_filters_to_existing(); });
  connect(case_box_, &QCheckBox::toggled, this, [this] { _apply_filters_to_existing(); });
  connect(max_spin_, qOverload<int>(&QSpinBox::valueChanged), this, &LogPopup::on_max_changed);
  connect(wrap_box_, &QCheckBox::toggled, this, [this](bool on) {
    view_->setLineWrapMode(on ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
  });
  connect(clear, &QPushButton::clicked, this, &LogPopup::clear_logs);
  connect(pause_btn_, &QPushButton::toggled, this, &LogPopup::on_pause_toggled);
  connect(open_btn_, &QPushButton::clicked, this, &LogPopup::on_open_clicked);
  connect(copy_all, &QPushButton::clicked, this, &LogPopup::copy_all_logs);
  connect(copy_filtered, &QPushButton::clicked, this, &LogPopup::copy_filtered_logs);
  connect(export_btn_, &QPushButton::clicked, this, &LogPopup::export_logs);
  connect(stats, &QPushButton::clicked, this, &LogPopup::_show_statistics);
  // This button goes through accept() and the one in the title bar through close(), which leads to
  // reject() on a visible dialog; both ways run cleanup.
  connect(close_btn, &QPushButton::clicked, this, [this] { accept(); });
}

QString LogPopup::normal_status_style() const {
  return fill_active_tokens(
      "QLabel { color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; padding: ${PAD_SM}px; background-color: ${BG_HOVER}; "
      "border-radius: ${RADIUS_MD}px; }");
}

QString LogPopup::feedback_status_style() const {
  return fill_active_tokens(
      "QLabel { color: ${GREEN}; font-weight: ${WEIGHT_BOLD}; font-size: ${SIZE_SM}pt; padding: ${PAD_SM}px; "
      "background-color: ${BG_HOVER}; border-radius: ${RADIUS_MD}px; }");
}

void LogPopup::apply_theme(const QString&) {
  try {
    // view_ is made after the other widgets styled here, so once it is set they exist too.
    if (!view_) return;
    const QString input = fill_active_tokens(
        "background-color: ${BG_INPUT}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER}; "
        "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; min-height: ${INPUT_HEIGHT}px; "
        "font-size: ${SIZE_BODY}pt;");
    filter_edit_->setStyleSheet("QLineEdit { " + input + " }" +
                                fill_active_tokens("QLineEdit:focus { border-color: ${BORDER_FOCUS}; }"));
    const QString combo = "QComboBox { " + input + " min-width: 100px; }" +
                          fill_active_tokens(
                              "QComboBox:hover { border-color: ${BORDER_FOCUS}; }"
                              "QComboBox::drop-down { border: none; width: ${ICON_LG}px; }"
                              "QComboBox QAbstractItemView { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; "
                              "border: 1px solid ${BORDER}; selection-background-color: ${BG_SELECTED}; }");
    level_combo_->setStyleSheet(combo);
    source_combo_->setStyleSheet(combo);
    max_spin_->setStyleSheet("QSpinBox { " + input + " min-width: 80px; }" +
                             fill_active_tokens("QSpinBox:focus { border-color: ${BORDER_FOCUS}; }"));
    const QString check = fill_active_tokens(
        "QCheckBox { color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; spacing: ${GAP_SM}px; }"
        "QCheckBox::indicator { width: ${ICON_MD}px; height: ${ICON_MD}px; border: 2px solid ${BORDER}; "
        "border-radius: ${RADIUS_SM}px; }"
        "QCheckBox::indicator:checked { background-color: ${BLUE}; border-color: ${BLUE}; }"
        "QCheckBox::indicator:hover { border-color: ${BORDER_FOCUS}; }");
    case_box_->setStyleSheet(check);
    wrap_box_->setStyleSheet(check);
    // A theme change while a feedback message is up must keep the feedback look;
    // _restore_status_label puts the normal one back.
    status_->setStyleSheet(feedback_shown_ ? feedback_status_style() : normal_status_style());
    progress_->setStyleSheet(fill_active_tokens(
        "QProgressBar { background-color: ${BG_HOVER}; border: none; border-radius: 1px; }"
        "QProgressBar::chunk { background-color: ${BLUE}; border-radius: 1px; }"));
    view_->apply_theme();
    log_viewer_log().debug("[LogPopup.apply_theme] Applied theme");
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.apply_theme] Failed: {}", e.what());
  }
}

// Takes one live message and queues it; the view is not touched until _process_batch runs. The
// level and source are extracted once here and kept with the text, so later filter passes need no
// parsing. kept_, the counts and pending_ have no lock, so calls must come on the GUI thread,
// where the timers use them. Invalid, null and blank messages are dropped before they are counted.
void LogPopup::append_log(const QVariant& message) {
  try {
    if (!message.isValid() || message.isNull()) return;
    QString text = message.toString().trimmed();
    if (text.isEmpty()) return;
    const QByteArray utf8 = text.toUtf8();
    // raw points into utf8, which has to live until both the level and the source are taken.
    const std::string_view raw(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    Entry e;
    e.text = text;
    e.level = _extract_level(raw);
    ++counts_[static_cast<std::size_t>(e.level)];
    e.source = s(_extract_source(raw));
    if (!e.source.isEmpty()) {
      ++source_counts_[e.source];
      // The first line of a new source schedules a rebuild of the combo for a later turn of the
      // event loop, not in the middle of this append. In file mode the combo lists the file's
      // sources, and show_live fills it from sources_ later.
      if (sources_.insert(e.source).second && source_combo_ && !file_mode_)
        QTimer::singleShot(0, this, [this] { _update_source_combo(); });
    }
    kept_.push_back(std::move(e));
    if (kept_.size() > kMaxQueued) {
      // The counts tell what the viewer holds: the line let go leaves them too.
      const Entry& dropped = kept_.front();
      --counts_[static_cast<std::size_t>(dropped.level)];
      if (!dropped.source.isEmpty()) {
        const auto it = source_counts_.find(dropped.source);
        if (it != source_counts_.end() && --it->second <= 0) source_counts_.erase(it);
      }
      kept_.pop_front();
    }
    // Pending lines are the newest ones in kept_. With a limit of 3 and three lines all pending, a
    // fourth drops the oldest and leaves min(4, 3) = 3 pending, so the index worked out in
    // _process_batch stays within kept_.
    pending_ = std::min(pending_ + 1, kept_.size());
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.append_log] Failed: {}", e.what());
  }
}

// Tests the entry against the cached filter fields, not the widgets, so read_filter_state must run
// after a widget changes. Level and source are compared first, then the trimmed filter text. On an
// exception the line is shown rather than lost.
bool LogPopup::_should_show_message(const Entry& entry) const {
  try {
    if (level_filter_ != "ALL" && level_index(level_filter_) != static_cast<int>(entry.level)) return false;
    if (source_filter_ != "ALL" && entry.source != source_filter_) return false;
    const QString t = filter_text_.trimmed();
    if (!t.isEmpty())
      return entry.text.contains(t, case_sensitive_ ? Qt::CaseSensitive : Qt::CaseInsensitive);
    return true;
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup._should_show_message] Failed: {}", e.what());
    return true;
  }
}

void LogPopup::append_to_view(const QString& text) {
  view_->appendPlainText(text);
  view_->highlight_visible();
}

// Takes queued lines until kBatch of them pass the filter. Rejected lines leave the queue but do
// not count, so a narrow filter can empty a long queue in one tick. While paused nothing is taken,
// and live lines go on gathering in kept_ up to its limit.
void LogPopup::_process_batch() {
  try {
    if (paused_ || !view_) return;
    int shown = 0;
    const bool blocked = view_->blockSignals(true);
    // The pass's lines go in as one insert: the view lays out once per tick.
    QStringList lines;
    // This inner try ends before the signals are restored, so a failed append cannot leave the
    // view silent.
    try {
      if (file_mode_) {
        while (!file_pending_.empty() && shown < kBatch) {
          Entry e = std::move(file_pending_.front());
          file_pending_.pop_front();
          if (_should_show_message(e)) {
            lines << e.text;
            ++shown;
          }
        }
      } else {
        while (pending_ > 0 && shown < kBatch) {
          // With 10 lines kept and 3 pending this is index 7, the oldest line not yet taken. The
          // entry stays in kept_ for later filter passes, unlike a file entry, which is moved out
          // because the index still has its record.
          const Entry& e = kept_[kept_.size() - pending_];
          --pending_;
          if (_should_show_message(e)) {
            lines << e.text;
            ++shown;
          }
        }
      }
      if (!lines.isEmpty()) append_to_view(lines.join('\n'));
    } catch (const std::exception& e) {
      log_viewer_log().error("Failed to append message: {}", e.what());
    }
    view_->blockSignals(blocked);
    if (shown > 0) view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup._process_batch] Failed: {}", e.what());
  }
}

void LogPopup::read_filter_state() {
  filter_text_ = filter_edit_ ? filter_edit_->text() : QString();
  level_filter_ = level_combo_ ? level_combo_->currentText() : QStringLiteral("ALL");
  source_filter_ = source_combo_ && !source_combo_->currentText().isEmpty() ? source_combo_->currentText()
                                                                           : QStringLiteral("ALL");
  case_sensitive_ = case_box_ && case_box_->isChecked();
}

void LogPopup::_apply_filters_to_existing() {
  try {
    read_filter_state();
    if (file_mode_) {
      // The file's records are in the worker's index, so the pass is left to the worker and its
      // result arrives later.
      request_file_refilter();
      return;
    }
    if (kept_.empty()) return;
    int added = 0;
    const bool blocked = view_->blockSignals(true);
    QStringList lines;
    for (const Entry& e : kept_) {
      if (_should_show_message(e)) {
        lines << e.text;
        ++added;
      }
    }
    // One insert for the whole pass: the view lays the text out once.
    view_->set_lines(lines.join('\n'));
    view_->blockSignals(blocked);
    // The pass went over all kept lines, pending ones included; without this the next tick would
    // add those a second time.
    pending_ = 0;
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
    log_viewer_log().debug("Re-filtered {} messages", added);
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup._apply_filters_to_existing] Failed: {}", e.what());
  }
}

void LogPopup::_update_source_combo() {
  try {
    if (!source_combo_) return;
    const std::set<QString>& set = file_mode_ ? file_sources_ : sources_;
    const QString shown = source_combo_->currentText();
    {
      // clear() and addItem() change the current text, and each change would start a filter pass.
      // The blocker holds them back, and the check after this block starts a single pass if the
      // selection was lost. If "executor" was chosen and the new set lacks it, findText gives -1,
      // the combo falls back to ALL, and the two texts differ.
      const QSignalBlocker block(source_combo_);
      source_combo_->clear();
      source_combo_->addItem("ALL");
      for (const QString& src : set) source_combo_->addItem(src);
      const int at = source_combo_->findText(shown);
      source_combo_->setCurrentIndex(at >= 0 ? at : 0);
    }
    if (source_combo_->currentText() != shown) _apply_filters_to_existing();
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup._update_source_combo] Failed: {}", e.what());
  }
}

QString LogPopup::status_prefix() const {
  if (file_mode_) {
    if (!file_error_.isEmpty()) return file_error_;
    return "📂 " + file_name_ + ": " + QString::number(file_record_count_) + " records";
  }
  return "📋 " + QString::number(view_ ? view_->blockCount() : 0) + " messages";
}

// Builds the status text piece by piece, so a paused live log can read "120 messages (5 queued)
// PAUSED | ERROR: 2 | INFO: 118" between its icons. A listed level with no lines is left out of
// the text, while the emitted level map has an entry for each name.
void LogPopup::_update_stats() {
  try {
    if (!status_ || !view_) return;
    if (file_mode_ && file_loading_) return;  // the loading line is kept until the index is done
    QString text = status_prefix();
    const std::size_t q = queued();
    if (q > 0) text += " (" + QString::number(q) + " queued)";
    if (paused_) text += " ⏸️ PAUSED";
    if (!filter_edit_->text().isEmpty() || level_filter_ != "ALL" || source_filter_ != "ALL") text += " 🔍 Filtered";
    const auto& counts = file_mode_ ? file_counts_ : counts_;
    QStringList parts;
    for (int i : {3, 2, 1, 0})
      if (counts[static_cast<std::size_t>(i)] > 0)
        parts << QString("%1: %2").arg(kLevelNames[static_cast<std::size_t>(i)]).arg(counts[static_cast<std::size_t>(i)]);
    if (!parts.isEmpty()) text += " | " + parts.join(" | ");
    status_->setText(text);
    QVariantMap levels;
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) levels[kLevelNames[i]] = counts_[i];
    QVariantMap sources;
    for (const auto& [k, v] : source_counts_) sources[k] = v;
    emit stats_updated(QVariantMap{{"total", view_->blockCount()},
                                   {"queued", static_cast<qulonglong>(q)},
                                   {"levels", levels},
                                   {"sources", sources}});
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup._update_stats] Failed: {}", e.what());
  }
}

void LogPopup::on_pause_toggled(bool on) {
  paused_ = on;
  pause_btn_->setText(on ? "▶️ Resume" : "⏸️ Pause");
  // Resuming shows a first batch at once and leaves the rest to the timer.
  if (!on) _process_batch();
}

void LogPopup::on_max_changed(int value) {
  // A lower limit drops lines from the top of the view. kept_ is not cut by it, and in file mode
  // the next refilter request passes the new value on as its max.
  view_->setMaximumBlockCount(value);
  _update_stats();
}

void LogPopup::clear_logs() {
  try {
    if (!view_) return;
    view_->clear();
    kept_.clear();
    pending_ = 0;
    file_pending_.clear();
    counts_.fill(0);
    source_counts_.clear();
    sources_.clear();
    {
      const QSignalBlocker block(source_combo_);
      source_combo_->clear();
      source_combo_->addItem("ALL");
    }
    // The blocker kept the combo's change from reaching read_filter_state, so the cached source is
    // reset by hand.
    source_filter_ = "ALL";
    status_->setText("📋 Cleared");
    log_viewer_log().debug("Logs cleared");
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.clear_logs] Failed: {}", e.what());
  }
}

void LogPopup::copy_all_logs() {
  try {
    if (!view_) return;
    QApplication::clipboard()->setText(view_->toPlainText());
    _show_copy_feedback("All logs copied to clipboard!");
    log_viewer_log().debug("All logs copied to clipboard");
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.copy_all_logs] Failed: {}", e.what());
  }
}

void LogPopup::copy_filtered_logs() {
  try {
    QStringList lines;
    if (file_mode_) {
      // The file view holds the newest matching records; they are what is copied.
      const QString all = view_->toPlainText();
      // Splitting an empty string gives one empty line, which would be reported as a copied
      // message.
      if (!all.isEmpty()) lines = all.split('\n');
    } else {
      // Reads kept_ and not the view, so matching lines that are still pending or already past the
      // view's limit are copied too.
      for (const Entry& e : kept_)
        if (_should_show_message(e)) lines << e.text;
    }
    if (lines.isEmpty()) {
      _show_copy_feedback("No filtered messages to copy");
      return;
    }
    QApplication::clipboard()->setText(lines.join('\n'));
    _show_copy_feedback("Copied " + QString::number(lines.size()) + " filtered messages!");
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.copy_filtered_logs] Failed: {}", e.what());
  }
}

void LogPopup::export_logs() {
  try {
    // One export at a time: the button stays disabled until the last one reported.
    if (!export_btn_->isEnabled()) return;
    const QString proposed =
        "logs_export_" + QString::fromStdString(ist_now().strftime("%Y%m%d_%H%M%S")) + ".txt";
    const QString path = save_file_choice_at(this, "Export Logs", "Text Files (*.txt);;All Files (*)", proposed);
    if (path.isEmpty()) return;
    // The text is taken here, on the GUI thread; the disk is the worker's.
    auto bytes = std::make_shared<QByteArray>(view_->toPlainText().toUtf8());
    export_btn_->setEnabled(false);
    export_worker_.start([this, bytes, path](const PopupWorker::Post& post) {
      QString error;
      // The log's lines are as private as the log: the file is the user's only.
      const int fd = open_private_file(path.toStdString());
      // errno is read right after the failing call, as the close below may change it.
      if (fd < 0 || !write_all(fd, std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())))) {
        error = QString::fromUtf8(std::strerror(errno)) + ": '" + path + "'";
      }
      // close() can be the first call to report a failed write, so its result counts as well, but
      // an earlier error is kept.
      if (fd >= 0 && ::close(fd) != 0 && error.isEmpty()) {
        error = QString::fromUtf8(std::strerror(errno)) + ": '" + path + "'";
      }
      // The button and the status line belong to the GUI thread, so the outcome is handed over and
      // not applied here. An empty error means success.
      post([this, error, path] {
        export_btn_->setEnabled(true);
        if (error.isEmpty()) {
          _show_copy_feedback("Logs exported to " + path);
          log_viewer_log().info("Logs exported to {}", path.toStdString());
        } else {
          log_viewer_log().error("[LogPopup.export_logs] Failed: {}", error.toStdString());
          _show_copy_feedback("Export failed: " + error);
        }
      });
    });
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.export_logs] Failed: {}", e.what());
    _show_copy_feedback(QString("Export failed: ") + e.what());
  }
}

void LogPopup::_show_copy_feedback(const QString& message) {
  try {
    // Saved for the first message alone: a second one while feedback is up would save the first
    // message's text, and the restore would bring that back.
    if (!feedback_shown_) status_before_feedback_ = status_->text();
    feedback_shown_ = true;
    status_->setText("✅ " + message);
    status_->setStyleSheet(feedback_status_style());
    QTimer::singleShot(settings_.feedback_ms, this, &LogPopup::_restore_status_label);
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup._show_copy_feedback] Failed: {}", e.what());
  }
}

void LogPopup::_restore_status_label() {
  if (!feedback_shown_) return;
  feedback_shown_ = false;
  status_->setText(status_before_feedback_);
  status_->setStyleSheet(normal_status_style());
}

void LogPopup::_show_statistics() {
  try {
    auto* dlg = new QDialog(this);
    stats_dialog_ = dlg;
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle("Log Statistics");
    dlg->setMinimumSize(400, 500);
    dlg->setWindowFlags(dlg->windowFlags() | Qt::FramelessWindowHint);
    dlg->setAttribute(Qt::WA_TranslucentBackground);
    auto* root = new QVBoxLayout(dlg);
    root->setContentsMargins(20, 20, 20, 20);
    auto* card = new ModernCard(dlg, true);
    root->addWidget(card);
    auto* col = new QVBoxLayout(card);
    const auto sp = _sp();
    col->setContentsMargins((*sp)["PAD_XL"], (*sp)["PAD_XL"], (*sp)["PAD_XL"], (*sp)["PAD_XL"]);
    col->setSpacing((*sp)["GAP_LG"]);
    col->addWidget(new ModernHeader("Log Statistics", card));
    const QString heading =
        fill_active_tokens("QLabel { color: ${TEXT_MAIN}; font-weight: ${WEIGHT_BOLD}; font-size: ${SIZE_MD}pt; }");
    auto* levels = new QLabel("Level Counts:", card);
    levels->setStyleSheet(heading);
    col->addWidget(levels);
    const auto& counts = file_mode_ ? file_counts_ : counts_;
    auto pal = _c();
    auto add_row = [&](const QString& name, long long count, const QString& colour, bool bold) {
      auto* row = new QHBoxLayout();
      auto* k = new QLabel(name + ":", card);
      k->setStyleSheet(fill_active_tokens("QLabel { color: ${TEXT_MAIN}; }"));
      auto* v = new QLabel(QString::number(count), card);
      v->setStyleSheet(QString("QLabel { color: %1; font-weight: %2; }").arg(colour, bold ? "bold" : "normal"));
      row->addWidget(k);
      row->addStretch();
      row->addWidget(v);
      col->addLayout(row);
    };
    long long total = 0;
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
      add_row(kLevelNames[i], counts[i], QString::fromStdString(pal->get(kLevelTokens[i])), true);
      // append_log counts each message under exactly one level, so for live lines the level counts
      // add up to the number of messages held.
      total += counts[i];
    }
    // For a file just the names of the sources are kept on this side, without counts, so this
    // section is for live lines.
    if (!file_mode_ && !source_counts_.empty()) {
      col->addSpacing((*sp)["GAP_MD"]);
      auto* src = new QLabel("Source Counts:", card);
      src->setStyleSheet(heading);
      col->addWidget(src);
      for (const auto& [name, count] : source_counts_)
        add_row(name, count, QString::fromStdString(pal->get("TEXT_DIM")), false);
    }
    col->addSpacing((*sp)["GAP_MD"]);
    auto* total_row = new QHBoxLayout();
    total_row->addWidget(new QLabel("Total Messages:", card));
    total_row->addStretch();
    auto* total_label = new QLabel(QString::number(total), card);
    total_label->setStyleSheet(
        fill_active_tokens("QLabel { color: ${BLUE}; font-weight: ${WEIGHT_BOLD}; font-size: ${SIZE_MD}pt; }"));
    total_row->addWidget(total_label);
    col->addLayout(total_row);
    col->addStretch();
    auto* close = create_modern_button("Close", true, {}, card);
    connect(close, &QPushButton::clicked, dlg, &QDialog::accept);
    col->addWidget(close, 0, Qt::AlignHCenter);
    if (on_statistics_dialog) on_statistics_dialog(dlg);
    // With WA_DeleteOnClose set, exec() deletes the dialog before it returns, so dlg must not be
    // used after this.
    dlg->exec();
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup._show_statistics] Failed: {}", e.what());
  }
}

// Ends a showing and leaves the popup ready for the next. accept, reject and the close of a hidden
// dialog come here, and its steps can be repeated, since stopping a stopped timer or clearing an
// empty container changes nothing. In file mode the call waits for the worker thread to finish.
void LogPopup::cleanup() {
  const auto id = reinterpret_cast<std::uintptr_t>(this);
  try {
    log_viewer_log().info("[LogPopup] Starting cleanup (ID: {})", id);
    try {
      if (batch_timer_) batch_timer_->stop();
    } catch (const std::exception& e) {
      log_viewer_log().warning("Failed to stop batch timer: {}", e.what());
    }
    try {
      if (status_timer_) status_timer_->stop();
    } catch (const std::exception& e) {
      log_viewer_log().warning("Failed to stop stats timer: {}", e.what());
    }
    // The file view ends: its index and mapping are released.
    if (file_mode_) end_file_view();
    // The next show replays the main window's latest lines: counts kept from
    // this showing would count them a second time.
    kept_.clear();
    pending_ = 0;
    counts_.fill(0);
    source_counts_.clear();
    sources_.clear();
    try {
      if (view_) view_->clear();
    } catch (const std::exception& e) {
      log_viewer_log().warning("Failed to clear log widget: {}", e.what());
    }
    log_viewer_log().info("[LogPopup] Cleanup completed (ID: {})", id);
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.cleanup] Error: {}", e.what());
  }
}

void LogPopup::showEvent(QShowEvent* event) {
  ThemedDialog::showEvent(event);
  try {
    if (batch_timer_ && !batch_timer_->isActive()) batch_timer_->start();
    if (status_timer_ && !status_timer_->isActive()) status_timer_->start();
    // Unchecking the button runs on_pause_toggled. The lines below cover a button that was not
    // checked, which sends no signal.
    if (pause_btn_ && pause_btn_->isChecked()) pause_btn_->setChecked(false);
    paused_ = false;
    if (pause_btn_) pause_btn_->setText("⏸️ Pause");
    _process_batch();
    // A file view filled while hidden opens on its newest records.
    if (file_mode_) view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.showEvent] Failed: {}", e.what());
  }
}

void LogPopup::closeEvent(QCloseEvent* event) {
  try {
    // A visible dialog's close runs reject(), which runs the close step.
    if (!isVisible()) cleanup();
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.closeEvent] Failed: {}", e.what());
  }
  ThemedDialog::closeEvent(event);
}

void LogPopup::accept() {
  try {
    cleanup();
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.accept] Failed: {}", e.what());
  }
  ThemedDialog::accept();
}

void LogPopup::reject() {
  cleanup();
  ThemedDialog::reject();
}

// ------------------------------------------------------------ file view

void LogPopup::on_open_clicked() {
  // The same button leads both ways: in file mode it carries the live log's label and goes back.
  if (file_mode_) {
    show_live();
    return;
  }
  const std::string today = QDate::currentDate().toString("yyyyMMdd").toStdString();
  const QString proposed =
      QString::fromStdString((settings_.logs_folder / ("trading_" + today + ".log")).string());
  const QString path = open_file_choice_at(this, "Open Log File", "Log Files (*.log);;All Files (*)", proposed);
  if (!path.isEmpty()) open_file(path);
}

// An earlier file view ends first, which joins its worker before the file fields are set anew. The
// order after that matters: _update_source_combo may post a refilter, which start_worker throws
// away with the rest of the queue, and then Open has to be queued before the refilter, since the
// worker skips a refilter while it has no file. That last refilter fills the view once the index
// is built.
void LogPopup::open_file(const QString& path) {
  try {
    end_file_view();
    file_mode_ = true;
    file_name_ = QFileInfo(path).fileName();
    file_loading_ = true;
    view_->clear();
    progress_->setValue(0);
    progress_->show();
    status_->setText("📂 Loading " + file_name_ + "… 0%");
    open_btn_->setText("📡 Live Log");
    _update_source_combo();
    start_worker();
    FileCommand open;
    open.kind = FileCommand::Open;
    open.path = path.toStdString();
    post_file(open);
    read_filter_state();
    request_file_refilter();
  } catch (const std::exception& e) {
    log_viewer_log().error("[LogPopup.open_file] Failed: {}", e.what());
  }
}

// The worker is joined before the fields are reset. Functions it has already posted may still run
// after this, which is why they look at file_mode_ before they change anything.
void LogPopup::end_file_view() {
  stop_worker();
  file_mode_ = false;
  file_pending_.clear();
  file_sources_.clear();
  file_record_count_ = 0;
  file_counts_.fill(0);
  file_loading_ = false;
  file_error_.clear();
  progress_->hide();
  open_btn_->setText("📂 Open File");
}

// file_mode_ has to be down before the combo is filled, so that it lists the live sources, and the
// filter is read after that, as the selection may have changed. The explicit pass is needed
// because _update_source_combo runs one just when the selection was lost, and the cleared view
// would otherwise stay without the lines already taken.
void LogPopup::show_live() {
  end_file_view();
  _update_source_combo();
  read_filter_state();
  view_->clear();
  if (!kept_.empty()) _apply_filters_to_existing();
  _update_stats();
}

// True while the worker opens a file or runs a filter scan. A command still waiting in the queue
// does not count, and neither does a poll for new records.
bool LogPopup::file_busy() const { return worker_busy_.load(); }

// Turns the cached filter into a copy that the worker can use without touching widgets. Level -1
// stands for ALL, and any_source says that source is left empty on purpose. The text goes along
// both as typed and in lower case.
LogFilter LogPopup::file_filter() const {
  LogFilter f;
  const QString t = filter_text_.trimmed();
  f.text = t.toStdString();
  f.text_lower = t.toLower().toStdString();
  f.case_sensitive = case_sensitive_;
  f.level = level_filter_ == "ALL" ? -1 : level_index(level_filter_);
  f.any_source = source_filter_ == "ALL";
  f.source = f.any_source ? std::string() : source_filter_.toStdString();
  return f;
}

// Each request gets a new number, stored in latest_refilter_ before it is queued, so a scan still
// running for an older one sees the change and can stop. Three quick keystrokes numbered 5, 6 and
// 7 can thus leave one result: 5 is broken off, 6 is skipped when taken from the queue, and 7 is
// shown.
void LogPopup::request_file_refilter() {
  FileCommand c;
  c.kind = FileCommand::Refilter;
  c.filter = file_filter();
  c.max = static_cast<std::size_t>(max_spin_->value());
  c.generation = ++refilter_generation_;
  latest_refilter_.store(c.generation);
  post_file(std::move(c));
}

void LogPopup::start_worker() {
  if (worker_.joinable()) return;
  {
    std::lock_guard lk(worker_mutex_);
    worker_stop_ = false;
    commands_.clear();
  }
  // stop_worker leaves this flag set; if it stayed so, the next open would be told to cancel.
  cancel_open_.store(false);
  worker_ = std::thread([this] { worker_loop(); });
}

// Ends the thread whatever it is doing: the stop flag ends the wait, cancel_open_ is there to
// break off an index build, and moving latest_refilter_ on makes a running scan look outdated. The
// join means that on return worker_loop no longer uses this object. Without a running worker the
// call does nothing.
void LogPopup::stop_worker() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lk(worker_mutex_);
    // Set under the mutex, so the worker cannot test the flag, miss the change and then sleep
    // through the notify.
    worker_stop_ = true;
  }
  cancel_open_.store(true);
  latest_refilter_.fetch_add(1);
  worker_cv_.notify_all();
  worker_.join();
}

void LogPopup::post_file(FileCommand command) {
  {
    std::lock_guard lk(worker_mutex_);
    commands_.push_back(std::move(command));
  }
  worker_cv_.notify_all();
}

// Runs on the worker thread. The index is a local of this function and needs no lock; what the GUI
// gets is copied into functions passed to post, and widgets and file fields are touched inside
// those alone. Each turn takes one command or, when the wait runs out after tail_ms with none
// queued, polls an open file for new records.
void LogPopup::worker_loop() {
  LogFileIndex index;
  bool has_file = false;
  std::string name;
  auto post = [this](auto fn) { post_to(this, std::move(fn)); };
  auto summary = [&index] {
    std::array<long long, kLineLevelCount> counts = index.level_counts();
    std::set<QString> sources;
    for (const auto& src : index.sources())
      if (!src.empty()) sources.insert(QString::fromStdString(src));
    return std::make_tuple(counts, sources, index.records().size());
  };
  while (true) {
    FileCommand cmd;
    {
      std::unique_lock lk(worker_mutex_);
      worker_cv_.wait_for(lk, std::chrono::milliseconds(settings_.tail_ms),
                          [this] { return worker_stop_ || !commands_.empty(); });
      // Stop wins over queued commands; those are left where they are, and the next start_worker
      // clears them.
      if (worker_stop_) break;
      if (!commands_.empty()) {
        cmd = std::move(commands_.front());
        commands_.pop_front();
      }
    }
    try {
      if (cmd.kind == FileCommand::Open) {
        worker_busy_.store(true);
        if (settings_.index_gate) settings_.index_gate();
        name = std::filesystem::path(cmd.path).filename().string();
        int last = -1;
        has_file = index.open(cmd.path,
                              [&](int p) {
                                // Posts when the percentage changes, so repeated reports of one
                                // value do not fill the event queue.
                                if (p == last) return;
                                last = p;
                                post([this, p] {
                                  if (!file_mode_ || !file_loading_) return;
                                  progress_->setValue(p);
                                  status_->setText("📂 Loading " + file_name_ + "… " + QString::number(p) + "%");
                                });
                              },
                              &cancel_open_);
        if (!has_file) {
          const QString error = QString::fromStdString(index.error());
          post([this, error] {
            if (!file_mode_) return;
            file_loading_ = false;
            progress_->hide();
            file_error_ = "❌ Cannot open " + file_name_ + ": " + error;
            status_->setText(file_error_);
          });
        } else {
          auto [counts, sources, n] = summary();
          // The init captures are needed because a lambda cannot capture structured bindings by
          // plain name before C++20.
          post([this, counts = counts, sources = sources, n = n] {
            if (!file_mode_) return;
            file_loading_ = false;
            progress_->hide();
            file_counts_ = counts;
            file_record_count_ = n;
            file_sources_ = sources;
            _update_source_combo();
            _update_stats();
          });
        }
        worker_busy_.store(false);
      } else if (cmd.kind == FileCommand::Refilter) {
        // A request is dropped before the scan if a newer one was made since, or if no file is
        // open.
        if (cmd.generation != latest_refilter_.load() || !has_file) continue;
        worker_busy_.store(true);
        std::vector<std::uint32_t> hits;
        const std::uint64_t mine = cmd.generation;
        // A newer request moves the generation on; the scan looks at it now and then.
        const bool complete = index.newest_matching(cmd.filter, cmd.max, hits,
                                                    [this, mine] { return latest_refilter_.load() != mine; });
        // A newer request can arrive just as the scan finishes, so the number is checked again
        // before the text is built, and once more on the GUI thread before it is shown.
        if (complete && cmd.generation == latest_refilter_.load()) {
          QString text;
          std::string joined;
          for (std::size_t i = 0; i < hits.size(); ++i) {
            if (i) joined += '\n';
            joined += index.text(index.records()[hits[i]]);
          }
          text = QString::fromUtf8(joined.data(), static_cast<int>(joined.size()));
          const std::uint64_t gen = cmd.generation;
          post([this, text = std::move(text), gen, count = hits.size()] {
            if (!file_mode_ || gen != refilter_generation_) return;
            const bool blocked = view_->blockSignals(true);
            view_->set_lines(text);
            view_->blockSignals(blocked);
            // The records waiting here were posted before this scan, so the index it searched
            // already held them; left in place, the matching ones would be shown twice.
            file_pending_.clear();
            view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
            log_viewer_log().debug("Re-filtered {} messages", count);
            _update_stats();
          });
        }
        worker_busy_.store(false);
      } else if (has_file) {
        bool reindexed = false;
        // first is where the new records begin: with 100 records and first at 97, three are sent
        // on, and at 100 nothing is posted. After a reindex the view's lines may no longer fit the
        // index, so the totals are replaced and a refilter fills the view again.
        const std::size_t first = index.poll(&reindexed);
        const auto& records = index.records();
        if (reindexed) {
          auto [counts, sources, n] = summary();
          post([this, counts = counts, sources = sources, n = n] {
            if (!file_mode_) return;
            file_counts_ = counts;
            file_record_count_ = n;
            file_sources_ = sources;
            _update_source_combo();
            request_file_refilter();
          });
        } else if (first < records.size()) {
          // The texts are copied here because index.text returns a view, while the index stays
          // with this thread.
          std::vector<Entry> fresh;
          fresh.reserve(records.size() - first);
          for (std::size_t i = first; i < records.size(); ++i) {
            const auto& r = records[i];
            std::string_view t = index.text(r);
            std::string_view src = index.source_of(r);
            fresh.push_back({QString::fromUtf8(t.data(), static_cast<int>(t.size())), r.level,
                             QString::fromUtf8(src.data(), static_cast<int>(src.size()))});
          }
          auto [counts, sources, n] = summary();
          post([this, fresh = std::move(fresh), counts = counts, sources = sources, n = n]() mutable {
            if (!file_mode_) return;
            for (auto& e : fresh) {
              file_pending_.push_back(std::move(e));
              // Past the limit the oldest waiting record gives way, so a paused file view cannot
              // gather records without bound.
              if (file_pending_.size() > kMaxQueued) file_pending_.pop_front();
            }
            file_counts_ = counts;
            file_record_count_ = n;
            if (sources.size() != file_sources_.size()) {
              file_sources_ = std::move(sources);
              _update_source_combo();
            }
          });
        }
      }
    } catch (const std::exception& e) {
      // An exception can come while the flag is up, so it is lowered here. The loop then goes on,
      // and later commands are still served.
      worker_busy_.store(false);
      log_viewer_log().error("[LogPopup.worker] Failed: {}", e.what());
    }
  }
  // Closed on the worker thread, before the join in stop_worker returns.
  index.close();
}

}  // namespace kestrelvane
