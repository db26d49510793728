// The Upstox adapter (REST API v2, orders over the version-3 order requests,
// market-data feed version 3 over protobuf). It works with the access token of
// the stored token record; without one it has no client and every operation
// gives its safe value until generate_session() is called. Instruments are
// named by Upstox instrument keys ("NSE_FO|43885"), found in the process-wide
// instrument master (the broker's NSE and BSE instrument files, loaded on
// first need). Wire details: broker/upstox/upstox_wire.h, upstox_feed.h.
//
// Threads: any thread may call any operation. The REST client is replaced
// whole when a session is generated (calls under way finish on the old one);
// the caches have their own lock; the instrument master is loaded by one
// caller at a time for the whole process. Feed callbacks run on the socket's
// own thread and fall silent once the feed is closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Utils/reset_key.h"
#include "broker/adapter_support.h"
#include "broker/shared_slot.h"
#include "broker/upstox/upstox_wire.h"

namespace kestrelvane {

class BrokerageSetting;
class TradeState;

class UpstoxBroker : public BrokerAdapter {
 public:
  static constexpr int MAX_REQUESTS_PER_SECOND = 5;
  static constexpr int SESSION_DURATION_HOURS = 8;

  // Throws std::invalid_argument "BrokerageSetting must be provided for
  // UpstoxBroker." without a settings object (logged at CRITICAL).
  UpstoxBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);
  ~UpstoxBroker() override;

  int max_requests_per_second() const override { return MAX_REQUESTS_PER_SECOND; }
  bool echoes_order_tag() const override { return true; }

  std::optional<Json> get_profile() override;
  double get_balance(double capital_reserve) override;
  // Today's candles only (the intraday request takes no range).
  std::optional<CandleFrame> get_history(const std::string& symbol, const std::string& interval,
                                         int length) override;
  std::optional<CandleFrame> get_history_for_timeframe(const std::string& symbol, const std::string& interval,
                                                       int days) override;
  std::optional<double> get_option_current_price(const std::string& option_name) override;
  std::optional<BrokerOptionQuote> get_option_quote(const std::string& option_name) override;
  ChainQuotes get_option_chain_quotes(const std::vector<std::string>& symbols) override;

  std::optional<std::string> place_order(const OrderRequest& request) override;
  bool modify_order(const ModifyOrderRequest& request) override;
  bool cancel_order(const std::string& order_id) override;
  bool exit_position(const std::string& symbol, int qty, std::optional<int> side) override;
  bool add_stoploss(const OrderRequest& request) override;
  bool remove_stoploss(const std::string& order_id) override;
  bool sell_at_current(const std::string& symbol, int qty) override;
  std::vector<Json> get_positions() override;
  // Rows carry the reconciliation fields; their `tradingsymbol` is the
  // instrument key (the symbol this adapter trades with).
  std::vector<Json> get_orderbook() override;
  RowsRead read_positions() override;
  RowsRead read_orderbook() override;
  // `available_margin` of the equity funds less a positive reserve.
  BalanceRead read_balance(double capital_reserve) override;
  OrderStatus get_current_order_status(const std::string& order_id) override;
  std::optional<double> get_fill_price(const std::string& broker_order_id) override;

  bool is_connected() override;
  void cleanup() override;

  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                            ErrorCallback on_error) override;
  // With a sink, ticks are decoded straight from the frames and handed to it.
  WsHandle create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                  CloseCallback on_close, ErrorCallback on_error) override;
  // Asks the broker for a one-time feed address and opens the socket on its
  // own thread; returns without waiting for the connection.
  void ws_connect(const WsHandle& handle) override;
  void ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_disconnect(const WsHandle& handle) override;
  std::optional<NormalizedTick> normalize_tick(const RawFeedMessage& message) override;

  std::optional<std::string> build_option_symbol(const std::string& underlying, double spot_price,
                                                 const std::string& option_type, int weeks_offset,
                                                 int lookback_strikes) override;

  // --- session (not used by the trading path; the login helpers do their own exchange)
  // The authorisation dialog address, every value percent-encoded.
  std::string get_login_url() const;
  // Exchanges an authorisation code for an access token, stores the token
  // record and rebuilds the client; the token, or nothing on any failure.
  std::optional<std::string> generate_session(const std::string& auth_code);

  // The instrument key of a symbol for requests: a key is itself; otherwise the
  // instrument master by trading symbol (then by contract parts for an option
  // core); nothing when not found.
  std::optional<std::string> _get_instrument_key(const std::string& symbol);
  // The instrument key of a symbol for the feed (index names included).
  std::optional<std::string> _resolve_upstox_key(const std::string& symbol);

  // Forgets the process-wide instrument master.
  static void reset_instrument_master(ResetKey);

 protected:
  void _on_token_recovered() override;
  std::optional<std::string> _params_to_symbol(const OptionParams* params) override;

 private:
  struct RestClient;
  struct Feed;

  CallVerdict _triage(const std::exception& e, int attempt) const override;
  // A reply with status "error" is refused.
  void _inspect_reply(const Json& reply) const override;
  // One request on the current client; throws the broker_call.h failures.
  Json _send(const upstox::WireRequest& request) const;
  void _build_client(const std::string& token);
  std::optional<std::string> _place(const OrderRequest& request, int default_side, int default_type,
                                    const std::string& context);
  std::optional<CandleFrame> _candles(const upstox::WireRequest& request, const std::string& context);
  std::optional<Json> _quotes(const std::vector<std::string>& keys, const std::string& context);
  // The reply's `data` rows that are objects, each made by `row`; a read of its own named `op`.
  RowsRead _read_rows(const upstox::WireRequest& request, Json (*row)(const Json&), const std::string& op,
                      const std::string& context, std::string_view what);

  std::string api_key;
  std::string api_secret;
  std::string redirect_uri;

  SharedSlot<const RestClient> client_;

  std::mutex cache_mutex_;
  std::unordered_map<std::string, std::string> _instrument_cache;
  std::unordered_map<std::string, std::string> _upstox_key_cache;

  SharedSlot<Feed> _ws_streamer;
  std::atomic<bool> _ws_closed{false};
};

void register_upstox_broker();

}  // namespace kestrelvane
