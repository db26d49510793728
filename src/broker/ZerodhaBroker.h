// The Zerodha adapter (Kite Connect v3). It works with the access token of the
// stored token record: REST calls go through its retrying wrapper, which
// triages failures by Kite's error class and reports a refused session to the
// token-expiry handler before throwing TokenExpiredError. Instruments are
// resolved through Kite's instrument list, downloaded once per adapter on first
// need (and again after a failed download). The live feed is Kite's binary
// ticker. Wire details: broker/zerodha/kite_wire.h and kite_ticks.h.
//
// Threads: any thread may call any operation. The session (API key and access
// token) is replaced whole under its own lock; the instrument list is loaded by
// one caller at a time, the symbol cache and the feed's token map have their
// own locks. Feed callbacks run on the socket's own thread and fall silent once
// the feed is closed; ticks reach on_tick there, one per packet, in frame order.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Utils/date_time.h"
#include "broker/adapter_support.h"
#include "broker/shared_slot.h"
#include "broker/zerodha/kite_wire.h"

namespace kestrelvane {

class BrokerageSetting;
class HttpClient;
class TradeState;

class ZerodhaBroker : public BrokerAdapter {
 public:
  static constexpr int MAX_REQUESTS_PER_SECOND = 3;
  static constexpr int SUBSCRIBE_BATCH = 500;  // tokens per subscribe message

  // Throws std::invalid_argument without a settings object.
  ZerodhaBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);
  ~ZerodhaBroker() override;

  int max_requests_per_second() const override { return MAX_REQUESTS_PER_SECOND; }
  bool echoes_order_tag() const override { return true; }

  std::optional<Json> get_profile() override;
  double get_balance(double capital_reserve) override;
  BrokerRead<double> read_balance(double capital_reserve) override;
  std::optional<CandleFrame> get_history(const std::string& symbol, const std::string& interval,
                                         int length) override;
  std::optional<CandleFrame> get_history_for_timeframe(const std::string& symbol, const std::string& interval,
                                                       int days) override;
  std::optional<double> get_option_current_price(const std::string& option_name) override;
  std::optional<BrokerOptionQuote> get_option_quote(const std::string& option_name) override;
  ChainQuotes get_option_chain_quotes(const std::vector<std::string>& symbols) override;

  std::optional<std::string> place_order(const OrderRequest& request) override;
  // Both succeed only when Kite's reply names the order asked for.
  bool modify_order(const ModifyOrderRequest& request) override;
  bool cancel_order(const std::string& order_id) override;
  bool exit_position(const std::string& symbol, int qty, std::optional<int> side) override;
  bool add_stoploss(const OrderRequest& request) override;
  bool remove_stoploss(const std::string& order_id) override;
  bool sell_at_current(const std::string& symbol, int qty) override;
  // read_* with a failed read given as an empty list (get_balance: 0.0).
  std::vector<Json> get_positions() override;
  // Kite's order rows with the reconciliation fields added.
  std::vector<Json> get_orderbook() override;
  // The `net` rows of the positions reply; no answer without that list.
  BrokerRead<std::vector<Json>> read_positions() override;
  BrokerRead<std::vector<Json>> read_orderbook() override;
  OrderStatus get_current_order_status(const std::string& order_id) override;
  std::optional<double> get_fill_price(const std::string& broker_order_id) override;

  bool is_connected() override;
  void cleanup() override;

  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                            ErrorCallback on_error) override;
  // With a sink, ticks are decoded straight from the packets and handed to it.
  WsHandle create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                  CloseCallback on_close, ErrorCallback on_error) override;
  // Starts the socket on its own thread and returns at once.
  void ws_connect(const WsHandle& handle) override;
  void ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  // Calls on_close("disconnected by user") once per feed, on the calling thread.
  void ws_disconnect(const WsHandle& handle) override;
  std::optional<NormalizedTick> normalize_tick(const RawFeedMessage& message) override;

  std::optional<std::string> build_option_symbol(const std::string& underlying, double spot_price,
                                                 const std::string& option_type, int weeks_offset,
                                                 int lookback_strikes) override;

  // Session operations (the login helpers do their own exchange).
  // "<login host>/connect/login?v=3&api_key=<key>"; empty without an API key.
  std::string get_login_url() const;
  // Exchanges a request token for an access token and saves the token record
  // (valid 8 hours); nothing on any failure.
  std::optional<std::string> generate_session(const std::string& request_token);

  const std::string& api_key() const { return credentials_.client_id; }
  // The instrument token of an exchange and trading symbol; nothing when the
  // list has no such row or cannot be loaded.
  std::optional<long long> _get_instrument_token(const std::string& exchange, const std::string& tradingsymbol);

 protected:
  void _on_token_recovered() override;
  std::optional<std::string> _params_to_symbol(const OptionParams* params) override;
  std::optional<std::string> _format_symbol(const std::string& symbol) override;
  std::string _to_interval(const std::string& interval) override;
  std::pair<std::string, std::string> _split_symbol(const std::string& symbol) const override;

 private:
  struct Session {
    std::string api_key;
    std::string access_token;
  };
  struct Feed;

  CallVerdict _triage(const std::exception& e, int attempt) const override;
  // One request on the current session: the reply's `data`; throws as kite::unwrap.
  Json _send(const kite::WireRequest& request) const;
  void _set_access_token(const std::optional<std::string>& token);
  // Reads the token record; gives its access token.
  std::optional<std::string> _load_token_record();
  std::shared_ptr<const kite::InstrumentMaster> _instrument_master();
  // Waits until a quote request may go (one per second).
  void _quote_slot();
  std::optional<Json> _quotes(const std::vector<std::string>& instruments, const std::string& context);
  std::optional<CandleFrame> _history(const std::string& symbol, const std::string& interval, int days,
                                      const std::string& context, bool warn_unknown);
  std::vector<long long> _resolve_feed_tokens(const std::vector<std::string>& symbols, bool remember);

  std::unique_ptr<HttpClient> http_;

  SharedSlot<const Session> session_;

  std::mutex master_load_mutex_;  // one download at a time
  mutable std::mutex master_mutex_;
  std::shared_ptr<const kite::InstrumentMaster> master_;
  std::mutex cache_mutex_;
  std::unordered_map<std::string, long long> _instrument_cache;

  std::mutex quote_mutex_;
  double last_quote_time_ = 0.0;

  SharedSlot<Feed> feed_;
  std::atomic<bool> ws_closed_{false};
  // Instrument token -> subscribed symbol; shared with the feed, which names
  // its typed ticks on the socket thread.
  struct TokenSymbols {
    std::mutex mutex;
    std::unordered_map<long long, std::string> map;
  };
  std::shared_ptr<TokenSymbols> token_symbols_ = std::make_shared<TokenSymbols>();
};

void register_zerodha_broker();

// Triage of one failed Kite request (attempt counts from 1): a refused session
// is reported and thrown, network and general errors and HTTP-layer failures
// are retried, data and input errors end the call, anything else too.
CallVerdict zerodha_triage(const std::exception& error, int attempt);

}  // namespace kestrelvane
