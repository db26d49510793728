/*
 * Keeps groups of settings as key-value rows named "<group>:<field>", driven by a table of fields
 * for each group. get() lays the stored rows over the table's defaults; save() lays the given
 * values over the same defaults, converts them by kind, lets apply_rules() adjust the result and
 * writes the rows. Since save() puts a field it is not given back to its default, the methods that
 * change single fields read the group with get() first and save it whole. The group classes supply
 * their tables and a few helpers, and one shared instance of each is handed out at the end.
 */
#include "db/settings_crud.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/text.h"
#include "db/secret_box.h"
#include "db/storage_time.h"

namespace kestrelvane {

namespace {

const Logger& settings_crud_log() {
  static const Logger l = get_logger("db.crud");
  return l;
}

using Kind = SettingsGroupCRUD::Kind;

// Wording for conversion errors; convert() asks for it only for whole and decimal fields.
std::string kind_name(Kind k) {
  switch (k) {
    case Kind::Whole:
      return "a whole number";
    case Kind::Decimal:
      return "a decimal number";
    default:
      return "a value";
  }
}

// Python's str.title() on ASCII: a letter after a non-letter goes upper case,
// every other letter lower case.
std::string title_each_word(std::string_view text) {
  // For example "liVE-2x" becomes "Live-2X": the digit is no letter, so the x after it starts a
  // new word.
  std::string out(text);
  bool after_letter = false;
  for (char& c : out) {
    // The character functions are undefined for negative values, which a plain char can hold.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(after_letter ? std::tolower(u) : std::toupper(u));
      after_letter = true;
    } else {
      after_letter = false;
    }
  }
  return out;
}

// Null and "" are empty; any other value is judged by its py_str() text.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !py_str(v).empty();
}

// Whether a save would take the value for the field.
bool storable(const SettingsGroupCRUD::Field& f, const Json& v) {
  // Must refuse the same values as convert(), because update_field_impl() relies on it to keep
  // save() from throwing over a field the caller did not touch. at_least is not looked at, since
  // convert() lifts such a value instead of refusing it. Text and raw fields take anything.
  switch (f.kind) {
    case Kind::Truth:
      return read_flag(v).has_value();
    case Kind::Whole: {
      const auto w = to_whole(v);
      return w && (!f.smallest || static_cast<double>(*w) >= *f.smallest);
    }
    case Kind::Decimal: {
      const auto d = to_decimal(v);
      // The finite test is needed on its own: NaN compares false with everything, so the
      // comparison in convert() would let it through.
      return d && std::isfinite(*d) && (!f.smallest || *d >= *f.smallest);
    }
    default:
      return true;
  }
}

}  // namespace

long long default_lot_size() { return LOT_SIZE_MAP.get("NIFTY", 65); }

// ---------------------------------------------------------------------------
// Shared machinery

Json SettingsGroupCRUD::defaults() const {
  Json out = Json::object();
  for (const auto& f : fields_) out[f.name] = f.default_value;
  return out;
}

// Compares the exact name, without the group prefix.
bool SettingsGroupCRUD::has_field(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
}

Json SettingsGroupCRUD::get(DatabaseConnector* db) const {
  DbRef ref(db);
  Json out = defaults();
  std::map<std::string, std::string, std::less<>> stored;
  // The whole group comes from one prefix read. Rows whose field is not in the table are fetched
  // but never reach the result.
  for (auto& [key, text] : kv_detail::read_prefix(*ref, ns_ + ":")) stored.emplace(std::move(key), std::move(text));
  for (const auto& f : fields_) {
    const std::string key = ns_ + ":" + f.name;
    // Fields without a row keep the default already in out.
    if (auto it = stored.find(key); it != stored.end()) out[f.name] = kv_decode(key, it->second);
    if (f.truth_on_read) {
      // Strictly: a switch never reads as on from text it does not understand.
      const auto flag = read_flag(out[f.name]);
      if (!flag)
        settings_crud_log().warning("[{}.get] Stored {} unreadable ({}); using the default {}", class_name_, key,
                      py_repr(out[f.name]), py_repr(f.default_value));
      // After this the value is a boolean or the default, whatever the row held.
      out[f.name] = flag ? Json(*flag) : f.default_value;
    }
  }
  return out;
}

