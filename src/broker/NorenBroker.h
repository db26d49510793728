// The adapter shared by the two brokers that run the Noren order-management
// system (Shoonya, Flattrade): every REST operation, the scrip-token and
// feed-key caches, the retrying wrapper with its triage, the Noren feed and
// tick normalisation. ShoonyaBroker and FlattradeBroker add their
// credentials, their session start and their few differences.
//
// Threads: any thread may call it. The client is replaced whole when a new
// session is made (calls under way finish on the old one). The two caches
// have their own lock, held only while an entry is read or written. Feed
// callbacks run on the socket's thread and fall silent once the feed is
// closed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/logging.h"
#include "broker/adapter_support.h"
#include "broker/shared_slot.h"
#include "broker/noren/noren_client.h"

namespace kestrelvane {

class TradeState;

class NorenBroker : public BrokerAdapter {
 public:
  // What tells the two brokers apart in the shared code.
  struct Profile {
    std::string rest_path;     // default REST base, e.g. "https://api.shoonya.com/NorenWClientTP/"
    std::string feed_path;     // default feed address
    // Feed-key resolution on NFO with several values: the value whose tsym
    // matches (Shoonya) or always the first (Flattrade).
    bool exact_feed_match = true;
    // Whether the broker takes "MKT" / "SL-MKT"; else those go as protected limits.
    bool market_orders = true;
    // Whether the broker publishes 240-minute bars; else they are merged from 120.
    bool four_hour_bars = true;
    // How requests carry the session (jKey, or a Bearer header for OAuth access tokens).
    noren::SessionStyle session_style = noren::SessionStyle::FormKey;
  };

  static constexpr int SESSION_DURATION_HOURS = 8;
  static constexpr int MAX_REQUESTS_PER_SECOND = 5;

  ~NorenBroker() override;

  int max_requests_per_second() const override { return MAX_REQUESTS_PER_SECOND; }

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
  // Sends the new price as a limit order for `qty` of `symbol` (needed by the broker).
  bool modify_order(const ModifyOrderRequest& request) override;
  bool cancel_order(const std::string& order_id) override;
  // A market order of the opposite side (sell when `side` is absent or buy).
  bool exit_position(const std::string& symbol, int qty, std::optional<int> side) override;
  // A stop-loss market order at `stopPrice`, sell unless given.
  bool add_stoploss(const OrderRequest& request) override;
  bool remove_stoploss(const std::string& order_id) override;
  bool sell_at_current(const std::string& symbol, int qty) override;
  // read_* with a failed read given as an empty list (get_balance: 0.0).
  std::vector<Json> get_positions() override;
  // The broker's rows with the reconciliation fields added.
  std::vector<Json> get_orderbook() override;
  // An empty book or position list comes as a "no data" refusal: an answer.
  BrokerRead<std::vector<Json>> read_positions() override;
  BrokerRead<std::vector<Json>> read_orderbook() override;
  // True for a book row carrying the adapter's fixed order remark.
  bool is_own_order_row(const Json& book_row) const override;
  OrderStatus get_current_order_status(const std::string& order_id) override;
  std::optional<double> get_fill_price(const std::string& broker_order_id) override;

  bool is_connected() override;
  // Closes the feed, then logs the session out; the client holds no session after it.
  void cleanup() override;

