// Placeholders for row builders whose views are still being written. Each
// is removed from here when its real definition lands.
#include "report/builders.hpp"

namespace km::report {

std::vector<Row> healthRows(const Index&) { return {}; }
std::shared_ptr<const Overview> overview(const Index&) { return nullptr; }

}  // namespace km::report
