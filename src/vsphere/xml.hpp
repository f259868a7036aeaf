#pragma once
// Reading vSphere's XML answers. pugixml keeps prefixes in element names, so
// every lookup here goes by local name; xsi:type tells the class of a
// polymorphic value (controllers, backings, VLAN specifications, ...).
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace km::vsphere::xml {

// The name without its namespace prefix.
std::string_view local(std::string_view name);
// The first child element with this local name (an empty node when none).
pugi::xml_node child(pugi::xml_node n, std::string_view name);
// A dotted path of child names, e.g. "linkSpeed.speedMb".
pugi::xml_node path(pugi::xml_node n, std::string_view dotted);
// Every child element with this local name, in document order.
std::vector<pugi::xml_node> children(pugi::xml_node n, std::string_view name);
// Every child element (array values).
std::vector<pugi::xml_node> elements(pugi::xml_node n);
// The xsi:type of a value without prefix ("" when none).
std::string_view xsiType(pugi::xml_node n);

// Values of a node; absent nodes give the zero value.
std::string str(pugi::xml_node n);
int64_t num(pugi::xml_node n, int64_t absent = 0);
bool flag(
    pugi::xml_node n);  // false when absent; no default argument, so flag(n, "path") is never flag(n, bool)
// xsd:dateTime in UTC; the zero time when absent or malformed.
base::Time time(pugi::xml_node n);

// Shorthands for a child of n by dotted path.
inline std::string str(pugi::xml_node n, std::string_view p) { return str(path(n, p)); }
inline int64_t num(pugi::xml_node n, std::string_view p, int64_t absent = 0) {
  return num(path(n, p), absent);
}
inline bool flag(pugi::xml_node n, std::string_view p) { return flag(path(n, p)); }
std::vector<std::string> strs(pugi::xml_node n, std::string_view name);

// Text escaped for element content and attribute values.
std::string escape(std::string_view s);

}  // namespace km::vsphere::xml
