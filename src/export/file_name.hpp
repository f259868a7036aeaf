#pragma once
// Download names for the exports of every edition.
#include <string>
#include <string_view>

#include "inventory/records.hpp"

namespace km::exporter {

// "kestrelmark-<server>-<middle>-<YYYYMMDD-HHMM>.<ext>": the server name with
// every character other than an ASCII letter, digit, "-" or "." replaced by
// "_" and cut to 64 characters; the collection time in the computer's local
// zone (the zero time unconverted).
std::string fileName(const inventory::Inventory& inv, std::string_view middle, std::string_view extension);

}  // namespace km::exporter
