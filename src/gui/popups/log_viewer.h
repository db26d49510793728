// The log viewer: the main window's live view of the application log, and a
// view of a log file (such as the main window's daily file).
//
// Live lines arrive through append_log, are parsed once (level, source) and
// queued; a timer moves at most 50 shown lines per tick into the view, so a
// burst of records never stalls the window. Filters by level, source and text,
// pause, a line cap, wrap, copy, export and a statistics dialog. The level and
// source counts are those of the lines it holds: a close empties both, as the
// next show brings the main window's latest lines back.
//
// A file is indexed by a worker the popup owns: one entry per record, the text
// staying in the file behind a read-only mapping; re-filters of the file run
// on the worker (a newer request cancels an older one), and every poll takes
// only the bytes appended since the last complete line.
//
// GUI thread only, except the worker, which talks back through queued calls.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTextCharFormat>
#include <QVariant>

#include "gui/dialog_base.h"
#include "gui/popups/log_file_index.h"
#include "gui/popups/popup_kit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;

namespace kestrelvane {

// The colours of log lines (see log_line_marks) in the theme's tokens.
class LogHighlighter : protected ThemedMixin {
 public:
  LogHighlighter();
  // Takes the theme's colours now in force; whether they differ from those
  // it had (a density change keeps them).
  bool apply_theme();
  // The line's coloured stretches, none overlapping; a later kind wins where two meet.
  QVector<QTextLayout::FormatRange> formats_for(const QString& line) const;
  const std::map<QString, QColor>& level_colors() const { return level_colors_; }

 private:
  std::map<QString, QColor> level_colors_;
  QTextCharFormat stamp_, bracket_, number_, trace_;
  std::vector<QTextCharFormat> level_, source_;
  std::shared_ptr<const Palette> palette_;  // the colours were taken from
};

// The text view. Only the lines on screen are coloured, when they come into
// view: a burst or a re-filter of thousands of lines colours a screenful.
class LogViewerWidget : public QPlainTextEdit, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit LogViewerWidget(QWidget* parent = nullptr);
  void apply_theme(const QString& unused = {});
  void append_log_batch(const QStringList& texts);
  // Replaces every line at once.
  void set_lines(const QString& text);
  // Colours the lines on screen that are not coloured in the current theme.
  void highlight_visible();
  const LogHighlighter& highlighter() const { return highlighter_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  LogHighlighter highlighter_;
  int generation_ = 0;  // a line's user state: the theme generation it was coloured in
};

struct LogViewerSettings {
  int batch_ms = 100;
  int status_ms = 1000;
  int feedback_ms = 2000;
  int tail_ms = 500;
  // Called on the worker before it indexes a file (tests hold it there).
  std::function<void()> index_gate;
  // The folder of the main window's daily files.
  std::filesystem::path logs_folder = "logs";
};

class LogPopup : public ThemedDialog {
  Q_OBJECT

 public:
  struct Entry {
    QString text;
    LineLevel level = LineLevel::INFO;
    QString source;
  };
  static constexpr std::size_t kMaxQueued = 10000;
  static constexpr int kBatch = 50;

  explicit LogPopup(QWidget* parent = nullptr, LogViewerSettings settings = {});
  ~LogPopup() override;

  void append_log(const QVariant& message);
  void clear_logs();
  void copy_all_logs();
  void copy_filtered_logs();
  void export_logs();
  void cleanup();
  void apply_theme(const QString& unused = {}) override;
  void accept() override;
  void reject() override;

  // The file view: opens `path` (the Open File button asks for one).
  void open_file(const QString& path);
  // Back to the live flow, its kept lines filtered into the view again.
  void show_live();
  bool file_view() const { return file_mode_; }

  void _process_batch();
  bool _should_show_message(const Entry& entry) const;
  void _apply_filters_to_existing();
  void _update_stats();
  void _update_source_combo();
  void _show_copy_feedback(const QString& message);
  void _restore_status_label();
  void _show_statistics();

