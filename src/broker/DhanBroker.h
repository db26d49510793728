// The Dhan adapter (DhanHQ API v2). Dhan has no login exchange: the access
// token is made on the broker's portal and kept in the token record (else the
// brokerage secret key). Instruments are numeric security ids within an
// exchange segment, found in the broker's scrip master (one table for the
// process, loaded on first need). The wire details live in
// broker/dhan/dhan_wire.h.
//
// Feed: one socket per handle, opened by the first ws_subscribe (ws_connect
// opens nothing); later subscriptions add instruments to that socket, so each
// tick arrives once. Ticks carry the subscribed symbol.
//
// Threads: any thread may call it. The REST client is replaced whole on a token
// recovery. Feed callbacks run on the socket's own thread and fall silent once
// the feed is closed; the socket holds the feed's state, never the adapter.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/reset_key.h"
#include "broker/adapter_support.h"
#include "broker/shared_slot.h"
#include "broker/dhan/dhan_wire.h"

namespace kestrelvane {

class BrokerageSetting;
class TradeState;

class DhanBroker : public BrokerAdapter {
 public:
  static constexpr int MAX_REQUESTS_PER_SECOND = 5;
  static constexpr int TOKEN_VALIDITY_HOURS = 24;

  // Throws std::invalid_argument without a settings object, a client id or a token.
  DhanBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);
  ~DhanBroker() override;

  int max_requests_per_second() const override { return MAX_REQUESTS_PER_SECOND; }
  bool echoes_order_tag() const override { return true; }
  bool subscribe_starts_feed() const override { return true; }

  std::optional<Json> get_profile() override;
  double get_balance(double capital_reserve) override;
  std::optional<CandleFrame> get_history(const std::string& symbol, const std::string& interval,
                                         int length) override;
  std::optional<CandleFrame> get_history_for_timeframe(const std::string& symbol, const std::string& interval,
                                                       int days) override;
  std::optional<double> get_option_current_price(const std::string& option_name) override;
  std::optional<BrokerOptionQuote> get_option_quote(const std::string& option_name) override;
  // One quote request for the whole list (the quote API allows one call a second).
  ChainQuotes get_option_chain_quotes(const std::vector<std::string>& symbols) override;

  std::optional<std::string> place_order(const OrderRequest& request) override;
  // Without `qty` the order's placed quantity is read first (the API wants it).
  bool modify_order(const ModifyOrderRequest& request) override;
  bool cancel_order(const std::string& order_id) override;
  bool exit_position(const std::string& symbol, int qty, std::optional<int> side) override;
  bool add_stoploss(const OrderRequest& request) override;
  bool remove_stoploss(const std::string& order_id) override;
  bool sell_at_current(const std::string& symbol, int qty) override;
  std::vector<Json> get_positions() override;
  // Dhan's rows with the reconciliation fields added; `tradingsymbol` is the
  // security id, the form the rest of the system trades Dhan contracts by.
  std::vector<Json> get_orderbook() override;
  RowsRead read_positions() override;
  RowsRead read_orderbook() override;
  // `availabelBalance` (else `availableBalance`) less a positive reserve.
  BalanceRead read_balance(double capital_reserve) override;
  OrderStatus get_current_order_status(const std::string& order_id) override;
  std::optional<double> get_fill_price(const std::string& broker_order_id) override;

  bool is_connected() override;
  void cleanup() override;

  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                            ErrorCallback on_error) override;
  // With a sink, ticks are decoded straight from the packets and handed to it.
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

  const std::string& client_id() const { return client_id_; }

  // The instrument of a symbol: a security id (digits, or "<segment>:<digits>"),
  // an index name in any spelling, a trading symbol of the scrip master, or a
  // compact option core; nothing when none is found.
  std::optional<dhan::Instrument> resolve_instrument(const std::string& symbol);

  // The process-wide scrip master: loaded on first need from the instrument
  // host; after a failed load, tried again at the first need a minute later.
  static std::shared_ptr<const dhan::ScripMaster> scrip_master();
  static void reset_scrip_master(ResetKey);

 protected:
  void _on_token_recovered() override;
  std::optional<std::string> _params_to_symbol(const OptionParams* params) override;

 private:
  struct RestClient;
  struct Feed;

  CallVerdict _triage(const std::exception& e, int attempt) const override;
  void _inspect_reply(const Json& reply) const override { _check_token_error(reply); }
  // One request on the current client, in the envelope of dhan_wire.
  Json _send(const dhan::WireRequest& request) const;
  void _build_client(const std::string& token);
  void _read_token_times();
  // Throws TokenExpiredError with the remarks text when the broker rejected the session.
  static void _check_token_error(const Json& reply);
  // The quote API serves one call a second.
  void _pace_quotes();
  std::optional<Json> _quotes(const std::vector<dhan::Instrument>& instruments, const std::string& context);
  std::optional<std::string> _place(const dhan::OrderFields& order, const std::string& context,
                                    const std::optional<std::string>& client_tag = std::nullopt);
  std::optional<CandleFrame> _candles(const dhan::Instrument& instrument, const dhan::IntervalPlan& plan, int days,
                                      const std::string& context);
  // One list read (order book, positions) with the retrying wrapper.
  RowsRead _read_rows(const dhan::WireRequest& request, const std::string& context, std::string_view what);

  std::string client_id_;

  SharedSlot<const RestClient> client_;

  std::mutex cache_mutex_;
  std::map<std::string, dhan::Instrument> instrument_cache_;

  std::mutex quote_mutex_;
  double last_quote_time_ = 0.0;

  std::mutex feed_mutex_;
  std::vector<std::shared_ptr<Feed>> feeds_;  // every feed since the last disconnect
  std::atomic<bool> ws_closed_{false};
};

void register_dhan_broker();

}  // namespace kestrelvane
