#pragma once
// The JSON text of a report value (a view, a summary, a detail, the
// Overview), for comparing two reports in tests.
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace km::report {

template <class T>
std::string json(const T& value) {
  std::string out;
  base::JsonWriter w([&](std::string_view b) { out.append(b); });
  writeJSON(w, value);
  w.finish();
  return out;
}

}  // namespace km::report