// Gives an object with exactly the table's fields, or throws ConversionError at the first value
// that does not fit. merged must hold every field, which over_defaults() sees to.
Json SettingsGroupCRUD::convert(const Json& merged) const {
  Json out = Json::object();
  for (const auto& f : fields_) {
    const Json& v = merged.at(f.name);
    // Both helpers always throw, so the code after a call to one can rely on the value being
    // there. below() reads *f.smallest and may be called only when that limit is set.
    auto fail = [&] {
      throw ConversionError(fmt::format("{}.{}: cannot read {} as {}", ns_, f.name, py_repr(v), kind_name(f.kind)));
    };
    auto below = [&] {
      throw ConversionError(fmt::format("{}.{}: {} is below {}", ns_, f.name, py_str(v), py_str(Json(*f.smallest))));
    };
    switch (f.kind) {
      case Kind::Raw:
        out[f.name] = v;
        break;
      case Kind::Text:
        out[f.name] = py_str(v);
        break;
      case Kind::Truth: {
        const auto flag = read_flag(v);
        if (!flag) throw ConversionError(fmt::format("Invalid value for {}: {}", f.name, py_str(v)));
        out[f.name] = *flag;
        break;
      }
      case Kind::Whole: {
        auto w = to_whole(v);
        if (!w) fail();
        long long x = *w;
        // The two limits act differently: smallest refuses and at_least corrects. With a smallest
        // of 1 a 0 throws; with an at_least of 0 a -3 is stored as 0.
        if (f.smallest && static_cast<double>(x) < *f.smallest) below();
        if (f.at_least && static_cast<double>(x) < *f.at_least) x = static_cast<long long>(*f.at_least);
        out[f.name] = x;
        break;
      }
      case Kind::Decimal: {
        auto d = to_decimal(v);
        // "Not a number" and infinity are refused here, before either limit is compared.
        if (!d || !std::isfinite(*d)) fail();
        double x = *d;
        if (f.smallest && x < *f.smallest) below();
        if (f.at_least && x < *f.at_least) x = *f.at_least;
        out[f.name] = x;
        break;
      }
    }
  }
  return out;
}

// Names not in the table are dropped without a word, and values that are not an object give the
// plain defaults. A field present as null does replace its default.
Json SettingsGroupCRUD::over_defaults(const Json& values) const {
  Json merged = defaults();
  if (values.is_object())
    for (const auto& f : fields_)
      if (values.contains(f.name)) merged[f.name] = values.at(f.name);
  return merged;
}

// A dry run of the conversion in save(): the error text, or nothing when the values would convert.
// It neither calls apply_rules() nor touches the database.
std::optional<std::string> SettingsGroupCRUD::refusal(const Json& values) const {
  try {
    (void)convert(over_defaults(values));
    return std::nullopt;
  } catch (const ConversionError& e) {
    return std::string(e.what());
  }
}

// Fails in two ways: a value that does not convert leaves as a ConversionError, while a failed
// write is logged and gives false. Fields missing from values are written with their defaults, so
// an empty object resets the group.
bool SettingsGroupCRUD::save(const Json& values, DatabaseConnector* db) const {
  DbRef ref(db);
  const Json merged = over_defaults(values);
  Json converted = convert(merged);  // a ConversionError leaves before any write
  // The rules may change converted; merged still holds the values as given, for use in messages.
  apply_rules(converted, merged);
  try {
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& f : fields_) {
      // A raw field given as null is left as it is: never the text "null".
      if (f.kind == Kind::Raw && converted[f.name].is_null()) continue;
      // So null cannot clear a stored raw value; an empty string does.
      entries.emplace_back(ns_ + ":" + f.name, converted[f.name]);
    }
    kv_detail::write_entries(*ref, entries);
    return true;
  } catch (const std::exception& e) {
    settings_crud_log().error("[_kv_set_ns] ns={}: {}", py_repr(Json(ns_)), e.what());
    return false;
  }
}

// Reads the whole group, replaces one field and saves all of it. An unknown field gives false, but
// a new value that does not convert throws from save(). quote_field only changes how the name
// looks in the log.
bool SettingsGroupCRUD::update_field_impl(std::string_view field, const Json& value, DatabaseConnector* db,
                                          bool quote_field) const {
  if (!has_field(field)) {
    const std::string shown = quote_field ? py_repr(Json(std::string(field))) : std::string(field);
    settings_crud_log().warning("[{}.update_field] Unknown field: {}", class_name_, shown);
    return false;
  }
  Json current = get(db);
  // A hand edit or a damaged row in another field must not block every update
  // of the group: that field goes back to its default.
  for (const auto& f : fields_) {
    // The field being updated is skipped, as its stored value is about to be replaced anyway.
    if (f.name == field || storable(f, current[f.name])) continue;
    settings_crud_log().warning("[{}.update_field] Stored {}:{} unreadable ({}); reset to the default {}", class_name_, ns_, f.name,
                  py_repr(current[f.name]), py_repr(f.default_value));
    // The default goes into the object that is saved, so the damaged row itself is overwritten
    // too.
    current[f.name] = f.default_value;
  }
  current[std::string(field)] = value;
  return save(current, db);
}

