// A loopback stand-in for the Alice Blue ANT API V2 REST host and its
// contract-master files, answering in the published shapes: replies carry
// `stat` "Ok"/"Not_Ok" and `emsg`; lists come as JSON arrays, an empty book as
// {"stat":"Not_Ok","emsg":"No Data"}.
//
// Paths: REST under rest_base() (".../rest/AliceBlueAPIService/api/"),
// contract master under contract_master_base() (".../contract_master/<EXCH>.csv",
// the real headers). It keeps an account (funds, quotes, order book) that the
// test sets and the requests change.
//
// Login (reusable by login tests): getAPIEncpkey answers the encKey for the
// known user id; getUserSID checks userData == sha256_hex(USERID + API key +
// encKey) and answers the session id. Every other route requires
// "Authorization: Bearer <USERID> <session id>"; anything else, or a session
// expired by the test, is refused as the broker refuses it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct AliceBlueRequest {
  std::string method;
  std::string path;  // after the REST base ("placeOrder/executePlaceOrder"), or the full path for files
  Json body;         // parsed JSON body, null when none
  std::string authorization;
  std::string version;  // X-SAS-Version
};

class FakeAliceBlueServer : public LoopbackRestFake<AliceBlueRequest, LoopbackReply> {
 public:
  using Request = AliceBlueRequest;

  // How an expired session is refused.
  enum class Refusal { SessionExpiredReply, Http401 };

  FakeAliceBlueServer(std::string user_id = "AB1234", std::string api_key = "api-key-1",
                      std::string session_id = "S1");
  ~FakeAliceBlueServer();

  std::string rest_base() const;             // base_url() + "/rest/AliceBlueAPIService/api/"
  std::string contract_master_base() const;  // base_url() + "/contract_master/"

  // --- login
  void set_enc_key(std::string enc_key);
  // getUserSID answers "User does not login" (no web login today).
  void require_web_login(bool refused);
  // The session the next getUserSID gives and the secure routes accept.
  void set_session(std::string session_id);
  // From now on the session is refused (as chosen).
  void expire_session(Refusal how = Refusal::SessionExpiredReply);

  // --- account
  void set_net_funds(double rupees);  // sent as text in the first row
  void set_funds_reply(Json reply);   // the whole getRmsLimits reply
  // A contract-master row. Files: "NFO", "BFO" (exchange columns) or "INDICES".
  void add_contract(const std::string& file, Json row);
  // The usual index rows and a few NIFTY/SENSEX options of the 2025-03-18/20 expiries.
  void add_standard_contracts();
  void set_quote(const std::string& token, Json reply);
  void add_order_row(Json row);
  // The position book's rows (none: the broker's "No Data").
  void set_positions(Json rows);
  // Placed orders complete at once at this price (else they stay "open").
  using LoopbackRestFake::fill_orders_at;
  // Placed orders are refused with this text.
  void reject_orders(std::optional<std::string> emsg);
  // The reply to the next `n` placed orders is cut mid-body; the orders enter
  // the book (the broker took them) unless `keep_orders` is false.
  void lose_order_replies(int n, bool keep_orders = true);
  // Files that answer 404 (a missing contract master).
  void fail_file(const std::string& file, bool fail);

  // --- what arrived: requests(), requests_to(path)
  Json order_book() const;
  // Token of a contract by its trading symbol or our compact core (empty when unknown).
  std::string token_of(const std::string& trading_symbol) const;

 private:
  using Reply = LoopbackReply;
  static std::string fmt_two(double v);
  Reply answer(const Request& r);
  Reply secure(const Request& r);
  std::string csv(const std::string& file) const;

  // guarded by mutex_
  std::string user_id_;
  std::string api_key_;
  std::string session_id_;
  std::string enc_key_ = "K1";
  bool web_login_refused_ = false;
  std::optional<Refusal> expired_;
  Json funds_;
  std::map<std::string, std::vector<Json>> contracts_;  // file -> rows
  std::map<std::string, std::string> aliases_;          // trading symbol or core -> token
  std::map<std::string, Json> quotes_;
  Json orders_ = Json::array();
  Json positions_ = Json::array();
  std::optional<std::string> reject_;
  bool keep_lost_ = true;
  long long next_order_ = 25031700000001LL;
  std::map<std::string, bool> failing_files_;
};

}  // namespace kestrelvane::test
