// How the main window ends and the Tools menu's store work: the close
// sequence and the release without a close, Restart, the configuration backup
// file and its restore, and clearing the caches.
#include "TradingGUI.h"
#include "gui/gui_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QTimer>

#include "Utils/private_file.h"
#include "Utils/time_utils.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state_manager.h"
#include "db/config_backup.h"
#include "db/connector.h"
#include "gui/log_handler.h"
#include "gui/main_window/trading_gui_guard.h"
#include "gui/post_to.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/thread_keeper.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/restore_rules.h"
#include "settings/trading_mode_setting.h"
#include "trading_thread.h"

namespace kestrelvane {

namespace {

const Logger& trading_gui_backup_log() { return trading_gui_logger(); }

// Writes `text` to a new file only this user can read.
void write_private_file(const std::filesystem::path& file, const std::string& text) {
  const int fd = open_private_file(file, /*exclusive=*/true);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  if (!write_all(fd, text)) {
    // The reason is copied before close() and remove(), which may change errno. The half-written
    // file then goes, so that it cannot be taken for a finished backup.
    const std::string why = std::strerror(errno);
    ::close(fd);
    std::filesystem::remove(file);
    throw std::runtime_error("cannot write " + file.string() + ": " + why);
  }
  // close() can report a write error that the writes themselves did not, so its result decides
  // too.
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + file.string());
}

// The four settings groups' maps as the window's models hold them now.
Json settings_groups(const TradingGUI& w) {
  // A model the window does not have gives an empty object, so the four keys are present in every
  // result. Backing up and checking a restore both start from this map.
  Json groups = Json::object();
  groups["brokerage"] = w.brokerage_setting ? w.brokerage_setting->to_dict() : Json::object();
  groups["daily"] = w.daily_setting ? w.daily_setting->to_dict() : Json::object();
  groups["pnl"] = w.profit_loss_setting ? w.profit_loss_setting->to_dict() : Json::object();
  groups["mode"] = w.trading_mode_setting ? w.trading_mode_setting->to_dict() : Json::object();
  return groups;
}

// Gives `file` the name `wanted`, or `wanted` with "-2", "-3", ... when an
// earlier file holds it: a copy never replaces another (two restores within
// one second keep both).
std::filesystem::path keep_under_a_free_name(const std::filesystem::path& file, const std::filesystem::path& wanted) {
  // link() fails when the name is taken, where rename() would replace the file without a word, so
  // testing the name and taking it are one step. With "x" and "x-2" already there, the passes try
  // "x", "x-2" and then "x-3", which holds.
  for (int n = 1;; ++n) {
    const std::filesystem::path name = n == 1 ? wanted : std::filesystem::path(wanted.string() + "-" + std::to_string(n));
    if (::link(file.c_str(), name.c_str()) == 0) {
      // Both names now point to the same data, so removing the old one leaves the file under the
      // new one.
      std::filesystem::remove(file);
      return name;
    }
    // Just a taken name is worth another pass; another error, such as a full disk, would come back
    // for each number and the loop would not end. The copy is deleted before the throw, so the
    // caller has nothing to tidy up.
    if (errno != EEXIST) {
      const std::string why = std::strerror(errno);
      std::filesystem::remove(file);
      throw std::runtime_error("could not keep a copy of the current database: " + why);
    }
  }
}

// The backups folder: made 0700; an existing one must be a real folder.
void ensure_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat() looks at the entry itself, so a symbolic link to a folder is refused here, where
  // stat() would follow it and accept.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(folder.string() + " is not a folder");
    return;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + folder.string() + ": " + std::strerror(errno));
}

}  // namespace

// ---------------------------------------------------------------- backup

Json TradingGUI::backup_document() const {
  return config_backup::document(settings_groups(*this));
}

