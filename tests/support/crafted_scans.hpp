#pragma once
// Scan files within every element budget whose records would take far more
// memory than their bytes: what a hostile local program could upload.
#include <string>
#include <string_view>
#include <vector>

namespace km::testsupport {

inline std::string repeat(std::string_view s, size_t n, std::string_view sep = ",") {
  std::string out;
  out.reserve((s.size() + sep.size()) * n);
  for (size_t i = 0; i < n; ++i) {
    if (i) out.append(sep);
    out.append(s);
  }
  return out;
}

struct CraftedScan {
  const char* name;
  std::string body;
};

inline std::vector<CraftedScan> craftedScans() {
  const std::string vms25 = R"("vms":[)" + repeat(R"({"disks":[)" + repeat("{}", 25) + "]}", 200'000) + "]";
  const std::string hostsFiles =
      R"("hosts":[)" + repeat("{}", 20'000) + R"(],"files":[)" + repeat("{}", 2'000'000) + "]";
  return {
      {"200,000 empty VMs", R"({"schemaVersion":1,"vms":[)" + repeat("{}", 200'000) + "]}"},
      {"200,000 VMs of 25 empty disks", R"({"schemaVersion":1,)" + vms25 + "}"},
      {"and 20,000 hosts and 2,000,000 files", R"({"schemaVersion":1,)" + hostsFiles + "," + vms25 + "}"},
  };
}

}  // namespace km::testsupport
