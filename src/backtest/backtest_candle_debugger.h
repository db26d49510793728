// The candle debugger: one typed record per bar the backtest replay looked at
// (what the strategy saw and decided, the position as the bar opened, the
// option bar and the TP/SL levels, or why the bar was skipped), kept in memory
// up to a cap and written at the end of the run to the candle-debug file.
//
// The file: {"meta": {"total_candles", "generated_at"}, "candles": [...]},
// two-space indentation, pure ASCII (\u escapes, surrogate pairs beyond the
// basic plane), non-finite numbers as the bare tokens NaN, Infinity, -Infinity.
// read_candle_debug_file reads it back leniently (those tokens accepted,
// missing or null keys read as absent).
//
// Threads: a debugger belongs to the backtest thread. record() only takes down
// what the bar showed; the record itself is made on the debugger's own worker
// thread, in order, and every reader (size, get_entries, save, bar_index)
// first waits for the records handed over so far. Records are immutable once
// made and shared (the result's debugger_entries point at the same ones), so
// any thread may read them after the hand-over.
//
// Failures: record logs at DEBUG and skips the bar; save logs at ERROR and
// gives false; the reader gives nothing with an error text.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/value.h"
#include "backtest/backtest_option_pricer.h"
#include "data/signal_types.h"
#include "data/trade_state.h"

namespace kestrelvane {

class EvaluatedView;
struct EngineConfig;
class TradeState;

// Numbers of a record: nothing is JSON null; NaN and infinities stay as they are.
using DebugNumber = std::optional<double>;

// A record's texts and lists. The debugger makes the tens of thousands of
// records of a run in blocks of memory of their own, a thousand or so records
// each, so that they take no allocation of their own and fill the memory
// without gaps (a record then keeps its whole block). A record made or copied
// anywhere else uses the ordinary heap.
using DebugText = std::pmr::string;
template <typename T>
using DebugList = std::pmr::vector<T>;

struct DebugOptionBlock {
  DebugText symbol;  // derivative + strike + "CE"/"PE"
  DebugNumber open, high, low, close;
  DebugText price_source;  // "real" / "synthetic"
};

struct DebugRule {
  long long index = 0;
  DebugText rule = "?";
  bool passed = false;
  DebugNumber weight{};
  DebugNumber lhs{};
  DebugNumber rhs{};
  Json lhs_shift = 0;  // as the rule result gives it
  Json rhs_shift = 0;
  DebugText detail;
  std::optional<DebugText> error;
};

struct DebugGroup {
  DebugText name;  // BUY_CALL, BUY_PUT, EXIT_CALL, EXIT_PUT, HOLD
  DebugNumber confidence{};
  DebugNumber threshold{};
  bool fired = false;
  DebugList<DebugRule> rules;
};

struct DebugIndicator {
  DebugText key;
  bool pair = true;  // {last, prev}; false: a single value in `last`
  DebugNumber last{};
  DebugNumber prev{};
};

struct DebugPosition {
  std::optional<DebugText> current;  // "CALL", "PUT" or nothing
  std::optional<DebugText> entry_time;
  DebugNumber entry_spot;
  DebugNumber entry_option;
  std::optional<long long> strike;
  long long bars_in_trade = 0;
  DebugNumber buy_price;
  DebugNumber trailing_high;
};

struct DebugTpSl {
  DebugNumber tp_price, sl_price, trailing_sl_price, index_sl_level, current_option_price;
  bool tp_hit = false;
  bool sl_hit = false;
  bool trailing_sl_hit = false;
  bool index_sl_hit = false;
};

struct CandleDebugRecord {
  long long bar_index = 0;
  DebugText time;  // "2025-01-06 09:20:00"
  DebugNumber spot_open{}, spot_high{}, spot_low{}, spot_close{};
  std::optional<DebugOptionBlock> option{};
  DebugList<DebugIndicator> indicators;
  DebugList<DebugGroup> signal_groups;
  DebugText resolved_signal = "WAIT";
  DebugText bt_override;
  DebugText explanation;
  DebugText action;  // "SKIP" or a signal action
  DebugPosition position{};
  std::optional<DebugText> skip_reason{};
  DebugTpSl tp_sl{};
};

using DebugRecordPtr = std::shared_ptr<const CandleDebugRecord>;

// _r: 4 decimals (ties to even on the binary value); NaN and infinities kept.
double _r(double x);
// _r of a dynamic value: null and booleans give nothing, a number its _r,
// anything else nothing.
DebugNumber _r(const Json& v);
// "%Y-%m-%d %H:%M:%S", plus "+HHMM" for a time that carries a zone.
std::string _dt_str(const DateTime& t);
std::optional<std::string> _dt_str(const std::optional<DateTime>& t);

// What record() needs of the open position (the replay's tracker).
struct DebugPositionInput {
  std::optional<DateTime> entry_time;
  std::optional<double> entry_spot;
  std::optional<double> entry_price;
  std::optional<int> strike;
  int bars_in_trade = 0;
  std::optional<double> trailing_high;
};

class CandleDebugger {
 public:
  static constexpr std::size_t DEFAULT_MAX_CANDLES = 50000;

  explicit CandleDebugger(bool debug_mode = true, std::size_t max_candles = DEFAULT_MAX_CANDLES);

