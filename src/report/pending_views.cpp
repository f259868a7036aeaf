// Placeholders for row builders whose views are still being written. Each
// is removed from here when its real definition lands.
#include "report/builders.hpp"

namespace km::report {}  // namespace km::report
