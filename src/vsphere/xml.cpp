/*
 * Finds elements in a pugixml tree, turns their text into strings, numbers, flags and times, and
 * escapes text for use in XML. The lookups and the readers are chained by the shorthands in the
 * header: num(n, "a.b") runs path, which calls child for each part, and then reads the node found.
 * A failed lookup gives an empty node, which passes through the remaining steps and ends as the
 * reader's absent value, so callers need no checks in between. No state is kept between calls.
 */
#include "vsphere/xml.hpp"

#include <charconv>
#include <cstring>

namespace km::vsphere::xml {

// Returns a view into the argument, so it lives only as long as the name passed in: "xsi:type"
// gives "type".
std::string_view local(std::string_view name) {
  auto i = name.find(':');
  return i == std::string_view::npos ? name : name.substr(i + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local(c.name()) == name) return c;
  return {};
}

pugi::xml_node path(pugi::xml_node n, std::string_view dotted) {
  // Each round takes one part off the front: "port.portgroupKey" looks up port, then portgroupKey.
  // The loop ends early at a missing element, and an empty path returns n itself.
  while (n && !dotted.empty()) {
    auto i = dotted.find('.');
    n = child(n, dotted.substr(0, i));
    dotted = i == std::string_view::npos ? std::string_view{} : dotted.substr(i + 1);
  }
  return n;
}

std::vector<pugi::xml_node> children(pugi::xml_node n, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local(c.name()) == name) out.push_back(c);
  return out;
}

std::vector<pugi::xml_node> elements(pugi::xml_node n) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) out.push_back(c);
  return out;
}

std::string_view xsiType(pugi::xml_node n) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    // The usual prefix is accepted without looking up its declaration.
    if (name == "xsi:type") return local(a.value());
    if (name.size() > 5 && name.ends_with(":type")) {
      // Another prefix bound to the schema-instance namespace.
      std::string_view pre = name.substr(0, name.size() - 5);
      // Searches outwards from the element for the prefix's declaration. The nearest one decides,
      // hence the break: an inner declaration hides an outer one.
      for (pugi::xml_node p = n; p; p = p.parent()) {
        std::string decl = "xmlns:" + std::string(pre);
        if (pugi::xml_attribute ns = p.attribute(decl.c_str())) {
          if (std::string_view(ns.value()) == "http://www.w3.org/2001/XMLSchema-instance")
            return local(a.value());
          break;
        }
      }
    }
  }
  return {};
}

std::string str(pugi::xml_node n) { return n ? std::string(n.child_value()) : std::string(); }

// Gives absent for unreadable text as well as for a missing node. The whole text must be a number:
// "12a" stops at the "a" and is refused.
int64_t num(pugi::xml_node n, int64_t absent) {
  if (!n) return absent;
  std::string_view s = n.child_value();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size()) return v;
  // Unsigned values above 2^63 (world wide names) keep their bits.
  uint64_t u = 0;
  auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), u);
  // 18446744073709551615 doesn't fit the signed parse above and comes out as -1 here.
  if (ec2 == std::errc() && p2 == s.data() + s.size()) return static_cast<int64_t>(u);
  return absent;
}

bool flag(pugi::xml_node n) {
  if (!n) return false;
  std::string_view s = n.child_value();
  return s == "true" || s == "1";
}

base::Time time(pugi::xml_node n) {
  if (!n) return {};
  std::string s = n.child_value();
  // xsd:dateTime may lack a zone; vSphere always sends one, but read the
  // bare form as UTC rather than dropping it.
  bool zoned = s.size() > 19 && (s.back() == 'Z' || s.back() == 'z' || s[s.size() - 3] == ':');
  // A bare time has 19 characters and, like one ending in "+02:00", a colon third from the end, so
  // only the length test tells the two apart.
  if (!zoned) s += 'Z';
  auto t = base::Time::parseRFC3339(s);
  if (!t) return {};
  return t->utc();
}

std::vector<std::string> strs(pugi::xml_node n, std::string_view name) {
  std::vector<std::string> out;
  for (auto c : children(n, name)) out.push_back(str(c));
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going through the input once keeps the "&" of an entity just written from being escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace km::vsphere::xml
