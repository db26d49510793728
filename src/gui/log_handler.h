// The log bridge: records from any thread reach the window's log views on the
// GUI thread as Qt signals.
//
// QtLogHandler is an output of the logging facade (add it with add_root_sink).
// Its emit runs on the logging thread under the handler's own mutex; a record
// logged while it emits on the same thread (its own failure report, a slot
// reached directly on the GUI thread) is not fed back into it. The signaller
// and the flush timer live on the thread that built the handler (the GUI
// thread); set_rate_limit and close are called there.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "gui/gui_logging.h"

class QTimer;

namespace kestrelvane {

// What a log view offers the bridge. Entries of a batch are lists of
// (text, level) or (text, level, source).
class LogView {
 public:
  virtual ~LogView() = default;
  virtual void append_colored(const QVariant& text, const QVariant& level = 20, const QString& source = {}) = 0;
  virtual void append_batch(const QVariant& batch) = 0;
  virtual QObject* view_object() = 0;
};

class QtLogSignaller : public QObject {
  Q_OBJECT

 public:
  explicit QtLogSignaller(QObject* parent = nullptr);
  ~QtLogSignaller() override;

  // False when the signaller is marked deleted; true once emitted.
  bool safe_emit_log_message(const QString& text, int level, const QString& source);
  bool safe_emit_log_batch(const QVariantList& batch);
  bool is_deleted() const { return deleted_.load(); }

 signals:
  void log_message(const QString& text, int level, const QString& source);
  void log_batch(const QVariantList& batch);

 private:
  std::atomic<bool> deleted_{false};
};

class QtLogHandler : public spdlog::sinks::sink {
 public:
  static constexpr const char* DEFAULT_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
  static constexpr const char* DEFAULT_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";

  // rate_limit_ms above 0 batches records on a flush timer of that period.
  explicit QtLogHandler(LogView* view = nullptr, LogLevel level = LogLevel::Debug,
                        std::optional<int> rate_limit_ms = std::nullopt, bool show_level_names = true,
                        bool track_source = true);
  ~QtLogHandler() override;

  // The facade's emit: format, prefix the level name, send or queue.
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  void connect_log_widget(LogView* view);
  // Above 0: start or change the flush timer; nothing or 0: stop it and deliver what is pending.
  void set_rate_limit(std::optional<int> rate_limit_ms);
  void _flush_pending();
  // Ignores later records, delivers what is pending, drops the signaller.
  void close();

  QtLogSignaller* signaller() const { return signaller_.data(); }
  bool is_closed() const { return closed_.load(); }
  bool show_level_names() const { return show_level_names_; }
  bool track_source() const { return track_source_; }
  std::optional<int> rate_limit() const;

 private:
  std::pair<QString, QString> format_record(const spdlog::details::log_msg& msg);
  void flush_locked(std::vector<QVariant>& taken);
  void send_batch(std::vector<QVariant> batch);

  const bool show_level_names_;
  const bool track_source_;
  mutable std::mutex mutex_;  // guards formatter_, pending_, rate_limit_ and the signaller's use
  std::unique_ptr<spdlog::formatter> formatter_;
  std::vector<QVariant> pending_;
  std::optional<int> rate_limit_;
  QPointer<QtLogSignaller> signaller_;
  QPointer<QTimer> flush_timer_;
  std::atomic<bool> closed_{false};
};

// Formats each record and hands it straight to its view (queued onto the
// view's thread when logged elsewhere).
class SimpleLogHandler : public spdlog::sinks::sink {
 public:
  explicit SimpleLogHandler(LogView* view, LogLevel level = LogLevel::Debug);
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;
  void close();
  bool is_closed() const { return closed_.load(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
  LogView* view_ = nullptr;
  QPointer<QObject> view_object_;
  std::atomic<bool> closed_{false};
};

// A formatter for one of the "%(asctime)s …" layouts this module knows
// (DEFAULT_FORMAT, the window's detail format); anything else is taken as a
// spdlog pattern.
std::unique_ptr<spdlog::formatter> make_record_formatter(const std::string& layout);

// Adds a QtLogHandler for `view` to the root outputs; with clear_existing, the
// handlers added here before are removed and closed first. Null on a failure.
std::shared_ptr<QtLogHandler> setup_colored_logging(LogView* view, LogLevel level = LogLevel::Info,
                                                    std::optional<int> rate_limit_ms = std::nullopt,
                                                    bool clear_existing = true, bool track_source = true);

}  // namespace kestrelvane
