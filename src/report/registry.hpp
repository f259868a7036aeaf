#pragma once
// The fixed, ordered registry of the 30 views: ids, groups, labels, tab
// names, descriptions, columns and the row builder of each, with a row
// counter for the large views.
#include <span>
#include <string_view>
#include <vector>

#include "report/index.hpp"
#include "report/model.hpp"

namespace km::report {

using RowBuilder = std::vector<Row> (*)(const Index&);
// Texts a filter finds in a row but the table does not show, one per row.
using SearchBuilder = std::vector<std::string> (*)(const Index&);
// The exact number of rows a RowBuilder makes, counted without making them.
using RowCounter = size_t (*)(const Index&);

struct ViewDef {
  std::string_view id;
  std::string_view group;
  std::string_view label;
  std::string_view tab;
  std::string_view description;
  std::span<const std::string_view> columns;
  RowBuilder rows;
  SearchBuilder hidden = nullptr;
  // Set for the large views, which are then built on their first request.
  RowCounter count = nullptr;
  // How many of the last columns are shown only when asked for.
  size_t optional = 0;
};

// The 30 entries in report order.
std::span<const ViewDef> registry();
// The entry of a view id, or nullptr.
const ViewDef* viewSpec(std::string_view id);
// The label of a registered view, or the id itself.
std::string_view viewLabel(std::string_view id);

}  // namespace km::report