  // What tests and the screenshot program look at.
  LogViewerWidget* view() const { return view_; }
  QLabel* status_label() const { return status_; }
  QLineEdit* filter_box() const { return filter_edit_; }
  QComboBox* level_box() const { return level_combo_; }
  QComboBox* source_box() const { return source_combo_; }
  QCheckBox* case_box() const { return case_box_; }
  QSpinBox* max_box() const { return max_spin_; }
  QCheckBox* wrap_box() const { return wrap_box_; }
  QPushButton* pause_button() const { return pause_btn_; }
  QPushButton* open_button() const { return open_btn_; }
  QPushButton* export_button() const { return export_btn_; }
  QProgressBar* progress_bar() const { return progress_; }
  QTimer* batch_timer() const { return batch_timer_; }
  QTimer* status_timer() const { return status_timer_; }
  std::size_t queued() const { return file_mode_ ? file_pending_.size() : pending_; }
  const std::deque<Entry>& kept() const { return kept_; }
  const std::array<long long, kLineLevelCount>& level_counts() const { return counts_; }
  const std::map<QString, long long>& source_counts() const { return source_counts_; }
  // The statistics dialog last shown (tests close it).
  QDialog* last_statistics_dialog() const { return stats_dialog_; }
  // Whether the file worker is at work on an index or a re-filter.
  bool file_busy() const;
  std::size_t file_records() const { return file_record_count_; }
  // Runs after the statistics dialog is built and before it runs (tests close it).
  std::function<void(QDialog*)> on_statistics_dialog;

 signals:
  void stats_updated(const QVariantMap& stats);
  void log_filtered(const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  void read_filter_state();
  LogFilter file_filter() const;
  void on_pause_toggled(bool on);
  void on_max_changed(int value);
  void on_open_clicked();
  QString normal_status_style() const;
  QString feedback_status_style() const;
  void append_to_view(const QString& text);
  QString status_prefix() const;

  // ---- file worker ----
  struct FileCommand {
    enum Kind { None, Open, Refilter, Stop } kind = None;
    std::string path;
    LogFilter filter;
    std::size_t max = 0;
    std::uint64_t generation = 0;
  };
  void end_file_view();
  void start_worker();
  void stop_worker();
  void worker_loop();
  void post_file(FileCommand command);
  void request_file_refilter();

  LogViewerSettings settings_;
  // Live flow: the kept lines; the pending queue is their newest `pending_`.
  std::deque<Entry> kept_;
  std::size_t pending_ = 0;
  std::array<long long, kLineLevelCount> counts_{};
  std::map<QString, long long> source_counts_;
  std::set<QString> sources_;
  QString filter_text_;
  QString level_filter_ = "ALL";
  QString source_filter_ = "ALL";
  bool case_sensitive_ = false;
  bool paused_ = false;
  QString status_before_feedback_;
  bool feedback_shown_ = false;

  // File view.
  bool file_mode_ = false;
  QString file_name_;
  std::deque<Entry> file_pending_;
  std::size_t file_record_count_ = 0;
  std::array<long long, kLineLevelCount> file_counts_{};
  std::set<QString> file_sources_;
  bool file_loading_ = false;
  QString file_error_;
  std::uint64_t refilter_generation_ = 0;

  std::thread worker_;
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<FileCommand> commands_;
  std::atomic<std::uint64_t> latest_refilter_{0};
  std::atomic<bool> cancel_open_{false};
  std::atomic<bool> worker_busy_{false};
  bool worker_stop_ = false;
  bool worker_has_file_ = false;
  PopupWorker export_worker_;

  LogViewerWidget* view_ = nullptr;
  ModernCard* card_ = nullptr;
  QLabel* status_ = nullptr;
  QLineEdit* filter_edit_ = nullptr;
  QComboBox* level_combo_ = nullptr;
  QComboBox* source_combo_ = nullptr;
  QCheckBox* case_box_ = nullptr;
  QSpinBox* max_spin_ = nullptr;
  QCheckBox* wrap_box_ = nullptr;
  QPushButton* pause_btn_ = nullptr;
  QPushButton* open_btn_ = nullptr;
  QPushButton* export_btn_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QTimer* batch_timer_ = nullptr;
  QTimer* status_timer_ = nullptr;
  QDialog* stats_dialog_ = nullptr;
};

}  // namespace kestrelvane