// Runs wholly on the window's thread. A failure in the folder, the file or the document ends in
// the same handler, which logs it and shows the box.
void TradingGUI::_backup_config() {
  if (_closing) return;
  try {
    const std::filesystem::path folder(options_.backup_folder);
    ensure_private_folder(folder);
    const std::filesystem::path file =
        folder / ("config_backup_" + ist_now().strftime("%Y%m%d_%H%M%S") + ".json");
    // Indented by two spaces, with characters outside ASCII escaped, so the file reads the same in
    // whatever encoding it is opened.
    write_private_file(file, backup_document().dump(2, ' ', true));
    trading_gui_backup_log().info("[TradingGUI._backup_config] Configuration backed up to {}", file.string());
    information(this, QStringLiteral("Backup Complete"),
                QStringLiteral("Configuration backed up to:\n") + to_qstring(file.string()));
  } catch (const std::exception& e) {
    trading_gui_backup_log().error("[TradingGUI._backup_config] Failed: {}", e.what());
    critical(this, QStringLiteral("Backup Failed"), to_qstring(e.what()));
  }
}

// ---------------------------------------------------------------- restore

Json TradingGUI::checked_restore(const std::string& text) const {
  // The same check the worker in _restore_config() makes, but run in the caller's thread and
  // against the models at the moment of the call.
  return config_backup::read(text, settings_groups(*this), restore_refusal);
}

// Works in three steps whose order matters: keep a copy of the database, change and store the
// groups inside one connection call, then hand the stored values to the trade state. A throw in
// the second step puts the models back and goes on to the caller, so the third is not reached.
void TradingGUI::apply_restore(const Json& groups) {
  // The previous database stays next to it, copied whole before anything changes.
  const std::filesystem::path db_path(get_db()->path());
  // For a database "a.db" the copy is "a.db.before-restore-" and the time stamp, in the same
  // folder. That matters because link() cannot cross from one file system to another.
  const std::filesystem::path named =
      db_path.parent_path() / (db_path.filename().string() + ".before-restore-" + ist_now().strftime("%Y%m%d_%H%M%S"));
  // The copy is written under this name first, so a file that carries the final name holds a whole
  // database and not one cut short.
  const std::filesystem::path temporary = named.string() + ".partial";
  std::filesystem::remove(temporary);
  if (!get_db()->backup(temporary)) throw std::runtime_error("could not keep a copy of the current database");
  ::chmod(temporary.c_str(), 0600);
  const std::filesystem::path kept = keep_under_a_free_name(temporary, named);
  trading_gui_backup_log().info("[TradingGUI._restore_config] Previous database kept as {}", kept.string());

  // Lays the backup's keys over the current ones: current {a:1, b:2} with member {b:3} gives {a:1,
  // b:3}. A key the backup lacks keeps its present value. A nested object is replaced as a whole,
  // not merged.
  const auto merged = [](const Json& current, const Json& member) {
    Json out = current;
    for (const auto& [k, v] : member.items()) out[k] = v;
    return out;
  };
  // The models as they are now: a refused restore puts them back as they
  // were, not as storage has them (a load would apply the paper balance again
  // over the balance the session has traded to).
  const Json broker_before = brokerage_setting ? brokerage_setting->to_dict() : Json();
  // A missing model leaves a null value here, which is not read later: the put-back step tests the
  // same pointer first.
  const Json daily_before = daily_setting ? daily_setting->to_dict() : Json();
  const Json pnl_before = profit_loss_setting ? profit_loss_setting->to_dict() : Json();
  const Json mode_before = trading_mode_setting ? trading_mode_setting->to_dict() : Json();
  try {
    int written = 0;
    get_db()->connection([&](Connection&) {
      const auto write = [&](const char* name, auto& model, const auto& store) {
        // A group that the backup lacks, or that the window has no model for, is passed over
        // without an error.
        if (!groups.contains(name) || !model) return;
        // The count rises for groups that are really written. With the fault set, the third of
        // them throws before its model is touched, when two models have already changed, which is
        // the case the put-back below exists for.
        if (++written == 3 && options_.fault_at == "restore_third") throw std::runtime_error("injected write failure");
        // The merge starts from the model's values at this moment, not from those the check was
        // made against. The model changes before it is stored, so a failed store leaves it altered
        // until the handler restores it.
        model->from_dict(merged(model->to_dict(), groups[name]));
        if (!store(*model)) throw std::runtime_error(std::string("could not store the ") + name + " settings");
      };
      // The trade state takes nothing until every group is stored.
      write("brokerage", brokerage_setting, [](BrokerageSetting& m) { return m.save(); });
      write("daily", daily_setting, [](DailyTradeSetting& m) { return m.save(StateApply::Later); });
      write("pnl", profit_loss_setting, [](ProfitStoplossSetting& m) { return m.save(StateApply::Later); });
      write("mode", trading_mode_setting, [](TradingModeSetting& m) { return m.save(StateApply::Later); });
    });
  } catch (...) {
    // Nothing was stored: the copy of an unchanged database is no use.
    std::error_code gone;
    // The overload with an error code does not throw on a failed removal, which would otherwise
    // replace the exception that is being handled.
    std::filesystem::remove(kept, gone);
    for (const auto& put_back : std::vector<std::function<void()>>{
             [&] { if (brokerage_setting) brokerage_setting->from_dict(broker_before); },
             [&] { if (daily_setting) daily_setting->from_dict(daily_before); },
             [&] { if (profit_loss_setting) profit_loss_setting->from_dict(pnl_before); },
             [&] { if (trading_mode_setting) trading_mode_setting->from_dict(mode_before); }}) {
      // Each model has its own try, so one that refuses its old values does not keep the others
      // from getting theirs.
      try {
        put_back();
      } catch (const std::exception& e) {
        trading_gui_backup_log().warning("[TradingGUI._restore_config] Putting a setting back failed: {}", e.what());
      }
    }
    // Passes on the first failure, not one met while putting back, so the user reads why the
    // restore was refused.
    throw;
  }
  // The conditions match those in write, so a group that was skipped there is not applied here
  // either.
  if (groups.contains("daily") && daily_setting) daily_setting->_apply_to_state();
  if (groups.contains("pnl") && profit_loss_setting) profit_loss_setting->_apply_to_state();
  if (groups.contains("mode") && trading_mode_setting) trading_mode_setting->_apply_to_state();
}

