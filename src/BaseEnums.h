// Shared vocabulary of the system: the text values that the trade state, the
// engine, the backtester and the dialogs exchange, the numeric order codes and
// small validators. Code uses the constants (CALL, LIVE, ENTER_CALL), never the
// enumeration types; all are compile-time constants, values compared exactly.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelvane {

// A text enumeration: its values in declaration order and an exact membership test.
template <std::size_t N>
struct TextEnum {
  // N must match the list given: one value too many does not compile, while one too few leaves a
  // default view at the end that is_valid() would then accept.
  std::array<std::string_view, N> values;
  // Compares text, not pointers, and minds case: "Live" passes for BotMode, "live" does not.
  constexpr bool is_valid(std::string_view v) const {
    return std::find(values.begin(), values.end(), v) != values.end();
  }
};

inline constexpr std::string_view LIVE = "Live";
inline constexpr std::string_view PAPER = "Paper";
inline constexpr std::string_view BACKTEST = "Backtest";
// Built from the constants above it, so a changed text reaches the check as well. A new mode needs
// its constant, a place in this list and a larger N.
inline constexpr TextEnum<3> BotMode{{LIVE, PAPER, BACKTEST}};
// A copy of the array made at compile time from the enumeration, so list and check cannot drift
// apart.
inline constexpr auto VALID_BOT_MODES = BotMode.values;

inline constexpr std::string_view BACKTEST_PENDING = "Pending";
inline constexpr std::string_view BACKTEST_RUNNING = "Running";
// The same word as order code 5 in get_order_status_description(), but a separate vocabulary: this
// one is text, that one is numeric.
inline constexpr std::string_view BACKTEST_COMPLETED = "Completed";
inline constexpr std::string_view BACKTEST_FAILED = "Failed";
inline constexpr TextEnum<4> BacktestStatus{{BACKTEST_PENDING, BACKTEST_RUNNING, BACKTEST_COMPLETED, BACKTEST_FAILED}};
inline constexpr auto VALID_BACKTEST_STATUSES = BacktestStatus.values;

inline constexpr std::string_view TRADE_TYPE_SCALPING = "Scalping";
inline constexpr std::string_view TRADE_TYPE_NORMAL = "Normal";
inline constexpr std::string_view TRADE_TYPE_EXPIRY = "Expiry";
inline constexpr TextEnum<3> TradeType{{TRADE_TYPE_SCALPING, TRADE_TYPE_NORMAL, TRADE_TYPE_EXPIRY}};
inline constexpr auto VALID_TRADE_TYPES = TradeType.values;

inline constexpr std::string_view BULLISH = "Bullish";
inline constexpr std::string_view BEARISH = "Bearish";
inline constexpr std::string_view ENTER_CALL = "Enter Call";
inline constexpr std::string_view EXIT_CALL = "Exit Call";
inline constexpr std::string_view ENTER_PUT = "Enter Put";
inline constexpr std::string_view EXIT_PUT = "Exit Put";
inline constexpr std::string_view CANCEL_PUT = "Cancel Put";
inline constexpr std::string_view CANCEL_CALL = "Cancel Call";
inline constexpr std::string_view CANCEL_TRADE = "Cancel Trade";
inline constexpr std::string_view PREVIOUS_TRADE = "Previous Trade";
// Upper case, unlike the other trend values.
inline constexpr std::string_view RESET_PREVIOUS_TRADE = "RESET";
// The one list behind is_valid_trend(). It mixes directions, entries, exits, cancels and the
// reset, so passing the check does not mean that a value opens or closes a trade.
inline constexpr TextEnum<11> Signal{{BULLISH, BEARISH, ENTER_CALL, EXIT_CALL, ENTER_PUT, EXIT_PUT, CANCEL_PUT,
                                      CANCEL_CALL, CANCEL_TRADE, PREVIOUS_TRADE, RESET_PREVIOUS_TRADE}};
inline constexpr auto ALL_TRENDS = Signal.values;

// Mixed case matters: the window passes "Call" and "Put" to the order executor exactly in this
// form.
inline constexpr std::string_view CALL = "Call";
inline constexpr std::string_view PUT = "Put";
inline constexpr TextEnum<2> OptionType{{CALL, PUT}};
inline constexpr auto VALID_OPTION_TYPES = OptionType.values;

// Upper case, unlike the option types and trade actions, so "Trailing" is not a valid stop type.
inline constexpr std::string_view TRAILING = "TRAILING";
inline constexpr std::string_view STOP = "STOP";
inline constexpr TextEnum<2> StopType{{TRAILING, STOP}};
inline constexpr auto VALID_STOP_TYPES = StopType.values;

inline constexpr std::string_view ENTER_LONG = "Enter Long";
inline constexpr std::string_view EXIT_LONG = "Exit Long";
inline constexpr std::string_view ENTER_SHORT = "Enter Short";
inline constexpr std::string_view EXIT_SHORT = "Exit Short";
inline constexpr TextEnum<4> TradeAction{{ENTER_LONG, EXIT_LONG, ENTER_SHORT, EXIT_SHORT}};
inline constexpr auto VALID_TRADE_ACTIONS = TradeAction.values;

