/*
 * Holds the help's table of contents, its list of pages and the step cards of three of those
 * pages, all as fixed data. The entries of a section lead to pages by name: help_entry_target
 * turns an entry into a page name, which is the entry itself except for two cross-references, and
 * help_cards gives the cards for a page name. Names are compared whole, emoji included, so an
 * entry and its page must be spelled alike to the last code point. Both lookups also reach into
 * the tables by fixed position, which makes the order of sections and pages part of the contract.
 */
#include "backtest/gui/help_catalogue.h"

#include <algorithm>

namespace kestrelvane::help {

// Built on the first call and kept until the program ends, so the reference stays valid and later
// calls cost nothing.
const std::vector<HelpSection>& help_sections() {
  static const std::vector<HelpSection> sections = {
    {"\U0001F3E0 Welcome & Overview",
     {"\U0001F4CB What is Backtesting?", "\U0001F680 Quick Start Guide", "\u2699\uFE0F First-Time Setup", "\U0001F4CA Understanding the Interface"}},
    {"\u2699\uFE0F Configuration Guide",
     {"\U0001F4CB Strategy Tab", "\u23F1 Timeframes Tab", "\U0001F4CA Instrument Tab", "\U0001F6E1 Risk Tab", "\U0001F4B0 Costs Tab", "\u2699 Execution Tab", "\U0001F3AF Complete Walkthrough"}},
    {"\U0001F9E0 Backtest Concepts",
     {"\U0001F4C8 Spot Data & Resampling", "\U0001F4CA Option Pricing", "\u2697\uFE0F Synthetic vs Real Data", "\U0001F3AF Entry & Exit Logic", "\u2696\uFE0F Position Management", "\u23F1\uFE0F Multi-Timeframe Analysis", "\U0001F4C9 Equity Curves"}},
    {"\U0001F4CA Results Interpretation",
     {"\U0001F4C8 Overview Tab", "\U0001F4CB Trade Log Tab", "\U0001F52C Strategy Analysis Tab", "\U0001F4C9 Equity Curve Tab", "\U0001F50D Candle Debug Tab", "\U0001F4CA Understanding Metrics", "\U0001F4C8 Reading Equity Curves"}},
    {"\U0001F4B0 Option Pricing",
     {"\U0001F4C8 Black-Scholes Model", "\U0001F32A\uFE0F Volatility Sources", "\U0001F4CA VIX vs Historical Volatility", "\U0001F4C5 Expiry Calculation", "\u2697\uFE0F Synthetic Price Generation", "\u2705 Real Data Priority"}},
    {"\U0001F6E1\uFE0F Risk Management",
     {"\U0001F3AF Take Profit (TP)", "\U0001F6D1 Stop Loss (SL)", "\U0001F3C3 Trailing Stop Loss", "\U0001F4C9 Index-Based Stop Loss", "\u23F1\uFE0F Max Hold Bars", "\U0001F4CA Risk-Reward Ratios", "\u23F8\uFE0F Sideway Zone Skip"}},
    {"\U0001F4B0 Costs & Execution",
     {"\U0001F4C9 Slippage", "\U0001F4B8 Brokerage", "\U0001F4CA Position Sizing", "\U0001F4B5 Capital Management", "\u26A1 Execution Intervals"}},
    {"\U0001F52C Advanced Features",
     {"\U0001F4CA Multi-Timeframe Analysis", "\U0001F50D Candle Debugger", "\U0001F4E4 Export Results", "\U0001F4E5 Import Configurations", "\U0001F504 Batch Testing"}},
    {"\U0001F527 Troubleshooting",
     {"\u274C Common Errors", "\U0001F50D Debugging Tips", "\U0001F4CA Log Analysis", "\u26A0\uFE0F Performance Issues", "\u2753 FAQ"}},
    {"\u2728 Best Practices",
     {"\U0001F3AF Setting Up Backtests", "\U0001F4CA Avoiding Overfitting", "\U0001F4C8 Interpreting Results", "\u2696\uFE0F Risk Management", "\U0001F504 Iterative Improvement", "\u26A0\uFE0F Common Mistakes"}},
    {"\u2328\uFE0F Keyboard Shortcuts",
     {}},
    {"\U0001F4DA Glossary",
     {}},
  };
  return sections;
}

// Pages stand in the order in which the sections list their entries, without the two
// cross-references of Advanced Features, which have no page of their own. Like the sections, the
// list is built once and lives until the program ends.
const std::vector<HelpPage>& help_pages() {
  // Positions 1, 3 and 10 are looked up by help_cards, and 16 and 22 by help_entry_target, so a
  // page added or removed before one of them means changing those numbers too. The pages of kind
  // Card are the same three that help_cards knows; a further one needs its own card list and a
  // branch there. Equity Curves and Equity Curve Tab share the last field, equity_curve_tab, and
  // the former also carries the latter's name as its third field.
  static const std::vector<HelpPage> pages = {
    {"\U0001F4CB What is Backtesting?", HelpPageKind::Text, "", "what_is_backtesting"},
    {"\U0001F680 Quick Start Guide", HelpPageKind::Card, "", "quick_start_guide"},
    {"\u2699\uFE0F First-Time Setup", HelpPageKind::Text, "", "first_time_setup"},
    {"\U0001F4CA Understanding the Interface", HelpPageKind::Card, "", "understanding_the_interface"},
    {"\U0001F4CB Strategy Tab", HelpPageKind::Text, "", "strategy_tab"},
    {"\u23F1 Timeframes Tab", HelpPageKind::Text, "", "timeframes_tab"},
    {"\U0001F4CA Instrument Tab", HelpPageKind::Text, "", "instrument_tab"},
    {"\U0001F6E1 Risk Tab", HelpPageKind::Text, "", "risk_tab"},
    {"\U0001F4B0 Costs Tab", HelpPageKind::Text, "", "costs_tab"},
    {"\u2699 Execution Tab", HelpPageKind::Text, "", "execution_tab"},
    {"\U0001F3AF Complete Walkthrough", HelpPageKind::Card, "\U0001F3AF Complete Walkthrough: Testing a Strategy", "complete_walkthrough"},
    {"\U0001F4C8 Spot Data & Resampling", HelpPageKind::Text, "", "spot_data_resampling"},
    {"\U0001F4CA Option Pricing", HelpPageKind::Text, "", "option_pricing"},
    {"\u2697\uFE0F Synthetic vs Real Data", HelpPageKind::Text, "", "synthetic_vs_real_data"},
    {"\U0001F3AF Entry & Exit Logic", HelpPageKind::Text, "", "entry_exit_logic"},
    {"\u2696\uFE0F Position Management", HelpPageKind::Text, "", "position_management"},
    {"\u23F1\uFE0F Multi-Timeframe Analysis", HelpPageKind::Text, "", "multi_timeframe_analysis"},
    {"\U0001F4C9 Equity Curves", HelpPageKind::Text, "\U0001F4C9 Equity Curve Tab", "equity_curve_tab"},
    {"\U0001F4C8 Overview Tab", HelpPageKind::Text, "", "overview_tab"},
    {"\U0001F4CB Trade Log Tab", HelpPageKind::Text, "", "trade_log_tab"},
    {"\U0001F52C Strategy Analysis Tab", HelpPageKind::Text, "", "strategy_analysis_tab"},
    {"\U0001F4C9 Equity Curve Tab", HelpPageKind::Text, "", "equity_curve_tab"},
    {"\U0001F50D Candle Debug Tab", HelpPageKind::Text, "", "candle_debug_tab"},
    {"\U0001F4CA Understanding Metrics", HelpPageKind::Text, "", "understanding_metrics"},
    {"\U0001F4C8 Reading Equity Curves", HelpPageKind::Text, "", "reading_equity_curves"},
    {"\U0001F4C8 Black-Scholes Model", HelpPageKind::Text, "", "black_scholes_model"},
    {"\U0001F32A\uFE0F Volatility Sources", HelpPageKind::Text, "", "volatility_sources"},
    {"\U0001F4CA VIX vs Historical Volatility", HelpPageKind::Text, "", "vix_vs_historical_volatility"},
    {"\U0001F4C5 Expiry Calculation", HelpPageKind::Text, "", "expiry_calculation"},
    {"\u2697\uFE0F Synthetic Price Generation", HelpPageKind::Text, "", "synthetic_price_generation"},
    {"\u2705 Real Data Priority", HelpPageKind::Text, "", "real_data_priority"},
    {"\U0001F3AF Take Profit (TP)", HelpPageKind::Text, "", "take_profit_tp"},
    {"\U0001F6D1 Stop Loss (SL)", HelpPageKind::Text, "", "stop_loss_sl"},
    {"\U0001F3C3 Trailing Stop Loss", HelpPageKind::Text, "", "trailing_stop_loss"},
    {"\U0001F4C9 Index-Based Stop Loss", HelpPageKind::Text, "", "index_based_stop_loss"},
    {"\u23F1\uFE0F Max Hold Bars", HelpPageKind::Text, "", "max_hold_bars"},
    {"\U0001F4CA Risk-Reward Ratios", HelpPageKind::Text, "", "risk_reward_ratios"},
    {"\u23F8\uFE0F Sideway Zone Skip", HelpPageKind::Text, "", "sideway_zone_skip"},
    {"\U0001F4C9 Slippage", HelpPageKind::Text, "", "slippage"},
    {"\U0001F4B8 Brokerage", HelpPageKind::Text, "", "brokerage"},
    {"\U0001F4CA Position Sizing", HelpPageKind::Text, "", "position_sizing"},
    {"\U0001F4B5 Capital Management", HelpPageKind::Text, "", "capital_management"},
    {"\u26A1 Execution Intervals", HelpPageKind::Text, "", "execution_intervals"},
    {"\U0001F4E4 Export Results", HelpPageKind::Text, "", "export_results"},
    {"\U0001F4E5 Import Configurations", HelpPageKind::Text, "", "import_configurations"},
    {"\U0001F504 Batch Testing", HelpPageKind::Text, "", "batch_testing"},
    {"\u274C Common Errors", HelpPageKind::Text, "", "common_errors"},
    {"\U0001F50D Debugging Tips", HelpPageKind::Text, "", "debugging_tips"},
    {"\U0001F4CA Log Analysis", HelpPageKind::Text, "", "log_analysis"},
    {"\u26A0\uFE0F Performance Issues", HelpPageKind::Text, "", "performance_issues"},
    {"\u2753 FAQ", HelpPageKind::Text, "\u2753 Frequently Asked Questions", "faq"},
    {"\U0001F3AF Setting Up Backtests", HelpPageKind::Text, "\U0001F3AF Setting Up Backtests - Best Practices", "setting_up_backtests"},
    {"\U0001F4CA Avoiding Overfitting", HelpPageKind::Text, "", "avoiding_overfitting"},
    {"\U0001F4C8 Interpreting Results", HelpPageKind::Text, "\U0001F4C8 Interpreting Results - Best Practices", "interpreting_results"},
    {"\u2696\uFE0F Risk Management", HelpPageKind::Text, "\u2696\uFE0F Risk Management - Best Practices", "risk_management"},
    {"\U0001F504 Iterative Improvement", HelpPageKind::Text, "", "iterative_improvement"},
    {"\u26A0\uFE0F Common Mistakes", HelpPageKind::Text, "\u26A0\uFE0F Common Mistakes to Avoid", "common_mistakes"},
    {"\u2328\uFE0F Keyboard Shortcuts", HelpPageKind::Text, "", "keyboard_shortcuts"},
    {"\U0001F4DA Glossary", HelpPageKind::Text, "", "glossary"},
  };
  return pages;
}

namespace {

const std::vector<HelpCard> kQuickStartCards = {
    {"1\uFE0F\u20E3 Select Your Strategy",
     "Open the \U0001F4CB Strategy tab of the settings sidebar and pick a strategy from the list. The one marked with "
     "\u26A1 is the strategy active in live trading. Check that it has rules and at least one enabled group."},
    {"2\uFE0F\u20E3 Set Date Range",
     "On the \U0001F4CA Instrument tab choose the index and the From and To dates. The range starts as the last 30 "
     "days; use at least 30 days, and expect a range of more than a year to take a while."},
    {"3\uFE0F\u20E3 Configure Risk Parameters",
     "On the \U0001F6E1 Risk tab keep Take Profit at 30 % and Stop Loss at 25 % for a first run, and decide whether "
     "to skip the 12:00\u201314:00 sideway zone."},
    {"4\uFE0F\u20E3 Set Costs",
     "On the \U0001F4B0 Costs tab start with slippage 0.25 %, brokerage \u20B940 per lot and an initial capital of "
     "\u20B91,00,000."},
    {"5\uFE0F\u20E3 Choose Timeframes",
     "On the \u23F1 Timeframes tab tick the timeframes to analyse. 5m is ticked at first; two or three timeframes are "
     "a good start."},
    {"6\uFE0F\u20E3 Configure Execution",
     "On the \u2699 Execution tab pick the execution interval (5 minutes to begin with) and choose India VIX or "
     "historical volatility for option pricing."},
    {"7\uFE0F\u20E3 Run Backtest",
     "Press \u25B6 Run Backtest in the bottom bar. The progress bar shows how far the replay has gone; Stop ends the "
     "run early."},
    {"8\uFE0F\u20E3 Analyze Results",
     "Read the Overview cards first, then the Trade Log, the Equity Curve and the Candle Debug tab to see why each "
     "trade happened."},
};

// The tab names and the counts of six are written out by hand, so a tab added to or removed from
// either panel has to be carried over here. The sidebar's six tabs also have a help page each, at
// positions 4 to 9 in the same order.
const std::vector<HelpCard> kInterfaceCards = {
    {"\U0001F4C8 Results Panel (Left/Center)",
     "Six tabs with the results of the last run: Overview (summary cards and the configuration used), Trade Log, "
     "Strategy Analysis, Equity Curve, Candle Debug and this Help."},
    {"\u2699\uFE0F Settings Sidebar (Right)",
     "Six tabs of settings for the next run: Strategy, Timeframes, Instrument, Risk, Costs and Execution. Every run "
     "reads them when you press Run."},
    {"\U0001F3AE Bottom Bar",
     "The status text of the run, the progress bar, and the \u25B6 Run Backtest and Stop buttons."},
};

// One worked example told in order, where later steps rely on the settings of earlier ones. The
// capital of 100,000 is the same amount that the quick start writes in Indian grouping as
// 1,00,000. The lot size, like the other figures, is fixed text and does not follow the instrument
// settings.
const std::vector<HelpCard> kWalkthroughCards = {
    {"Step 1: Strategy Selection",
     "Build or check the strategy in the Strategy Editor of the Kestrelvane window first. In the sidebar's Strategy "
     "tab select it and read its statistics: rule count, minimum confidence (60 % by default) and enabled groups "
     "out of five."},
    {"Step 2: Backtest Configuration",
     "Instrument tab: NIFTY, weekly expiry, lot size 65 (taken from the index), 1 lot, the last 30 days. Timeframes "
     "tab: 5m and 15m."},
    {"Step 3: Risk Setup",
     "Risk tab: Take Profit 30 %, Stop Loss 25 %, sideway zone skip on."},
    {"Step 4: Costs",
     "Costs tab: slippage 0.25 %, brokerage \u20B940 per lot, initial capital \u20B9100,000."},
    {"Step 5: Execution",
     "Execution tab: 5-minute interval, India VIX on, auto-export off for the first run."},
    {"Step 6: Run and Analyze",
     "Press \u25B6 Run Backtest. When it ends, check the net P&L, win rate, profit factor and maximum drawdown on the "
     "Overview, then open a few trades in the Candle Debug tab."},
    {"Step 7: Iterate",
     "Change one setting at a time, run again and compare. Keep a later period aside to confirm what you find."},
};

// Gives help_cards something lasting to refer to when a page has no cards, so callers can loop
// over the result without a null check.
const std::vector<HelpCard> kNoCards;

}  // namespace

// Expects a page name, not a section title or a cross-reference entry; pass an entry through
// help_entry_target first. An unknown or empty name and a text page all give the empty list rather
// than an error. The card lists are set up at program start, not on first use like the sections
// and pages, so this must not be called from the static initialisers of another source file.
const std::vector<HelpCard>& help_cards(std::string_view page_name) {
  const auto& pages = help_pages();
  // Comparing with the table's own name instead of a second literal keeps a renamed page working,
  // but ties the branch to the page's position.
  if (page_name == pages[1].name) return kQuickStartCards;
  if (page_name == pages[3].name) return kInterfaceCards;
  if (page_name == pages[10].name) return kWalkthroughCards;
  return kNoCards;
}

// Advanced Features lists two topics that other sections already cover, under names that match no
// page: its Multi-Timeframe Analysis has a different emoji from the page, and its Candle Debugger
// is the Candle Debug Tab page. Both comparisons take the names from the tables, so rewording an
// entry is harmless, while reordering that section's entries sends them to the wrong page.
std::string_view help_entry_target(std::string_view entry) {
  const auto& advanced = help_sections()[7].entries;  // the advanced features' two cross-references
  const auto& pages = help_pages();
  if (entry == advanced[0]) return pages[16].name;  // the concepts' multi-timeframe page
  if (entry == advanced[1]) return pages[22].name;  // the results' candle debug page
  // Other text comes back unchanged and unchecked, so a name without a page passes through. The
  // result then views the caller's own characters and is valid only as long as they are, whereas
  // the two redirected names live in the page table.
  return entry;
}

}  // namespace kestrelvane::help