// Goes through three stages: the file choice on the window's thread, reading and checking on a
// worker, and applying back on the window's thread. The result boxes belong to the last stage, so
// this method returns before the outcome is known.
void TradingGUI::_restore_config() {
  if (_closing) return;
  try {
    const QString chosen = open_file_choice_at(this, QStringLiteral("Select Backup File"),
                                               QStringLiteral("JSON Files (*.json)"),
                                               to_qstring(options_.backup_folder));
    // An empty path means the choice was cancelled, which is not an error and shows no box.
    if (chosen.isEmpty()) return;
    // Read and checked on a worker, against the values the models hold now: a
    // big file must not hold the window. Only the store's writes come back here.
    const std::string path = chosen.toStdString();
    // The groups are collected while the capture is built, still on the calling thread, so the
    // worker has its own copy and does not touch the models.
    start_worker("RestoreRead", [this, path, groups = settings_groups(*this)] {
      // An empty value after the try means failure, and the text beside it says why. The exception
      // is turned into data because it has to reach the other thread.
      std::optional<Json> checked;
      std::string failure;
      try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        checked = config_backup::read(text, groups, restore_refusal);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      post_to(this, [this, path, checked = std::move(checked), failure] {
        // The window may have started to close while the file was being read; the checked values
        // are then dropped and nothing is written.
        if (_closing) return;
        try {
          // Throwing the worker's reason again sends read, check and store failures through one
          // handler, with one log line and one box.
          if (!checked) throw std::runtime_error(failure);
          apply_restore(*checked);
          trading_gui_backup_log().info("[TradingGUI._restore_config] Configuration restored from {}", path);
          _reload_broker();
          information(this, QStringLiteral("Restore Complete"), QStringLiteral("Configuration restored successfully."));
        } catch (const std::exception& e) {
          trading_gui_backup_log().error("[TradingGUI._restore_config] Failed: {}", e.what());
          critical(this, QStringLiteral("Restore Failed"), to_qstring(e.what()));
        }
      });
    });
  } catch (const std::exception& e) {
    // Covers the file choice and the start of the worker. What fails later is caught inside the
    // worker and the posted call.
    trading_gui_backup_log().error("[TradingGUI._restore_config] Failed: {}", e.what());
    critical(this, QStringLiteral("Restore Failed"), to_qstring(e.what()));
  }
}

// ---------------------------------------------------------------- clear cache and restart

