// The adapters built into the program. The core is a static library, so an
// adapter's own file is linked only when something calls into it: this list
// is that call. Each adapter fills in its two slot lines below (its
// declaration and its call) and touches nothing else here, so adapters landing
// at the same time do not edit the same lines.
//
// An adapter's register function is one line:
//   void register_zerodha_broker() {
//     BrokerFactory::register_broker(BrokerType::ZERODHA, [](TradeState* state,
//         std::shared_ptr<BrokerageSetting> setting) { return std::make_shared<ZerodhaBroker>(state, setting); });
//   }
#include "broker/BrokerFactory.h"

namespace kestrelvane {

// --- declarations ------------------------------------------------------------
// slot fyers:
void register_fyers_broker();
// slot zerodha:
void register_zerodha_broker();
// slot dhan:
void register_dhan_broker();
// slot angelone:
void register_angelone_broker();
// slot upstox:
void register_upstox_broker();
// slot shoonya:
void register_shoonya_broker();
// slot aliceblue:
void register_aliceblue_broker();
// slot flattrade:
void register_flattrade_broker();
// -----------------------------------------------------------------------------

void register_builtin_brokers() {
  // slot fyers:
  register_fyers_broker();
  // slot zerodha:
  register_zerodha_broker();
  // slot dhan:
  register_dhan_broker();
  // slot angelone:
  register_angelone_broker();
  // slot upstox:
  register_upstox_broker();
  // slot shoonya:
  register_shoonya_broker();
  // slot aliceblue:
  register_aliceblue_broker();
  // slot flattrade:
  register_flattrade_broker();
}

}  // namespace kestrelvane
