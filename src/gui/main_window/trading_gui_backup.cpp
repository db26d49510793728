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

#include "Utils/time_utils.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/secret_box.h"
#include "gui/log_handler.h"
#include "gui/main_window/trading_gui_guard.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/thread_keeper.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/trading_mode_setting.h"
#include "trading_thread.h"

namespace kestrelvane {

namespace {

const Logger& logger() { return trading_gui_logger(); }

// The backup's secret members and the storage key each is protected under.
const std::vector<std::pair<std::string, std::string>>& secret_members() {
  static const std::vector<std::pair<std::string, std::string>> members = {
      {"secret_key", "brokerage:secret_key"},
      {"redirect_uri", "brokerage:redirect_uri"},
      {"telegram_bot_token", "telegram_bot_token"},
  };
  return members;
}

const char* const BROKERAGE_FIELDS[] = {"client_id",          "secret_key",         "redirect_uri",
                                        "broker_type",        "telegram_bot_token", "telegram_chat_id"};

bool same_kind(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

// Writes `text` to a new file only this user can read, never through a link.
void write_private_file(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      ::close(fd);
      std::filesystem::remove(file);
      throw std::runtime_error("cannot write " + file.string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + file.string());
}

// The backups folder: made 0700; an existing one must be a real folder.
void ensure_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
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
  Json doc = Json::object();
  doc["brokerage"] = brokerage_setting ? brokerage_setting->to_dict() : Json::object();
  doc["daily"] = daily_setting ? daily_setting->to_dict() : Json::object();
  doc["pnl"] = profit_loss_setting ? profit_loss_setting->to_dict() : Json::object();
  doc["mode"] = trading_mode_setting ? trading_mode_setting->to_dict() : Json::object();
  Json& broker = doc["brokerage"];
  for (const auto& [member, key] : secret_members()) {
    if (broker.contains(member) && broker[member].is_string())
      broker[member] = secret_box::protect(key, broker[member].get<std::string>());
  }
  return doc;
}

void TradingGUI::_backup_config() {
  if (_closing) return;
  try {
    const std::filesystem::path folder(options_.backup_folder);
    ensure_private_folder(folder);
    const std::filesystem::path file =
        folder / ("config_backup_" + ist_now().strftime("%Y%m%d_%H%M%S") + ".json");
    write_private_file(file, backup_document().dump(2, ' ', true));
    logger().info("[TradingGUI._backup_config] Configuration backed up to {}", file.string());
    information(this, QStringLiteral("Backup Complete"),
                QStringLiteral("Configuration backed up to:\n") + to_qstring(file.string()));
  } catch (const std::exception& e) {
    logger().error("[TradingGUI._backup_config] Failed: {}", e.what());
    critical(this, QStringLiteral("Backup Failed"), to_qstring(e.what()));
  }
}

// ---------------------------------------------------------------- restore

namespace {

// Each settings group a backup may hold, with the values its model has now.
using RestoreGroups = std::vector<std::pair<std::string, Json>>;

RestoreGroups restore_groups(const TradingGUI& w) {
  return {
      {"brokerage", w.brokerage_setting ? w.brokerage_setting->to_dict() : Json::object()},
      {"daily", w.daily_setting ? w.daily_setting->to_dict() : Json::object()},
      {"pnl", w.profit_loss_setting ? w.profit_loss_setting->to_dict() : Json::object()},
      {"mode", w.trading_mode_setting ? w.trading_mode_setting->to_dict() : Json::object()},
  };
}

// Any thread: touches no model, only the values taken from them.
Json check_restore(const std::string& text, const RestoreGroups& groups) {
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("The file is not valid JSON.");
  if (!doc.is_object()) throw std::runtime_error("The file is not a configuration backup.");
  bool any = false;
  for (const auto& [key, _] : doc.items()) {
    bool known = false;
    for (const auto& g : groups) known = known || g.first == key;
    if (!known) throw std::runtime_error("The file is not a configuration backup (unknown member \"" + key + "\").");
  }
  Json out = Json::object();
  for (const auto& [name, current] : groups) {
    if (!doc.contains(name)) continue;
    any = true;
    const Json& member = doc[name];
    if (!member.is_object()) throw std::runtime_error("The member \"" + name + "\" is not an object.");
    for (const auto& [key, value] : member.items()) {
      if (!current.contains(key)) throw std::runtime_error("Unknown setting \"" + name + "." + key + "\".");
      if (!same_kind(value, current[key]))
        throw std::runtime_error("The setting \"" + name + "." + key + "\" has the wrong type.");
    }
    out[name] = member;
  }
  if (!any) throw std::runtime_error("The file is not a configuration backup.");
  if (out.contains("brokerage")) {
    Json& broker = out["brokerage"];
    for (const char* field : BROKERAGE_FIELDS) {
      if (!broker.contains(field))
        throw std::runtime_error(std::string("The brokerage settings lack the field \"") + field + "\".");
    }
    for (const auto& [member, key] : secret_members()) {
      const std::string stored = broker[member].get<std::string>();
      if (!secret_box::is_protected(stored)) continue;  // written before secrets were protected
      const auto plain = secret_box::unprotect(key, stored);
      if (!plain)
        throw std::runtime_error("The backup's secrets were protected by another installation and cannot be opened.");
      broker[member] = *plain;
    }
    broker.erase("has_token");
    broker.erase("token_expiry");
  }
  if (out.contains("mode") && out["mode"].value("mode", std::string()) == "Live") {
    out["mode"]["mode"] = "Paper";
    out["mode"]["allow_live_trading"] = false;
  }
  return out;
}

}  // namespace

Json TradingGUI::checked_restore(const std::string& text) const { return check_restore(text, restore_groups(*this)); }

void TradingGUI::apply_restore(const Json& groups) {
  // The previous database stays next to it, copied whole before anything changes.
  const std::filesystem::path db_path(get_db()->path());
  const std::filesystem::path kept =
      db_path.parent_path() / (db_path.filename().string() + ".before-restore-" + ist_now().strftime("%Y%m%d_%H%M%S"));
  const std::filesystem::path temporary = kept.string() + ".partial";
  std::filesystem::remove(temporary);
  if (!get_db()->backup(temporary)) throw std::runtime_error("could not keep a copy of the current database");
  std::filesystem::rename(temporary, kept);
  ::chmod(kept.c_str(), 0600);
  logger().info("[TradingGUI._restore_config] Previous database kept as {}", kept.string());

  const auto merged = [](const Json& current, const Json& member) {
    Json out = current;
    for (const auto& [k, v] : member.items()) out[k] = v;
    return out;
  };
  try {
    int written = 0;
    get_db()->connection([&](Connection&) {
      const auto write = [&](const char* name, auto& model) {
        if (!groups.contains(name) || !model) return;
        if (++written == 3 && options_.fault_at == "restore_third") throw std::runtime_error("injected write failure");
        model->from_dict(merged(model->to_dict(), groups[name]));
        if (!model->save()) throw std::runtime_error(std::string("could not store the ") + name + " settings");
      };
      write("brokerage", brokerage_setting);
      write("daily", daily_setting);
      write("pnl", profit_loss_setting);
      write("mode", trading_mode_setting);
    });
  } catch (...) {
    // Nothing was stored: the models read storage again.
    for (const auto& reload : std::vector<std::function<void()>>{
             [&] { if (brokerage_setting) brokerage_setting->load(); },
             [&] { if (daily_setting) daily_setting->load(); },
             [&] { if (profit_loss_setting) profit_loss_setting->load(); },
             [&] { if (trading_mode_setting) trading_mode_setting->load(); }}) {
      try {
        reload();
      } catch (const std::exception& e) {
        logger().warning("[TradingGUI._restore_config] Reload failed: {}", e.what());
      }
    }
    throw;
  }
}

void TradingGUI::_restore_config() {
  if (_closing) return;
  try {
    const QString chosen = open_file_choice_at(this, QStringLiteral("Select Backup File"),
                                               QStringLiteral("JSON Files (*.json)"),
                                               to_qstring(options_.backup_folder));
    if (chosen.isEmpty()) return;
    // Read and checked on a worker, against the values the models hold now: a
    // big file must not hold the window. Only the store's writes come back here.
    const std::string path = chosen.toStdString();
    start_worker("RestoreRead", [this, path, groups = restore_groups(*this)] {
      std::optional<Json> checked;
      std::string failure;
      try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        checked = check_restore(text, groups);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      QMetaObject::invokeMethod(
          this,
          [this, path, checked = std::move(checked), failure] {
            if (_closing) return;
            try {
              if (!checked) throw std::runtime_error(failure);
              apply_restore(*checked);
              logger().info("[TradingGUI._restore_config] Configuration restored from {}", path);
              _reload_broker();
              information(this, QStringLiteral("Restore Complete"),
                          QStringLiteral("Configuration restored successfully."));
            } catch (const std::exception& e) {
              logger().error("[TradingGUI._restore_config] Failed: {}", e.what());
              critical(this, QStringLiteral("Restore Failed"), to_qstring(e.what()));
            }
          },
          Qt::QueuedConnection);
    });
  } catch (const std::exception& e) {
    logger().error("[TradingGUI._restore_config] Failed: {}", e.what());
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
  if (!current.empty()) argv.push_back(current);
  return argv;
}

void TradingGUI::_restart_application() {
  if (_closing) return;
  guarded("_restart_application", [&] {
    if (!question(this, QStringLiteral("Restart"), QStringLiteral("Are you sure you want to restart the application?")))
      return;
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const std::vector<std::string> argv = restart_argv();
    close();
    QTimer::singleShot(1000, qApp, [argv] {
      thread_keeper().wait_all(60000);
      // Only the standard streams reach the new run.
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv("/proc/self/exe", args.data());
      logger().critical("[TradingGUI._restart_application] Failed: {}", std::strerror(errno));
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
      if (!quiet) logger().warning("[TradingGUI.closeEvent] Timer stop error: {}", e.what());
    }
  }
}

bool TradingGUI::stop_trading_thread(int wait_ms, const char* where) {
  TradingThread* thread = trading_thread.data();
  if (!thread || !thread->isRunning()) return true;
  thread->disconnect(this);
  thread->request_stop();
  if (thread->wait_for_finished(wait_ms)) return true;
  logger().warning("[TradingGUI.{}] Trading thread did not stop gracefully, leaving it to finish its exit", where);
  thread_keeper().adopt(thread);  // it holds the engine until its own exit ends
  trading_thread = nullptr;
  return false;
}

void TradingGUI::closeEvent(QCloseEvent* event) {
  if (_closing) {
    event->accept();
    return;
  }
  try {
    _closing = true;
    _closing_flag_ = true;
    logger().info("[TradingGUI.closeEvent] Application closing, starting cleanup...");
    _reset_mode_to_paper();
    stop_timers(false);
    _close_all_popups();
    bool thread_ended = true;
    try {
      thread_ended = stop_trading_thread(5000, "closeEvent");
    } catch (const std::exception& e) {
      logger().error("[TradingGUI.closeEvent] Thread cleanup error: {}", e.what());
      thread_ended = false;
    }
    try {
      if (trading_app && thread_ended) {
        trading_app->set_price_callback(nullptr);
        trading_app->cleanup();
      }
    } catch (const std::exception& e) {
      logger().error("[TradingGUI.closeEvent] Trading app cleanup error: {}", e.what());
    }
    try {
      if (daily_pnl_widget) daily_pnl_widget->cleanup();
    } catch (const std::exception& e) {
      logger().error("[TradingGUI.closeEvent] DailyPnLWidget cleanup error: {}", e.what());
    }
    try {
      if (thread_ended) state_manager().reset_for_backtest();
    } catch (const std::exception& e) {
      logger().error("[TradingGUI.closeEvent] State manager reset error: {}", e.what());
    }
    try {
      if (_log_handler) remove_root_sink(_log_handler);
    } catch (const std::exception& e) {
      logger().warning("[TradingGUI.closeEvent] Log handler removal failed: {}", e.what());
    }
    logger().info("[TradingGUI.closeEvent] Cleanup completed, closing application");
  } catch (const std::exception& e) {
    logger().error("[TradingGUI.closeEvent] Failed: {}", e.what());
  }
  event->accept();
}

void TradingGUI::cleanup() {
  if (_closing) return;
  _closing = true;
  _closing_flag_ = true;
  stop_timers(true);
  _close_all_popups();
  try {
    stop_trading_thread(10000, "cleanup");
  } catch (const std::exception& e) {
    logger().error("[TradingGUI.cleanup] Failed: {}", e.what());
  }
  try {
    if (daily_pnl_widget) daily_pnl_widget->cleanup();
  } catch (const std::exception&) {
  }
  try {
    if (_log_handler) remove_root_sink(_log_handler);
  } catch (const std::exception&) {
  }
  logger().info("[TradingGUI.cleanup] Cleanup completed");
}

}  // namespace kestrelvane
