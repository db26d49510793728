/*
 * Carries spdlog records from whichever thread logs them into a log view. QtLogHandler formats a
 * record under its mutex, then either emits it at once through its signaller or, with a rate limit
 * set, collects it until a timer or an overfull queue sends the batch. SimpleLogHandler has no
 * signaller and calls the view directly or posts to its object. Both skip records logged on their
 * own thread while they are emitting, and both ignore records once closed. setup_colored_logging
 * creates a handler, attaches it to the root logger and remembers it for later replacement.
 */
#include "gui/log_handler.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "gui/post_to.h"
#include "gui/qt_convert.h"

namespace kestrelvane {
namespace {

const Logger& bridge_log() {
  static const Logger logger = get_logger("gui.log_handler");
  return logger;
}

// The handler whose emit runs on this thread; a record logged inside it (its
// own failure report, a slot reached directly) is not fed back into it.
thread_local const void* emitting = nullptr;

// Puts the previous value back instead of null, so when one handler's emit runs inside another's,
// the outer one is still marked after the inner one ends.
struct EmitGuard {
  explicit EmitGuard(const void* who) : previous(emitting) { emitting = who; }
  ~EmitGuard() { emitting = previous; }
  const void* previous;
};

// %? : the upper-case level name as it is (DEFAULT_FORMAT's %(levelname)s).
class PlainLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = level_name(from_spdlog_level(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a custom flag each time it compiles a pattern that uses it.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PlainLevelFlag>(); }
};

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warning: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Critical: return spdlog::level::critical;
  }
  // Reached only by a value outside the enumerators; trace is the lowest level, so nothing is
  // filtered out.
  return spdlog::level::trace;
}

