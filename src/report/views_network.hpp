#pragma once
// Network views: VM network adapters, standard switches and port groups,
// distributed switches and port groups, VMkernel adapters and host physical
// NICs. The row builders are declared with all the others in builders.hpp;
// this header holds the helpers of these views that the tests read.
#include <span>
#include <string>

namespace km::report {

// The first address with exactly three "." characters (an IPv4 address), or
// nullptr when there is none.
const std::string* firstIPv4(std::span<const std::string> ips);

}  // namespace km::report
