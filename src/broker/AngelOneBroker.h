// The Angel One adapter (SmartAPI REST v1 and the SmartStream feed). It works
// with the session of the stored token record (the login helper's or its own
// `login` with MPIN and TOTP), checks its expiry before requests, names every
// instrument by the symbol token of the broker's instrument list, and paces
// itself to one request per second. Wire details: broker/angelone/.
//
// Threads: any thread may call it. The session fields and the symbol caches
// each sit behind their own mutex; the instrument list is one immutable table
// per process, swapped in whole under a lock. `ws_connect` blocks its caller
// (the WebSocket manager's connect thread) for the life of the stream; feed
// callbacks run on the socket's own thread and fall silent once the feed is
// closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/reset_key.h"
#include "broker/adapter_support.h"
#include "broker/shared_slot.h"
#include "broker/angelone/angelone_feed.h"
#include "broker/angelone/angelone_wire.h"
#include "broker/angelone/scrip_master.h"

namespace kestrelvane {

class BrokerageSetting;
class HttpClient;
class TradeState;

class AngelOneBroker : public BrokerAdapter {
 public:
  static constexpr int SESSION_DURATION_HOURS = 8;
  static constexpr int MAX_REQUESTS_PER_SECOND = 1;
  static constexpr std::string_view ANGEL_PRODUCT_INTRADAY = "INTRADAY";
  static constexpr std::string_view ANGEL_VARIETY_NORMAL = "NORMAL";

  // Throws std::invalid_argument without a setting ("BrokerageSetting must be
  // provided for AngelOneBroker.") or without client code / API key
  // ("AngelOne client_code and api_key are required.").
  AngelOneBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);
  ~AngelOneBroker() override;

  int max_requests_per_second() const override { return MAX_REQUESTS_PER_SECOND; }
  bool echoes_order_tag() const override { return true; }

  // A new session from the MPIN and a TOTP (generated from the stored secret
  // when not given); saves the token record and keeps the feed token. False on
  // any failure (logged without the reply's secrets).
  bool login(const std::string& password, const std::optional<std::string>& totp = std::nullopt);

  std::optional<Json> get_profile() override;
  double get_balance(double capital_reserve) override;
  std::optional<CandleFrame> get_history(const std::string& symbol, const std::string& interval,
                                         int length) override;
  std::optional<CandleFrame> get_history_for_timeframe(const std::string& symbol, const std::string& interval,
                                                       int days) override;
  std::optional<double> get_option_current_price(const std::string& option_name) override;
  std::optional<BrokerOptionQuote> get_option_quote(const std::string& option_name) override;
  // FULL quotes of up to 50 instruments per request.
  ChainQuotes get_option_chain_quotes(const std::vector<std::string>& symbols) override;

  std::optional<std::string> place_order(const OrderRequest& request) override;
  bool modify_order(const ModifyOrderRequest& request) override;
  bool cancel_order(const std::string& order_id) override;
  bool exit_position(const std::string& symbol, int qty, std::optional<int> side) override;
  bool add_stoploss(const OrderRequest& request) override;
  bool remove_stoploss(const std::string& order_id) override;
  bool sell_at_current(const std::string& symbol, int qty) override;
  std::vector<Json> get_positions() override;
  // Rows in Angel's fields plus the reconciliation fields (order_id,
  // tradingsymbol in the application's form, transaction_type, status, ...).
  std::vector<Json> get_orderbook() override;
  // An empty book or position list comes as `data` null: an empty answer.
  RowsRead read_positions() override;
  RowsRead read_orderbook() override;
  // `availablecash` of the funds reply less the reserve.
  BalanceRead read_balance(double capital_reserve) override;
  OrderStatus get_current_order_status(const std::string& order_id) override;
  std::optional<double> get_fill_price(const std::string& broker_order_id) override;