// ---------------------------------------------------------------------------
// Groups

BrokerageCRUD::BrokerageCRUD()
    : SettingsGroupCRUD("brokerage", "BrokerageCRUD",
                        {{"broker_type", Kind::Raw, "fyers"},
                         {"client_id", Kind::Raw, ""},
                         {"secret_key", Kind::Raw, ""},
                         {"redirect_uri", Kind::Raw, ""}}) {}

// An argument not given keeps the stored value. One given as JSON null does too, because save()
// passes over raw fields that are null.
bool BrokerageCRUD::update(std::optional<Json> broker_type, std::optional<Json> client_id,
                           std::optional<Json> secret_key, std::optional<Json> redirect_uri,
                           DatabaseConnector* db) const {
  Json current = get(db);
  if (broker_type) current["broker_type"] = *broker_type;
  if (client_id) current["client_id"] = *client_id;
  if (secret_key) current["secret_key"] = *secret_key;
  if (redirect_uri) current["redirect_uri"] = *redirect_uri;
  return save(current, db);
}

// One boolean per field, telling only whether it is filled. broker_type has a non-empty default
// and so shows true even when nothing is stored.
Json BrokerageCRUD::validate(DatabaseConnector* db) const {
  Json current = get(db);
  Json out = Json::object();
  for (const auto& [k, v] : current.items()) out[k] = non_empty(v);
  return out;
}

// True once the three fields with empty defaults are filled; broker_type is not asked.
bool BrokerageCRUD::is_complete(DatabaseConnector* db) const {
  Json current = get(db);
  return non_empty(current["client_id"]) && non_empty(current["secret_key"]) && non_empty(current["redirect_uri"]);
}

// default_lot_size() is asked once, when the object is built, so a later change of the map does
// not reach this default. The limit on lot_size stands one place further along than those in the
// tables below and is therefore the other of the two limits convert() knows.
DailyTradeCRUD::DailyTradeCRUD()
    : SettingsGroupCRUD("daily_trade", "DailyTradeCRUD",
                        {{"exchange", Kind::Text, "NSE"},
                         {"week", Kind::Whole, 0},
                         {"derivative", Kind::Text, "NIFTY50"},
                         {"lot_size", Kind::Whole, default_lot_size(), false, std::nullopt, 1.0},
                         {"call_lookback", Kind::Whole, 0},
                         {"put_lookback", Kind::Whole, 0},
                         {"max_num_of_option", Kind::Whole, 1800},
                         {"lower_percentage", Kind::Decimal, 0.0},
                         {"cancel_after", Kind::Whole, 5},
                         {"capital_reserve", Kind::Whole, 0},
                         {"sideway_zone_trade", Kind::Truth, false, true},
                         {"max_daily_loss", Kind::Decimal, -5000.0},
                         {"daily_target", Kind::Decimal, 5000.0},
                         {"max_trades_per_day", Kind::Whole, 10}}) {}

// Only trailing_activation_pct carries a limit; the other percentages and steps take any finite
// number, and profit_type any text.
ProfitStoplossCRUD::ProfitStoplossCRUD()
    : SettingsGroupCRUD("profit_stoploss", "ProfitStoplossCRUD",
                        {{"profit_type", Kind::Text, "STOP"},
                         {"tp_percentage", Kind::Decimal, 15.0},
                         {"stoploss_percentage", Kind::Decimal, 7.0},
                         {"trailing_activation_pct", Kind::Decimal, 10.0, false, 0.1},
                         {"trailing_sl_at_activation", Kind::Decimal, 5.0},
                         {"trailing_first_profit", Kind::Decimal, 3.0},
                         {"max_profit", Kind::Decimal, 30.0},
                         {"profit_step", Kind::Decimal, 2.0},
                         {"loss_step", Kind::Decimal, 2.0}}) {}