  const bool debug_mode;
  const std::size_t max_candles;

  // One record for the bar (nothing at all with debug_mode off). The trade
  // state is read for the position and the buy price. `view`, when given, is
  // what the result's maps are built from: the record is then made from it
  // without building them.
  void record(const DateTime& time, double open, double high, double low, double close,
              const SignalResultPtr& signal_result, std::string_view action, const TradeState& state,
              const DebugPositionInput& position, const std::optional<std::string>& skip_reason = std::nullopt,
              std::optional<DebugOptionBlock> option = std::nullopt, std::optional<DebugTpSl> tp_sl = std::nullopt,
              std::shared_ptr<const EvaluatedView> view = nullptr);

  // Counts a bar's record without making it when the cap would drop it
  // anyway: when at least `to_follow` more records are sure to come after it.
  // The dropped records come first, so this holds only until a record has
  // been made; false when the record is to be made (or debug_mode is off).
  // The first such bar given with its evaluation shows how much memory the
  // records to come will take, and the worker readies it while it waits.
  bool skip_dropped(std::size_t to_follow, const SignalResultPtr& signal_result = nullptr,
                    const std::shared_ptr<const EvaluatedView>& view = nullptr);
  // Whether skip_dropped will skip such a bar without reading its evaluation.
  bool drops_unread(std::size_t to_follow) const { return drops(to_follow) && _sized; }

  // Writes the file to `path` (folders created): a temporary file made
  // exclusively beside it (mode 0600), forced to the disk, then renamed over
  // it. With `keep_existing` an existing file is never replaced: "_2", "_3" …
  // go before the extension, and the file, replacing nothing, is left to the
  // system to write out; the name written is left in `written`. False (logged) on
  // failure or with debug_mode off.
  bool save(const std::filesystem::path& path, bool keep_existing = false,
            std::filesystem::path* written = nullptr) const;

  std::vector<DebugRecordPtr> get_entries() const;
  void clear();
  std::size_t size() const;
  long long bar_index() const;

  ~CandleDebugger();
  CandleDebugger(const CandleDebugger&) = delete;
  CandleDebugger& operator=(const CandleDebugger&) = delete;

  // What record() took down for one bar.
  struct Pending;
  struct PendingIndicator;
  struct Batch;

 private:
  // Whether the cap drops a bar's record with `to_follow` records sure to come after it.
  bool drops(std::size_t to_follow) const { return debug_mode && !_recording && to_follow >= max_candles; }
  class Worker;
  // Waits until every bar handed over has its record (or failed to get one).
  void finish() const;
  // One bar put into the batch going over by `fill(bar, batch)`, or nothing
  // when that throws (the replay thread).
  template <class Fill>
  void take_down(Fill&& fill);
  // The values of an evaluation the record is made from (the replay thread).
  void take_typed(Pending& bar, Batch& batch, const SignalResult& sr, const EvaluatedView& view);
  // Makes one record and keeps it (the worker thread).
  void build(const Pending& bar, const Batch& batch, Worker& worker);

  // The indicator keys the bars handed over point at, held for the run (the replay thread).
  const std::string* held_key(const std::shared_ptr<const std::string>& key, std::size_t position);
  std::vector<std::shared_ptr<const std::string>> _keys;
  std::unique_ptr<Worker> _worker;  // started by the first record
  std::deque<DebugRecordPtr> _entries;
  // Each entry's text as the file holds it, written by the worker as the
  // records come into a nameless temporary file, so that saving only copies
  // them out: where each entry's text starts there. Without that file (none
  // could be made or written) the save writes the records themselves.
  struct Spool;
  std::unique_ptr<Spool> _spool;
  // The block of memory the next records are made in (the worker).
  class RecordBlock;
  std::shared_ptr<RecordBlock> _block;
  // Bars skipped with and without an evaluation (the replay thread counts
  // them): the worker readies memory for the records to come from their share.
  std::atomic<std::size_t> _skipped_evaluated{0};
  std::atomic<std::size_t> _skipped_plain{0};
  long long _bar_index = 0;
  bool _recording = false;  // a bar has gone over for its record (the replay thread)
  bool _sized = false;      // a bar has gone over to measure a record (the replay thread)
};

// The text of one record as the file writes it (indentation 2, ASCII).
std::string debug_record_json(const CandleDebugRecord& record);
// The whole file's text.
std::string candle_debug_file_text(const std::vector<DebugRecordPtr>& records, const DateTime& generated_at);

struct CandleDebugFile {
  long long total_candles = 0;
  std::string generated_at;
  std::vector<DebugRecordPtr> candles;
};
// Reads a candle-debug file's text (or a file); nothing with `error` set when
// it is not one.
std::optional<CandleDebugFile> parse_candle_debug_text(std::string_view text, std::string* error = nullptr);
std::optional<CandleDebugFile> read_candle_debug_file(const std::filesystem::path& path, std::string* error = nullptr);
// One record's text (an element of "candles"); with `summary`, without its
// indicators and its groups' rules. Nothing, with `error` set, when it is not one.
std::optional<CandleDebugRecord> parse_candle_debug_record(std::string_view text, bool summary = false,
                                                           std::string* error = nullptr);

}  // namespace kestrelvane
