// The Alice Blue adapter (ANT API V2). It restores the session id of the
// stored token record (expiry: its issue time plus 24 hours), or logs in by
// itself after a token renewal; instruments come from the broker's contract
// master; the market-data feed is the broker's NorenWS JSON socket. There is no
// candle history. The wire details live in broker/aliceblue/aliceblue_wire.h,
// the login in broker/aliceblue/aliceblue_login.h.
//
// Credentials: `client_id` the app id (kept, not sent by V2), `secret_key` the
// API key, `redirect_uri` "username|password|YOB" (the user id is the first
// part; V2 sends neither password nor year of birth).
//
// Threads: any thread may call it. The client (session and HTTP) is replaced
// whole by a login or cleanup; calls under way finish on the old one. Feed
// callbacks run on the socket's own thread and fall silent once the feed is
// closed; they hold the feed, never the adapter.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/reset_key.h"
#include "broker/adapter_support.h"
#include "broker/request_window.h"
#include "broker/shared_slot.h"
#include "broker/aliceblue/aliceblue_wire.h"

namespace kestrelvane {

class BrokerageSetting;
class TradeState;

class AliceBlueBroker : public BrokerAdapter {
 public:
  static constexpr int SESSION_DURATION_HOURS = 24;
  static constexpr int MAX_REQUESTS_PER_SECOND = 3;

  // Throws std::invalid_argument without a setting, or without app id, API key
  // or user id (logged at CRITICAL first).
  AliceBlueBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);
  ~AliceBlueBroker() override;

  int max_requests_per_second() const override { return MAX_REQUESTS_PER_SECOND; }
  bool echoes_order_tag() const override { return true; }

  // V2 login with the stored user id and API key; saves the session in the
  // token record (issued now, expiring in 24 hours). False on any failure.
  bool login();

  std::optional<Json> get_profile() override;
  double get_balance(double capital_reserve) override;
  std::optional<CandleFrame> get_history(const std::string& symbol, const std::string& interval,
                                         int length) override;
  std::optional<CandleFrame> get_history_for_timeframe(const std::string& symbol, const std::string& interval,
                                                       int days) override;
  std::optional<double> get_option_current_price(const std::string& option_name) override;
  std::optional<BrokerOptionQuote> get_option_quote(const std::string& option_name) override;
  ChainQuotes get_option_chain_quotes(const std::vector<std::string>& symbols) override;

  std::optional<std::string> place_order(const OrderRequest& request) override;
  bool modify_order(const ModifyOrderRequest& request) override;
  // Finds the order's instrument itself (orders placed here, else the order
  // book), so a bare order id is enough.
  bool cancel_order(const std::string& order_id) override;
  bool exit_position(const std::string& symbol, int qty, std::optional<int> side) override;
  bool add_stoploss(const OrderRequest& request) override;
  bool remove_stoploss(const std::string& order_id) override;
  bool sell_at_current(const std::string& symbol, int qty) override;
  std::vector<Json> get_positions() override;
  // Rows in the broker's names plus the reconciliation keys.
  std::vector<Json> get_orderbook() override;
  // The broker's "No Data" refusal is an empty answer; any other refusal none.
  RowsRead read_positions() override;
  RowsRead read_orderbook() override;
  // The first funds row's `net` less the reserve.
  BalanceRead read_balance(double capital_reserve) override;
  OrderStatus get_current_order_status(const std::string& order_id) override;
  std::optional<double> get_fill_price(const std::string& broker_order_id) override;