// The four entries and exits, a subset of Signal. "Bullish" passes is_valid_trend() but is not
// found here.
inline constexpr std::array<std::string_view, 4> TRENDS{ENTER_CALL, EXIT_CALL, ENTER_PUT, EXIT_PUT};
// These two stand outside Signal, so is_valid_trend() refuses them.
inline constexpr std::string_view TRENDING = "Trending";
inline constexpr std::string_view SIDEWAYS = "Sideways";

// "Open/Close" and "High/Low" are values of their own and are matched whole; the check does not
// split them at the slash.
inline constexpr std::array<std::string_view, 6> PRICE_TYPES{"Open", "High", "Low", "Close", "Open/Close", "High/Low"};
inline constexpr auto VALID_PRICE_TYPES = PRICE_TYPES;
// The comparison signs as written text. A single "=" is not among them, nor is a sign with spaces
// around it.
inline constexpr std::array<std::string_view, 6> OPERATORS{">", "<", ">=", "<=", "==", "!="};
inline constexpr auto VALID_OPERATORS = OPERATORS;

inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::array<std::string_view, 2> VALID_RESPONSE_STATUSES{OK, ERROR};

// The two sides are each other's negation, so -SIDE_BUY is SIDE_SELL. Zero is no side and fails
// is_valid_order_side().
inline constexpr int SIDE_BUY = 1;
inline constexpr int SIDE_SELL = -1;
inline constexpr std::array<int, 2> VALID_ORDER_SIDES{SIDE_BUY, SIDE_SELL};

// The codes run from 1 to 4 without a gap. Zero is left out, so a code that was never set fails
// is_valid_order_type().
inline constexpr int LIMIT_ORDER_TYPE = 1;
inline constexpr int MARKET_ORDER_TYPE = 2;
inline constexpr int STOPLOSS_MARKET_ORDER_TYPE = 3;
inline constexpr int STOPLOSS_LIMIT_ORDER_TYPE = 4;
// Lists the named constants rather than a range, so a new type has to be added here before the
// check accepts it.
inline constexpr std::array<int, 4> VALID_ORDER_TYPES{LIMIT_ORDER_TYPE, MARKET_ORDER_TYPE,
                                                     STOPLOSS_MARKET_ORDER_TYPE, STOPLOSS_LIMIT_ORDER_TYPE};

inline constexpr std::string_view PRODUCT_TYPE_CNC = "CNC";
inline constexpr std::string_view PRODUCT_TYPE_INTRADAY = "INTRADAY";
inline constexpr std::string_view PRODUCT_TYPE_MARGIN = "MARGIN";
inline constexpr std::array<std::string_view, 3> VALID_PRODUCT_TYPES{PRODUCT_TYPE_CNC, PRODUCT_TYPE_INTRADAY,
                                                                     PRODUCT_TYPE_MARGIN};

// The HTTP success code, the same 200 that get_http_status_description() calls "OK"; the text
// constant OK above is a different value.
inline constexpr int CODE_OK = 200;

// Text statuses in upper case. They are not the words of get_order_status_description(), which
// writes "Open" and "Rejected" for its numeric codes.
inline constexpr std::string_view ORDER_OPEN = "OPEN";
inline constexpr std::string_view ORDER_CLOSED = "CLOSED";
inline constexpr std::string_view ORDER_REJECTED = "REJECTED";
inline constexpr std::array<std::string_view, 3> VALID_ORDER_STATUSES{ORDER_OPEN, ORDER_CLOSED, ORDER_REJECTED};

// The broker-interface status code of a filled order.
inline constexpr int ORDER_STATUS_CONFIRMED = 2;

// One-character texts, not numbers: they are compared as strings like the rest of the vocabulary.
inline constexpr std::string_view POSITIVE = "+";
inline constexpr std::string_view NEGATIVE = "-";
inline constexpr std::array<std::string_view, 2> VALID_PRICE_DIRECTIONS{POSITIVE, NEGATIVE};

bool is_valid_bot_mode(std::string_view v);
bool is_valid_option_type(std::string_view v);
bool is_valid_trade_action(std::string_view v);
bool is_valid_backtest_status(std::string_view v);
bool is_valid_trade_type(std::string_view v);
bool is_valid_trend(std::string_view v);
bool is_valid_operator(std::string_view v);
bool is_valid_price_type(std::string_view v);
bool is_valid_order_side(long long v);
bool is_valid_order_type(long long v);
bool is_valid_product_type(std::string_view v);

// 0 "Pending" ... 5 "Completed"; any other code "Unknown (<code>)".
std::string get_order_status_description(long long code);
// 200 "OK" ... 504 "Gateway Timeout"; any other code "Unknown (<code>)".
std::string get_http_status_description(long long code);

// The folders `Data` and `config` under TRADING_APPDATA (the working folder when
// it is unset or empty). Only the paths: the start-up hook makes the folders.
const std::filesystem::path& LOG_PATH();
// The environment is read at the first call of either function, so a later change of
// TRADING_APPDATA has no effect. The reference stays valid until the program's static objects are
// destroyed.
const std::filesystem::path& CONFIG_PATH();

}  // namespace kestrelvane