void TradingGUI::_clear_cache() {
  if (_closing) return;
  guarded("_clear_cache", [&] {
    if (!question(this, QStringLiteral("Clear Cache"),
                  QStringLiteral("Are you sure you want to clear the cache?\n"
                                 "This may improve performance but some data will need to be reloaded.")))
      return;
    // Read after the question is answered, because trading may start or a position open while the
    // box is on screen. A set flag or a running thread is enough to count as a run.
    const bool run_on = app_running || (trading_thread && trading_thread->isRunning());
    if (run_on || state_manager().get_position_snapshot().current_position) {
      warning(this, QStringLiteral("Clear Cache"),
              QStringLiteral("Stop trading and close the open position before clearing the cache."));
      return;
    }
    _log_buffer.clear();
    _last_chart_fp.clear();
    if (daily_pnl_widget) daily_pnl_widget->reset();
    state_manager().reset_for_backtest();
    information(this, QStringLiteral("Cache Cleared"), QStringLiteral("Cache has been cleared successfully."));
  });
}

// Splits the process's own command line, in which each argument ends with a zero byte: "app\0-x\0"
// gives {"app", "-x"}. Two zero bytes in a row give an empty argument, which is kept, so the
// positions of the others do not shift.
std::vector<std::string> TradingGUI::restart_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Keeps a last argument that has no zero byte after it.
  if (!current.empty()) argv.push_back(current);
  return argv;
}

void TradingGUI::_restart_application() {
  if (_closing) return;
  guarded("_restart_application", [&] {
    if (!question(this, QStringLiteral("Restart"), QStringLiteral("Are you sure you want to restart the application?")))
      return;
    // Closing the window would otherwise end the event loop, and the timer below would not get to
    // start the new run.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const std::vector<std::string> argv = restart_argv();
    close();
    // The context is the application and not the window, and the arguments are copied, so the call
    // still works if the window is gone by then.
    QTimer::singleShot(1000, qApp, [argv] {
      // A successful exec ends the other threads at once, so those left to the keeper by
      // stop_trading_thread() first get a bounded time to finish.
      thread_keeper().wait_all(60000);
      // Only the standard streams reach the new run.
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The entries are named by descriptor number. Marking a descriptor instead of closing it
        // leaves it usable if exec fails, and does not break the loop, whose own open folder is
        // among them.
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      // The pointers refer to the strings in the captured list, which outlives the call; execv()
      // needs the null entry to find the end.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv("/proc/self/exe", args.data());
      // execv() returns just when it fails. The window is closed by now, so the program has to be
      // ended explicitly.
      trading_gui_backup_log().critical("[TradingGUI._restart_application] Failed: {}", std::strerror(errno));
      QGuiApplication::setQuitOnLastWindowClosed(true);
      QCoreApplication::quit();
    });
  });
}

// ---------------------------------------------------------------- close

void TradingGUI::stop_timers(bool quiet) {
  for (QTimer* t : {timer_fast, timer_chart, timer_app_status, timer_connection_check, timer_market_status,
                    _timer_db_flush, _timer_candle_cleanup, _btn_update_timer}) {
    try {
      if (t) t->stop();
    } catch (const std::exception& e) {
      // The quiet flag silences this warning and nothing else; the loop goes on to the next timer
      // either way.
      if (!quiet) trading_gui_backup_log().warning("[TradingGUI.closeEvent] Timer stop error: {}", e.what());
    }
  }
}

// Returns true when no run is left, also when there was none to stop. False means the thread was
// still busy after the wait and has passed to the keeper, so the caller must leave alone what the
// thread uses.
bool TradingGUI::stop_trading_thread(int wait_ms, const char* where) {
  TradingThread* thread = trading_thread.data();
  if (!thread || !thread->isRunning()) return true;
  // Cut before the stop is requested, so what the run emits while it ends does not call into a
  // window that is being taken down. closeEvent() reads the results from the thread itself.
  thread->disconnect(this);
  thread->request_stop();
  if (thread->wait_for_finished(wait_ms)) return true;
  trading_gui_backup_log().warning("[TradingGUI.{}] Trading thread did not stop gracefully, leaving it to finish its exit", where);
  thread_keeper().adopt(thread);  // it holds the engine until its own exit ends
  trading_thread = nullptr;
  return false;
}

