// Placeholders for row builders whose views are still being written. Each
// is removed from here when its real definition lands.
#include "report/builders.hpp"

namespace km::report {

std::vector<Row> diskRows(const Index&) { return {}; }
std::vector<Row> partitionRows(const Index&) { return {}; }
std::vector<Row> datastoreRows(const Index&) { return {}; }
std::vector<Row> hbaRows(const Index&) { return {}; }
std::vector<Row> multipathRows(const Index&) { return {}; }
std::vector<Row> fileRows(const Index&) { return {}; }

std::vector<Row> nicRows(const Index&) { return {}; }
std::vector<Row> vswitchRows(const Index&) { return {}; }
std::vector<Row> portGroupRows(const Index&) { return {}; }
std::vector<Row> dvSwitchRows(const Index&) { return {}; }
std::vector<Row> dvPortRows(const Index&) { return {}; }
std::vector<Row> vmkRows(const Index&) { return {}; }
std::vector<Row> hostNICRows(const Index&) { return {}; }

std::vector<Row> snapshotRows(const Index&) { return {}; }
std::vector<Row> toolsRows(const Index&) { return {}; }
std::vector<Row> orphanRows(const Index&) { return {}; }
std::vector<Row> mediaRows(const Index&) { return {}; }
std::vector<Row> hwRows(const Index&) { return {}; }
std::vector<Row> overcommitRows(const Index&) { return {}; }
std::vector<Row> poweredOffRows(const Index&) { return {}; }
std::vector<Row> licenseRows(const Index&) { return {}; }
std::vector<Row> buildRows(const Index&) { return {}; }
std::vector<Row> sourceRows(const Index&) { return {}; }

int64_t hwNumber(std::string_view) { return 0; }
int64_t maxHWVersion(std::string_view) { return 0; }
int64_t esxiMajor(std::string_view) { return 0; }
Tone licenseExpiryTone(const base::Time&, const base::Time&) { return Tone::None; }

std::vector<Row> healthRows(const Index&) { return {}; }
std::shared_ptr<const Overview> overview(const Index&) { return nullptr; }

}  // namespace km::report