// The formatter ends each line with a line break, which a view that appends whole lines does not
// need: "done\r\n" becomes "done". Breaks inside the text stay.
QString format_with(spdlog::formatter& formatter, const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  std::string_view text(buf.data(), buf.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Guards the handler list below; hold it for the whole replacement of handlers.
std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

// Handlers added by setup_colored_logging, removed again by the next call.
std::vector<std::shared_ptr<QtLogHandler>>& set_up_handlers() {
  static std::vector<std::shared_ptr<QtLogHandler>> handlers;
  return handlers;
}

}  // namespace

// Translates a Python-style layout into an spdlog pattern by text replacement: "%(levelname)s:
// %(message)s" becomes "%?: %v". Text that matches none of the fields is passed to spdlog as it
// is. Only the default layout leaves the milliseconds out of the time.
std::unique_ptr<spdlog::formatter> make_record_formatter(const std::string& layout) {
  const bool plain_time = layout == QtLogHandler::DEFAULT_FORMAT;
  std::string pattern = layout;
  const std::pair<std::string, std::string> fields[] = {
      {"%(asctime)s", plain_time ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M:%S,%e"},
      {"%(levelname)-8s", "%*"},
      {"%(levelname)s", "%?"},
      {"%(name)s", "%n"},
      {"%(lineno)d", "%#"},
      {"%(message)s", "%v"},
  };
  for (const auto& [from, to] : fields) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (auto pos = pattern.find(from); pos != std::string::npos; pos = pattern.find(from, pos + to.size())) {
      pattern.replace(pos, from.size(), to);
    }
  }
  auto formatter = make_log_formatter("%v");
  auto* patterned = dynamic_cast<spdlog::pattern_formatter*>(formatter.get());
  // The flag must be known before set_pattern, which compiles the pattern at once with the flags
  // registered so far.
  patterned->add_flag<PlainLevelFlag>('?');
  patterned->set_pattern(pattern);
  return formatter;
}

QtLogSignaller::QtLogSignaller(QObject* parent) : QObject(parent) {
  bridge_log().debug("QtLogSignaller initialized");
}

QtLogSignaller::~QtLogSignaller() { deleted_.store(true); }

// Returns false once destruction has begun, which the handler takes as the sign to stop. With Qt's
// automatic connections, a view object living in another thread gets the line through its event
// queue.
bool QtLogSignaller::safe_emit_log_message(const QString& text, int level, const QString& source) {
  if (deleted_.load()) return false;
  emit log_message(text, level, source);
  return true;
}

bool QtLogSignaller::safe_emit_log_batch(const QVariantList& batch) {
  if (deleted_.load()) return false;
  emit log_batch(batch);
  return true;
}

// The view may be null and connected later. A missing, zero or negative rate limit leaves the
// handler sending each record at once.
QtLogHandler::QtLogHandler(LogView* view, LogLevel level, std::optional<int> rate_limit_ms, bool show_level_names,
                           bool track_source)
    : show_level_names_(show_level_names),
      track_source_(track_source),
      formatter_(make_record_formatter(DEFAULT_FORMAT)),
      signaller_(new QtLogSignaller()) {
  set_level(spdlog_level(level));
  if (view) connect_log_widget(view);
  if (rate_limit_ms && *rate_limit_ms > 0) {
    set_rate_limit(rate_limit_ms);
    bridge_log().debug("Rate limiting enabled: {}ms", *rate_limit_ms);
  }
  bridge_log().debug("QtLogHandler initialized");
}

QtLogHandler::~QtLogHandler() {
  if (!closed_.load()) close();
}

void QtLogHandler::set_pattern(const std::string& pattern) { set_formatter(make_record_formatter(pattern)); }

void QtLogHandler::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::optional<int> QtLogHandler::rate_limit() const {
  std::lock_guard lock(mutex_);
  return rate_limit_;
}

// The view's object is the context of both connections, so Qt drops them when it is destroyed and
// runs the lambdas in its thread. Connecting the same view twice would show each line twice.
void QtLogHandler::connect_log_widget(LogView* view) {
  if (!view) {
    bridge_log().warning("[QtLogHandler.connect_log_widget] No log widget given");
    return;
  }
  auto* signaller = signaller_.data();
  if (!signaller) {
    bridge_log().error("[QtLogHandler.connect_log_widget] No signaller to connect");
    return;
  }
  QObject* target = view->view_object();
  QObject::connect(signaller, &QtLogSignaller::log_message, target,
                   [view](const QString& text, int level, const QString& source) {
                     view->append_colored(text, level, source);
                   });
  QObject::connect(signaller, &QtLogSignaller::log_batch, target,
                   [view](const QVariantList& batch) { view->append_batch(batch); });
  bridge_log().debug("Log widget connected");
}

// Call with mutex_ held, since it uses formatter_. The level is added only if the text does not
// already begin with it: "disk full" becomes "ERROR: disk full", while "ERROR: disk full" stays.
std::pair<QString, QString> QtLogHandler::format_record(const spdlog::details::log_msg& msg) {
  QString text = format_with(*formatter_, msg);
  const auto name = level_name(from_spdlog_level(msg.level));
  const QString level_text = QString::fromLatin1(name.data(), static_cast<int>(name.size()));
  if (show_level_names_ && !text.startsWith(level_text)) text = level_text + ": " + text;
  QString source;
  if (track_source_) source = QString::fromUtf8(msg.logger_name.data(), static_cast<int>(msg.logger_name.size()));
  return {text, source};
}

void QtLogHandler::log(const spdlog::details::log_msg& msg) {
  if (emitting == this || closed_.load()) return;
  EmitGuard guard(this);
  std::vector<QVariant> forced;
  try {
    std::unique_lock lock(mutex_);
    // Asked again because close() may have run while this thread waited for the lock.
    if (closed_.load()) return;
    auto [text, source] = format_record(msg);
    const int level = static_cast<int>(from_spdlog_level(msg.level));
    if (rate_limit_) {
      pending_.push_back(QVariantList{text, level, source});
      // The 1001st waiting record triggers a send without the timer, which bounds the queue if the
      // timer's thread is stalled.
      if (pending_.size() > 1000) {
        forced.swap(pending_);
        // send_batch takes mutex_ itself, so it has to be free by then.
        lock.unlock();
        bridge_log().warning("Pending message queue too large, forcing flush");
        send_batch(std::move(forced));
      }
      return;
    }
    auto* signaller = signaller_.data();
    // Emitted with the lock held, so close() cannot detach and delete the signaller in the middle
    // of it.
    if (!signaller || !signaller->safe_emit_log_message(text, level, source)) {
      // The window is gone (shutdown): stop quietly.
      closed_.store(true);
    }
  } catch (const std::exception& e) {
    bridge_log().error("[QtLogHandler.emit] Failed: {}", e.what());
  }
}

// Each element is itself a list of text, level and source. It does not look at closed_, which lets
// close() send its last batch through here.
void QtLogHandler::send_batch(std::vector<QVariant> batch) {
  if (batch.empty()) return;
  try {
    std::lock_guard lock(mutex_);
    auto* signaller = signaller_.data();
    if (!signaller) return;
    signaller->safe_emit_log_batch(QVariantList(batch.begin(), batch.end()));
  } catch (const std::exception& e) {
    bridge_log().error("[QtLogHandler._flush_pending] Failed: {}", e.what());
  }
}

// Takes the whole queue in one swap and sends it after unlocking; records logged meanwhile start
// the next batch.
void QtLogHandler::_flush_pending() {
  std::vector<QVariant> taken;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty() || !signaller_) return;
    taken.swap(pending_);
  }
  EmitGuard guard(this);
  send_batch(std::move(taken));
}