  bool is_connected() override;
  void cleanup() override;

  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                            ErrorCallback on_error) override;
  // Touchline frames go to `on_typed_tick` read straight from their text (the
  // book of last values is shared with the map road); a frame whose tick
  // would normalise to nothing goes to on_tick as an empty message. Other
  // frames take the map road.
  WsHandle create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                  CloseCallback on_close, ErrorCallback on_error) override;
  void ws_connect(const WsHandle& handle) override;
  void ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_disconnect(const WsHandle& handle) override;
  std::optional<NormalizedTick> normalize_tick(const RawFeedMessage& message) override;

  std::optional<std::string> build_option_symbol(const std::string& underlying, double spot_price,
                                                 const std::string& option_type, int weeks_offset,
                                                 int lookback_strikes) override;
  std::vector<std::string> build_option_chain(const std::string& underlying, double spot_price,
                                              const std::string& option_type, int weeks_offset, int itm,
                                              int otm) override;

  // The record's `issued_at` in the stored forms (naive: Indian time); empty
  // when missing or unreadable.
  static std::optional<DateTime> parse_issued_at(const Json& value);
  // The exchange of a symbol: "NFO:"/"BFO:"/"BSE:" prefixes, else NFO for
  // options and futures (BFO for SENSEX and BANKEX ones), else NSE.
  static std::string _exchange_from_symbol(const std::string& symbol);
  // Forgets the contract masters kept by this process.
  static void forget_contract_masters(ResetKey);

  const std::string& username() const { return username_; }

 protected:
  void _on_token_recovered() override;
  std::optional<std::string> _params_to_symbol(const OptionParams* params) override;

 private:
  struct Client;
  struct Feed;

  CallVerdict _triage(const std::exception& e, int attempt) const override;
  // A session refusal inside a reply is an expired token.
  void _inspect_reply(const Json& reply) const override;
  // One request on `client`: the reply as JSON (a 401 becomes a session
  // refusal); throws the failures of broker_call.h. A request outside the
  // order routes first waits for its place in the 15-minute budget.
  Json _send(const Client& client, const HttpRequest& request);
  void _install_session(const std::string& session_id, const std::optional<DateTime>& issued_at);
  bool _restore_session();
  // The client's lookup of (exchange, trading symbol), then with "-EQ".
  std::optional<aliceblue::Instrument> _get_instrument(const Client& client, const std::string& symbol) const;
  std::optional<aliceblue::Instrument> _resolve_alice_instrument(const Client& client, const std::string& symbol);
  // What is known of an order: placed here, else its order-book row;
  // `book_read` tells whether the book answered.
  struct OrderInfo {
    aliceblue::Instrument instrument;
    int qty = 0;
    std::string transtype;  // BUY, SELL
  };
  std::optional<OrderInfo> _order_info(const std::string& order_id, bool* book_read);
  // One list read (order book, positions) with the retrying wrapper.
  RowsRead _read_rows(const Client& client, const HttpRequest& request, const std::string& context,
                      std::string_view what);
  std::optional<std::string> _place(const Client& client, aliceblue::OrderFields order, const std::string& symbol);
  std::optional<std::string> _place_request(const OrderRequest& request, const std::string& label);
  std::shared_ptr<Feed> _feed_of(const WsHandle& handle) const;

  std::string app_id_;
  std::string api_secret_;
  std::string username_;
  std::optional<std::string> password_;
  std::optional<std::string> yob_;

  SharedSlot<const Client> client_;
  // The broker's request budget outside orders (across sessions: it is the account's).
  RequestWindow budget_{aliceblue::REQUESTS_PER_WINDOW, aliceblue::REQUEST_WINDOW_SECONDS};

  // Feed instruments per application symbol; a symbol that found none stays none.
  std::mutex inst_cache_mutex_;
  std::map<std::string, std::optional<aliceblue::Instrument>> _alice_inst_cache;

  // Orders placed by this adapter (for cancel and modify by id).
  std::mutex orders_mutex_;
  std::map<std::string, OrderInfo> placed_;
  std::map<std::string, std::string> ordered_symbols_;  // "EXCH|token" -> the symbol the engine ordered

  mutable std::mutex feed_mutex_;
  std::shared_ptr<Feed> feed_;
  std::thread::id ws_thread_;
  std::atomic<bool> _ws_closed{false};
};

void register_aliceblue_broker();

}  // namespace kestrelvane