// The four switches are read strictly by get(): unreadable text gives false for allow_live_trading
// and true for confirm_live_trades. mode is plain text to convert() and is checked in
// apply_rules().
TradingModeCRUD::TradingModeCRUD()
    : SettingsGroupCRUD("trading_mode", "TradingModeCRUD",
                        {{"mode", Kind::Text, "Paper"},
                         {"paper_balance", Kind::Decimal, 100000.0},
                         {"allow_live_trading", Kind::Truth, false, true},
                         {"confirm_live_trades", Kind::Truth, true, true},
                         {"simulate_slippage", Kind::Truth, true, true},
                         {"slippage_percent", Kind::Decimal, 0.05},
                         {"simulate_delay", Kind::Truth, true, true},
                         {"delay_ms", Kind::Whole, 500}}) {}

// Runs after convert(), so mode is already a string. "LIVE" becomes "Live" and is kept; "live
// trading" becomes "Live Trading", matches none of the three and is stored as "Paper". An unknown
// mode is thus no error, and save() can still return true.
void TradingModeCRUD::apply_rules(Json& converted, const Json& given) const {
  const std::string mode = title_each_word(trim(converted["mode"].get<std::string>()));
  if (mode == "Live" || mode == "Paper" || mode == "Backtest") {
    converted["mode"] = mode;
  } else {
    settings_crud_log().warning("[TradingModeCRUD.save] Invalid mode {}, defaulting to Paper", py_repr(given["mode"]));
    converted["mode"] = "Paper";
  }
}

// True does not prove that the wanted mode was stored, since an unknown one is written as Paper.
bool TradingModeCRUD::set_mode(const Json& mode, DatabaseConnector* db) const {
  Json current = get(db);
  current["mode"] = mode;
  return save(current, db);
}

// The limit of 0 on the counts and the percentage keeps negative numbers from being stored.
ReEntryCRUD::ReEntryCRUD()
    : SettingsGroupCRUD("reentry", "ReEntryCRUD",
                        {{"allow_reentry", Kind::Truth, true, true},
                         {"min_candles_after_sl", Kind::Whole, 3, false, 0.0},
                         {"min_candles_after_tp", Kind::Whole, 1, false, 0.0},
                         {"min_candles_after_signal", Kind::Whole, 2, false, 0.0},
                         {"min_candles_default", Kind::Whole, 2, false, 0.0},
                         {"same_direction_only", Kind::Truth, false, true},
                         {"require_new_signal", Kind::Truth, true, true},
                         {"price_filter_enabled", Kind::Truth, true, true},
                         {"price_filter_pct", Kind::Decimal, 5.0, false, 0.0},
                         {"max_reentries_per_day", Kind::Whole, 0, false, 0.0}}) {}

// Raw fields pass through convert() unchanged.
TokenCRUD::TokenCRUD()
    : SettingsGroupCRUD("token", "TokenCRUD",
                        {{"access_token", Kind::Raw, ""},
                         {"refresh_token", Kind::Raw, ""},
                         {"issued_at", Kind::Raw, ""},
                         {"expires_at", Kind::Raw, ""}}) {}

std::string TokenCRUD::get_access_token(DatabaseConnector* db) const {
  // Copied out, because the object get() returns is gone after this statement.
  const Json v = get(db)["access_token"];
  if (v.is_null()) return "";
  // A raw value may decode to something other than a string; callers still get text.
  return v.is_string() ? v.get<std::string>() : py_str(v);
}

bool TokenCRUD::save_token(const std::string& access_token, const std::string& refresh_token,
                           const std::optional<std::string>& issued_at, const std::optional<std::string>& expires_at,
                           DatabaseConnector* db) const {
  // All four fields are passed, so nothing of the previous token remains: without expires_at an
  // empty string replaces the old expiry, and without issued_at the current stamp is used.
  return save(Json{{"access_token", access_token},
                   {"refresh_token", refresh_token},
                   {"issued_at", issued_at ? *issued_at : storage_time::stamp()},
                   {"expires_at", expires_at ? *expires_at : std::string()}},
              db);
}

// This and the accessors below build their object on the first call; the language makes that safe
// when several threads arrive at once.
BrokerageCRUD& brokerage() {
  static BrokerageCRUD instance;
  return instance;
}
DailyTradeCRUD& daily_trade() {
  static DailyTradeCRUD instance;
  return instance;
}
ProfitStoplossCRUD& profit_stoploss() {
  static ProfitStoplossCRUD instance;
  return instance;
}
TradingModeCRUD& trading_mode() {
  static TradingModeCRUD instance;
  return instance;
}
ReEntryCRUD& reentry() {
  static ReEntryCRUD instance;
  return instance;
}
TokenCRUD& tokens() {
  static TokenCRUD instance;
  return instance;
}

}  // namespace kestrelvane