// With 100, records wait up to about 100 ms and arrive together; null, zero or a negative value
// returns to sending each one at once. Call it from the signaller's thread, as Qt timers must be
// started and stopped in their own.
void QtLogHandler::set_rate_limit(std::optional<int> rate_limit_ms) {
  if (closed_.load()) return;
  if (rate_limit_ms && *rate_limit_ms > 0) {
    {
      std::lock_guard lock(mutex_);
      rate_limit_ = rate_limit_ms;
    }
    if (!flush_timer_) {
      auto* timer = new QTimer(signaller_.data());
      timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(timer, &QTimer::timeout, timer, [this] { _flush_pending(); });
      flush_timer_ = timer;
    }
    flush_timer_->setInterval(*rate_limit_ms);
    if (!flush_timer_->isActive()) flush_timer_->start();
    bridge_log().debug("Rate limit set to {}ms", *rate_limit_ms);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared before the flush, so no new record joins a queue that has lost its timer.
    rate_limit_.reset();
  }
  if (flush_timer_) {
    flush_timer_->stop();
    delete flush_timer_.data();
    _flush_pending();
    bridge_log().debug("Rate limiting disabled");
  }
}

// The order matters: refuse new records, stop the timer, send what is waiting, and only then
// detach the signaller that the last batch needs. The exchange lets a single caller do this work.
void QtLogHandler::close() {
  if (closed_.exchange(true)) return;
  try {
    if (flush_timer_) {
      flush_timer_->stop();
      delete flush_timer_.data();
    }
    std::vector<QVariant> last;
    {
      std::lock_guard lock(mutex_);
      last.swap(pending_);
      rate_limit_.reset();
    }
    {
      EmitGuard guard(this);
      send_batch(std::move(last));
    }
    QtLogSignaller* signaller = nullptr;
    {
      std::lock_guard lock(mutex_);
      signaller = signaller_.data();
      // Detached under the lock, so an emit in progress finishes first and later ones find no
      // signaller.
      signaller_.clear();
    }
    if (signaller) {
      signaller->disconnect();
      if (signaller->thread() == QThread::currentThread()) {
        delete signaller;
      } else {
        // A QObject must not be deleted directly from a thread other than its own, so its own
        // event loop does it.
        signaller->deleteLater();
      }
    }
    bridge_log().debug("QtLogHandler closed");
  } catch (const std::exception& e) {
    bridge_log().error("[QtLogHandler.close] Failed: {}", e.what());
  }
}

SimpleLogHandler::SimpleLogHandler(LogView* view, LogLevel level)
    : formatter_(make_record_formatter(QtLogHandler::DEFAULT_FORMAT)),
      view_(view),
      view_object_(view ? view->view_object() : nullptr) {
  set_level(spdlog_level(level));
}

void SimpleLogHandler::set_pattern(const std::string& pattern) { set_formatter(make_record_formatter(pattern)); }

void SimpleLogHandler::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

void SimpleLogHandler::log(const spdlog::details::log_msg& msg) {
  if (emitting == this || closed_.load()) return;
  EmitGuard guard(this);
  try {
    std::lock_guard lock(mutex_);
    if (!view_) return;
    QObject* target = view_object_.data();
    if (!target) {
      // The view's object is gone, so the raw view pointer must not be used again; later records
      // return at the first test.
      closed_.store(true);
      view_ = nullptr;
      return;
    }
    const QString text = format_with(*formatter_, msg);
    const int level = static_cast<int>(from_spdlog_level(msg.level));
    LogView* view = view_;
    QPointer<QObject> alive(target);
    auto show = [view, alive, text, level] {
      // Tested again here, because a posted call may run after the view's object has been
      // destroyed.
      if (alive) view->append_colored(text, level);
    };
    if (target->thread() == QThread::currentThread()) {
      show();
    } else {
      post_to(target, std::move(show));
    }
  } catch (const std::exception& e) {
    bridge_log().error("[SimpleLogHandler.emit] Failed: {}", e.what());
  }
}

void SimpleLogHandler::close() {
  std::lock_guard lock(mutex_);
  closed_.store(true);
  view_ = nullptr;
  view_object_.clear();
}

// Returns null without a view or when the setup throws. The list shares ownership, so the handler
// lives on even if the caller drops the result.
std::shared_ptr<QtLogHandler> setup_colored_logging(LogView* view, LogLevel level, std::optional<int> rate_limit_ms,
                                                    bool clear_existing, bool track_source) {
  if (!view) {
    bridge_log().error("[setup_colored_logging] No log widget given");
    return nullptr;
  }
  try {
    std::lock_guard lock(setup_mutex());
    auto& handlers = set_up_handlers();
    if (clear_existing) {
      for (auto& old : handlers) {
        try {
          // Detached from the root logger before closing; the inner try keeps one failing handler
          // from stopping the removal of the others.
          remove_root_sink(old);
          old->close();
        } catch (const std::exception& e) {
          bridge_log().warning("Failed to remove handler: {}", e.what());
        }
      }
      handlers.clear();
    }
    auto handler = std::make_shared<QtLogHandler>(view, level, rate_limit_ms, true, track_source);
    add_root_sink(handler);
    handlers.push_back(handler);
    bridge_log().info("Colored logging setup completed");
    return handler;
  } catch (const std::exception& e) {
    bridge_log().error("[setup_colored_logging] Failed: {}", e.what());
    return nullptr;
  }
}

}  // namespace kestrelvane
