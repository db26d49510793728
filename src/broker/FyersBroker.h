// The Fyers adapter (API v3), the factory's default broker. It never logs in:
// it works with the session token of the stored token record, checks its
// expiry before requests, and triages every reply by Fyers' error codes in its
// own retrying wrapper. Symbols are formed as text (no instrument master).
// The wire details live in broker/fyers/fyers_wire.h.
//
// Threads: any thread may call it. The REST client is replaced whole on a token
// recovery (calls under way finish on the old one). Feed callbacks run on the
// socket's own thread and fall silent once the feed is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/adapter_support.h"
#include "broker/shared_slot.h"
#include "broker/fyers/fyers_wire.h"

namespace kestrelvane {

class BrokerageSetting;
class HttpClient;
class TradeState;

class FyersBroker : public BrokerAdapter {
 public:
  static constexpr int STOPLOSS_MARKET_ORDER_TYPE = 4;
  static constexpr int MAX_REQUESTS_PER_SECOND = 3;

  FyersBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);
  ~FyersBroker() override;

  int stoploss_market_order_type() const override { return STOPLOSS_MARKET_ORDER_TYPE; }
  int max_requests_per_second() const override { return MAX_REQUESTS_PER_SECOND; }
  bool echoes_order_tag() const override { return true; }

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
  bool cancel_order(const std::string& order_id) override;
  // Exits the whole position "<symbol>-MARGIN" (Fyers exits by position id; qty and side are not sent).
  bool exit_position(const std::string& symbol, int qty, std::optional<int> side) override;
  // A stop-loss market order at `stopPrice` (else `limitPrice`), qty 75 and sell unless given.
  bool add_stoploss(const OrderRequest& request) override;
  bool remove_stoploss(const std::string& order_id) override;
  bool sell_at_current(const std::string& symbol, int qty) override;
  std::vector<Json> get_positions() override;
  std::vector<Json> get_orderbook() override;
  RowsRead read_positions() override;
  RowsRead read_orderbook() override;
  // `equityAmount` of the "Available Balance" funds row less the reserve.
  BalanceRead read_balance(double capital_reserve) override;
  OrderStatus get_current_order_status(const std::string& order_id) override;
  std::optional<double> get_fill_price(const std::string& broker_order_id) override;

  bool is_connected() override;
  void cleanup() override;

  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                            ErrorCallback on_error) override;
  // Data records go to `on_typed_tick` read straight from the frame; a record
  // without a price goes to on_tick as an empty message.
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

  const std::string& client_id() const { return credentials_.client_id; }

  // How often an open data socket is pinged (Fyers' clients: every 10 s); for
  // feeds created afterwards.
  void set_feed_ping_interval(std::chrono::milliseconds every) { feed_ping_every_ = every; }

  // The record's times in any of the stored forms; naive ones are Indian time.
  // `warn` logs "Could not parse token expiry: <text>" for an unreadable text.
  static std::optional<DateTime> parse_token_time(const Json& value, bool warn);

 protected:
  void _on_token_recovered() override;
  std::optional<std::string> _params_to_symbol(const OptionParams* params) override;
  std::optional<std::string> _format_symbol(const std::string& symbol) override;
  std::optional<Json> retry_on_failure(const std::function<Json()>& func, const std::string& context,
                                       int max_retries, double base_delay, bool respect_market_hours) override;

 private:
  struct RestClient;
  struct Feed;

  // retry_on_failure with its defaults. Fyers replies carry their own verdict
  // (code and text), so this loop stands in for the shared wrapper.
  std::optional<Json> _call(const std::function<Json()>& func, const std::string& context);
  // The retrying loop; `find_order` set for a request that creates an order
  // (see the order-safety rule in broker_call.h).
  std::optional<Json> _retry(const std::function<Json()>& func, const std::string& context, int max_retries,
                             double base_delay, const std::function<OrderLookup()>& find_order);
  // One request on the current client: the reply body as JSON whatever the
  // HTTP status (a bare 5xx becomes an error envelope with that code); throws
  // BrokerTransportError when no reply came.
  Json _send(const fyers::WireRequest& request) const;
  // One list read: the rows under `key` of the reply.
  RowsRead _read_rows(const fyers::WireRequest& request, const std::string& context, std::string_view key,
                      std::string_view what);
  void _build_client(const std::optional<std::string>& token);
  void _load_token_record(bool with_issued_at);
  std::optional<std::string> _place(const fyers::OrderFields& order, const std::string& context,
                                    bool extra_slot, const std::optional<std::string>& client_tag = std::nullopt);
  std::optional<Json> _quotes(const std::vector<std::string>& formatted, const std::string& context);
  std::optional<CandleFrame> _history(const std::string& symbol, const std::string& interval,
                                      const std::string& range_from, const std::string& context);


  SharedSlot<const RestClient> client_;
  SharedSlot<Feed> feed_;
  std::atomic<bool> ws_closed_{false};
  std::chrono::milliseconds feed_ping_every_{10000};
};

void register_fyers_broker();

}  // namespace kestrelvane
