#pragma once

#include "Orvane/model/query.pb.h"
#include "json/node.h"
#include "json/reader.h"

namespace nodra::schema {

// Reads a back-office filter clause through the identifier shortcut. The five
// text members and "idValue" (int64) are read into a working copy; other
// members are skipped even when `reader` refuses unknown keys, and null in
// place of the whole filter counts as an object with no members. Then a value
// of exactly "#id#" is emptied, and a non-zero "idValue" makes the clause
// `value` = the number, `operator` "=", `condition` "AND".
// A fault leaves the filter as it was and stops `reader` with that fault,
// which then wins over any fault found before.
void read_filter(json::Reader& reader, const json::Node& value, Orvane::model::Filter& filter);

}  // namespace nodra::schema