  WsHandle create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                            ErrorCallback on_error) override;
  // Touchline frames go to `on_typed_tick` read straight from their text; one
  // without a price goes to on_tick as an empty message (a sign of life that
  // normalises to nothing). Every other frame reaches on_tick as a map.
  WsHandle create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                  CloseCallback on_close, ErrorCallback on_error) override;
  // Starts the feed and returns at once.
  void ws_connect(const WsHandle& handle) override;
  void ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) override;
  void ws_disconnect(const WsHandle& handle) override;
  // The tick's symbol is the subscribed symbol when its feed key is known, else "<exch>:<token>".
  std::optional<NormalizedTick> normalize_tick(const RawFeedMessage& message) override;

  // "NFO|NIFTY18MAR25C25000"; SENSEX "BFO|" and its compact core.
  std::optional<std::string> build_option_symbol(const std::string& underlying, double spot_price,
                                                 const std::string& option_type, int weeks_offset,
                                                 int lookback_strikes) override;
  std::vector<std::string> build_option_chain(const std::string& underlying, double spot_price,
                                              const std::string& option_type, int weeks_offset, int itm,
                                              int otm) override;

  const std::string& user_id() const { return user_id_; }
  // (exchange, trading symbol) of an application symbol.
  static std::pair<std::string, std::string> split_noren_symbol(const std::string& symbol);
  // The token record's time `field` ("expires_at"/"issued_at") as an Indian time;
  // nothing for an empty or unreadable text.
  static std::optional<DateTime> read_token_time(const std::string& field, std::string_view what_for);

 protected:
  NorenBroker(AdapterIdentity identity, Profile profile, TradeState* state, std::shared_ptr<BrokerageSetting> setting);

  // The user id of client_id "<user id>|<rest>" and the rest (the whole text
  // without a "|"); no user id: std::invalid_argument(`missing_user`).
  std::string _read_user_id(const std::string& missing_user);
  // The client on the stored session when there is one (INFO `restored`, and
  // WARNING `expired` when it has expired), else a client without one
  // (WARNING `absent`).
  void _restore_session(std::string_view restored, std::string_view expired, std::string_view absent);
  // The client bound to the configured hosts, with `token` as the session when not empty.
  void _make_client(const std::string& token);
  std::shared_ptr<NorenClient> _client() const { return client_.get(); }
  // Token, trade state and times of a new session; saved as the token record
  // (with `refresh_token`) when `save`. Expiry: `expires_at`, else
  // SESSION_DURATION_HOURS after now.
  void _adopt_session(const std::string& token, bool save, std::optional<Instant> expires_at = std::nullopt,
                      const std::string& refresh_token = "");
  // Re-reads both token times from the record.
  void _load_token_times();
  // The record's access token, or nothing (a read failure is logged).
  std::optional<std::string> _saved_token();

  // The wrapper's triage: network failures retried with back-off, a session
  // refusal in the failure text is an expired token.
  CallVerdict _triage(const std::exception& e, int attempt) const override;
  void _inspect_reply(const Json& reply) const override { _check_token_error(reply); }
  void _check_token_error(const Json& reply) const;

  std::optional<std::string> _params_to_symbol(const OptionParams* params) override;
  std::string _to_interval(const std::string& interval) override;
  void _on_token_recovered() override;

  // Scrip token of a trading symbol (cached, also "no token"); nothing on failure.
  std::optional<std::string> _get_token(const std::string& tsym, const std::string& exch);
  // "NSE|26000" for a symbol, by direct search (no token check, limiter or retry); cached.
  std::optional<std::string> _resolve_feed_key(const std::string& symbol);
  // Called by ws_connect on the client it starts.
  virtual void _note_feed_client(const std::shared_ptr<NorenClient>&) {}

  Profile profile_;
  std::string user_id_;

 private:
  struct Handle;
  std::optional<CandleFrame> _history(const std::string& symbol, const std::string& interval, long long start,
                                      const std::string& context);
  std::optional<std::string> _place(const OrderRequest& request, int default_side, int default_type,
                                    const std::string& context);
  std::optional<Json> _book(const std::string& context);
  // A market or stop-market order as the protected limit of the wire rules
  // (price type and price set); false when it cannot be priced.
  bool _protect_market_order(noren::OrderFields& o, const std::string& token, const std::string& context);

  SharedSlot<NorenClient> client_;

  std::mutex cache_mutex_;
  std::map<std::string, std::optional<std::string>> symbol_token_cache_;  // "NFO:<tsym>" -> token
  std::map<std::string, std::string> feed_key_cache_;                     // symbol -> "NFO|43210"
  std::map<std::string, std::string> feed_symbol_of_key_;                 // "NFO|43210" -> symbol
  std::set<std::string> placed_ids_;  // order ids handed back to callers

  std::mutex feed_mutex_;
  std::shared_ptr<Handle> handle_;
  std::shared_ptr<NorenClient> ws_api_;
  std::atomic<bool> ws_closed_{false};
};

}  // namespace kestrelvane
