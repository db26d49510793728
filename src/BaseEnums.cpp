/*
 * Answers the membership questions of the shared vocabulary, turns order and HTTP codes into text,
 * and holds the two folder paths. The checks search the constant lists of the header, through a
 * TextEnum or through contains(). Both paths come from one static object, filled at the first call
 * from the environment or the working folder, and stay fixed from then on.
 */
#include "BaseEnums.h"

#include <cstdlib>
#include <algorithm>
#include <system_error>


namespace kestrelvane {

namespace {

template <typename Container, typename V>
bool contains(const Container& c, const V& v) {
  return std::find(c.begin(), c.end(), v) != c.end();
}

// An empty variable counts as unset: a path built from it would put the folders in the working
// folder by accident rather than by this rule.
std::filesystem::path appdata_or_cwd() {
  const char* env = std::getenv("TRADING_APPDATA");
  if (env && *env) return env;
  // The error_code overload gives an empty path on failure instead of throwing, which leaves the
  // relative folders Data and config.
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

struct DataFolders {
  std::filesystem::path data;
  std::filesystem::path config;
  DataFolders() : data(appdata_or_cwd() / "Data"), config(appdata_or_cwd() / "config") {}
};

const DataFolders& data_folders() {
  static const DataFolders folders;
  return folders;
}

}  // namespace

bool is_valid_bot_mode(std::string_view v) { return BotMode.is_valid(v); }
bool is_valid_option_type(std::string_view v) { return OptionType.is_valid(v); }
bool is_valid_trade_action(std::string_view v) { return TradeAction.is_valid(v); }
bool is_valid_backtest_status(std::string_view v) { return BacktestStatus.is_valid(v); }
bool is_valid_trade_type(std::string_view v) { return TradeType.is_valid(v); }
bool is_valid_trend(std::string_view v) { return Signal.is_valid(v); }
bool is_valid_operator(std::string_view v) { return contains(VALID_OPERATORS, v); }
bool is_valid_price_type(std::string_view v) { return contains(VALID_PRICE_TYPES, v); }
// The code is compared at its full width, so 4294967297 is refused rather than cut down to 1 and
// taken for a buy.
bool is_valid_order_side(long long v) { return contains(VALID_ORDER_SIDES, v); }
bool is_valid_order_type(long long v) { return contains(VALID_ORDER_TYPES, v); }
bool is_valid_product_type(std::string_view v) { return contains(VALID_PRODUCT_TYPES, v); }

std::string get_order_status_description(long long code) {
  switch (code) {
    case 0: return "Pending";
    case 1: return "Open";
    case 2: return "Confirmed";
    case 3: return "Rejected";
    case 4: return "Cancelled";
    case 5: return "Completed";
    default: return "Unknown (" + std::to_string(code) + ")";
  }
}

std::string get_http_status_description(long long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown (" + std::to_string(code) + ")";
  }
}

const std::filesystem::path& LOG_PATH() { return data_folders().data; }
const std::filesystem::path& CONFIG_PATH() { return data_folders().config; }

}  // namespace kestrelvane
