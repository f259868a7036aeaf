#pragma once
// Text forms shared by the log handlers: level names, attribute values and the
// quoting rules of the key=value line format.
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace km::log {

// "DEBUG", "INFO", "WARN" or "ERROR"; a level between these is the nearest
// lower name with a signed offset ("INFO+2", "DEBUG-4").
std::string levelName(Level level);

// The text form of a value that is not a group: numbers in decimal, times in
// RFC 3339, durations in their standard form, booleans as true or false.
std::string valueText(const Value& v);

}  // namespace km::log
