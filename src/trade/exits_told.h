// Which trades' exits went out on Telegram, kept outside the database so that
// it survives what the database lost. A run whose database refused writes can
// be killed after its exit was told but before the exit's rows were written;
// the restart then closes that trade again from the broker's book and would
// tell it a second time.
//
// The fact is written only once Telegram took the message, in a small file
// beside the database ("exits_told": one "YYYY-MM-DD <entry key>" line per
// trade of the last days), replaced whole through a temporary file, fsync and
// rename, so a kill leaves the old file or the new one. When it cannot be
// written (a full disk refuses it as it refuses the database) a restart may
// tell that exit again: a message twice is better than a closed loss never
// told. A kill between Telegram's answer and the write does the same.
//
// Threads: any thread; one process-wide lock serialises the file's readers
// and writers.
#pragma once

#include <string>
#include <vector>

#include "data/order_record.h"

namespace kestrelvane::exits_told {

// Whether the exit of the trade `entry_key` was told. False for an empty key,
// and when the file cannot be read.
bool told(const std::string& entry_key);

// Keeps that the exit of `entry_key` was told (lines older than a week go);
// false, logged, when the file could not be written.
bool mark(const std::string& entry_key);

// The entry key the rows of `records` share (one trade); empty when none of
// them has a row with one (an older version's rows) or the rows cannot be read.
std::string trade_of(const std::vector<OrderRecord>& records);

}  // namespace kestrelvane::exits_told