  bool is_connected() override;
  // Closes the feed, then logs the session out at the broker.
  void cleanup() override;

  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                            ErrorCallback on_error) override;
  // With a sink, ticks are decoded straight from the packets and handed to it.
  WsHandle create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                  CloseCallback on_close, ErrorCallback on_error) override;
  // Blocks until the stream ends (closed by the server, broken, or ws_disconnect).
  void ws_connect(const WsHandle& handle) override;
  void ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_disconnect(const WsHandle& handle) override;
  std::optional<NormalizedTick> normalize_tick(const RawFeedMessage& message) override;

  // "NFO" for "NFO:..." and bare contracts ending CE/PE/FUT, "BSE" for "BSE:...", else "NSE".
  static std::string _exchange_from_symbol(const std::string& symbol);
  // The symbol token of a symbol in any application form; nothing (WARNING
  // "AngelOneBroker: token not found for <symbol>") when the list lacks it.
  std::optional<std::string> _get_scrip_token(const std::string& symbol);

  // The record's times: "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S",
  // "%Y-%m-%dT%H:%M:%S.%f", each optionally with an offset; naive = Indian time.
  static std::optional<DateTime> parse_token_time(const Json& value);

  // The process-wide instrument list: forget it, or install one.
  static void reset_instrument_master(ResetKey);
  static void set_instrument_master(std::shared_ptr<const angelone::ScripMaster> master);

 protected:
  void _on_token_recovered() override;

 private:
  struct Feed;
  // What a symbol resolves to.
  struct Resolved {
    std::string token;
    std::string tradingsymbol;  // Angel's own
    std::string exchange;       // NSE, NFO, BSE, BFO ...
    int feed_type = 1;
  };

  CallVerdict _triage(const std::exception& e, int attempt) const override;
  void _inspect_reply(const Json& reply) const override { _check_token_error(reply); }
  // One request with the current session; the JSON body whatever the status.
  Json _send(const angelone::WireRequest& request) const;
  void _check_token_error(const Json& reply) const;
  std::optional<Resolved> _resolve(const std::string& symbol);
  static std::shared_ptr<const angelone::ScripMaster> _instruments();
  std::string _jwt() const;
  // The feed token, renewing the session with the stored refresh token when
  // none is held (a session started by the login helper).
  std::optional<std::string> _ensure_feed_token();
  // Holds the session in memory and stores it: at once on the caller's
  // thread, or on the adapter's own session writer (a renewal made on a feed
  // or reconnect thread, which may outlive its owner's wait for it).
  void _adopt_session(const angelone::SessionTokens& tokens, const std::optional<DateTime>& issued,
                      const std::optional<DateTime>& expires, bool store_in_background = false);
  // The session held now, written as one transaction: the token record and
  // the feed token together or not at all.
  void _store_session();
  void _join_session_writer();
  std::optional<std::string> _place(const OrderRequest& request, int order_type, int side, const std::string& label);
  std::optional<CandleFrame> _candles(const std::string& symbol, const std::string& interval, int days,
                                      const std::string& context);
  // One list read with the retrying wrapper (lines under `context`).
  RowsRead _read_rows(const angelone::WireRequest& request, const std::string& context, std::string_view what);
  // The book's raw rows; none when it did not answer.
  std::vector<Json> _orderbook_rows(const std::string& context);
  std::vector<angelone::TokenGroup> _token_groups(const std::vector<std::string>& symbols,
                                                  std::vector<std::string>* subscribed_symbols);

  std::string client_code_;
  std::string api_key_;
  std::string totp_secret_;
  std::shared_ptr<HttpClient> http_;

  // Also held while _token_times is replaced, so a session's tokens and times change together.
  mutable std::mutex session_mutex_;
  std::string jwt_token_;
  std::optional<std::string> _refresh_token;
  std::optional<std::string> _feed_token;

  mutable std::mutex cache_mutex_;
  std::unordered_map<std::string, Resolved> _scrip_cache;
  std::unordered_map<std::string, std::string> _token_to_symbol_cache;

  SharedSlot<Feed> feed_;
  std::atomic<bool> _ws_closed{false};

  std::mutex store_mutex_;   // one session write at a time, always of the newest session
  std::mutex writer_mutex_;  // guards session_writer_
  std::thread session_writer_;
};

void register_angelone_broker();

}  // namespace kestrelvane