// The order is timers, popups, thread, engine, trade state, log sink: what could still call in
// stops before what it would use. Most steps have their own try, so a failing one does not cost
// the rest their turn.
void TradingGUI::closeEvent(QCloseEvent* event) {
  // A repeated close, or one that follows cleanup(), is accepted without running the steps again.
  if (_closing) {
    event->accept();
    return;
  }
  try {
    _closing = true;
    _closing_flag_ = true;
    trading_gui_backup_log().info("[TradingGUI.closeEvent] Application closing, starting cleanup...");
    _reset_mode_to_paper();
    stop_timers(false);
    _close_all_popups();
    bool thread_ended = true;
    // Taken before the stop, and a QPointer, so it reads as null if the thread object is destroyed
    // in the meantime.
    QPointer<TradingThread> stopped = trading_thread.data();
    try {
      thread_ended = stop_trading_thread(5000, "closeEvent");
    } catch (const std::exception& e) {
      trading_gui_backup_log().error("[TradingGUI.closeEvent] Thread cleanup error: {}", e.what());
      // After an exception the thread's state is unknown, so it counts as running and the steps
      // that need it ended are skipped.
      thread_ended = false;
    }
    // The window stopped listening to the run before its stop: what its exit
    // left open is read here, before the program ends.
    if (thread_ended && stopped) {
      const QString open = stopped->get_shared_state(QStringLiteral("position_left_open")).toString();
      if (!open.isEmpty()) critical(this, QStringLiteral("Position still open"), open);
      const QString rows = stopped->get_shared_state(QStringLiteral("rows_not_written")).toString();
      if (!rows.isEmpty()) critical(this, QStringLiteral("Order rows not written"), rows);
    }
    try {
      // A thread that outlasted the wait still holds the engine, so the engine is cleaned up just
      // when the thread has ended. The price callback goes first, so that no price reaches the
      // window during that work.
      if (trading_app && thread_ended) {
        trading_app->set_price_callback(nullptr);
        trading_app->cleanup();
      }
    } catch (const std::exception& e) {
      trading_gui_backup_log().error("[TradingGUI.closeEvent] Trading app cleanup error: {}", e.what());
    }
    try {
      if (daily_pnl_widget) daily_pnl_widget->cleanup();
    } catch (const std::exception& e) {
      trading_gui_backup_log().error("[TradingGUI.closeEvent] DailyPnLWidget cleanup error: {}", e.what());
    }
    try {
      // Under the same condition as the engine, since a run that is still ending may use the trade
      // state.
      if (thread_ended) state_manager().reset_for_backtest();
    } catch (const std::exception& e) {
      trading_gui_backup_log().error("[TradingGUI.closeEvent] State manager reset error: {}", e.what());
    }
    try {
      if (_log_handler) remove_root_sink(_log_handler);
    } catch (const std::exception& e) {
      trading_gui_backup_log().warning("[TradingGUI.closeEvent] Log handler removal failed: {}", e.what());
    }
    trading_gui_backup_log().info("[TradingGUI.closeEvent] Cleanup completed, closing application");
  } catch (const std::exception& e) {
    trading_gui_backup_log().error("[TradingGUI.closeEvent] Failed: {}", e.what());
  }
  // Outside the try, so the window closes even when a cleanup step has failed.
  event->accept();
}

// Shares the _closing flag with closeEvent(), so whichever comes first does the work and the other
// finds it done. This path shows no boxes, waits twice as long for the thread (10000 against
// 5000), and leaves the engine and the trade state as they are.
void TradingGUI::cleanup() {
  if (_closing) return;
  _closing = true;
  _closing_flag_ = true;
  stop_timers(true);
  _close_all_popups();
  try {
    // The result is not needed here: a thread that is late has already passed to the keeper.
    stop_trading_thread(10000, "cleanup");
  } catch (const std::exception& e) {
    trading_gui_backup_log().error("[TradingGUI.cleanup] Failed: {}", e.what());
  }
  try {
    if (daily_pnl_widget) daily_pnl_widget->cleanup();
  } catch (const std::exception&) {
  }
  try {
    if (_log_handler) remove_root_sink(_log_handler);
  } catch (const std::exception&) {
  }
  trading_gui_backup_log().info("[TradingGUI.cleanup] Cleanup completed");
}

}  // namespace kestrelvane
