#pragma once
// Writing an inventory as a scan file: one compact line and a line break, keys
// in field order, omitted-when-empty keys left out, never-filled lists as null.
#include <string>

#include "base/json.hpp"
#include "inventory/records.hpp"

namespace km::inventory {

// Writes `inv` and ends the document (JsonWriter::finish). No I/O of its own:
// the writer's flush function receives the bytes.
void WriteScanFile(const Inventory& inv, base::JsonWriter& w);

// The scan file as one string (tests, small inventories).
std::string EncodeScanFile(const Inventory& inv);

}  // namespace km::inventory
