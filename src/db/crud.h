// The storage layer's public face: the connector (get_db, reset_db), the
// key/value access kv(), the settings groups brokerage(), daily_trade(),
// profit_stoploss(), trading_mode(), reentry(), tokens(), and the record tables
// strategies(), sessions(), orders(), daily_pnl(). See each header for the
// thread and failure contracts.
#pragma once

#include "db/connector.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"
#include "db/records_crud.h"
