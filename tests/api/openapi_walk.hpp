#pragma once
// Walks the routers of a server under test and checks that its API document
// describes every route they hold, and nothing they do not.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>

#include "api/harness.hpp"
#include "base/text.hpp"

namespace km::apitest {

// The document the server serves, checked against its routers; gives it.
inline boost::json::object expectEveryRouteDescribed(Harness& h) {
  Response r = h.call("GET", "/api/openapi.json");
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return {};
  boost::json::object doc = r.json().as_object();
  const boost::json::object& paths = doc.at("paths").as_object();
  // The routes outside the described operations: the catch-all of the API,
  // the edition's files, the index page and the client's files.
  const std::set<std::string> others = {"/api/", "/ext/", "GET /{$}", "/"};
  size_t operations = 0;
  for (const std::string& pattern : h.srv->routePatterns()) {
    size_t space = pattern.find(' ');
    std::string path = space == std::string::npos ? pattern : pattern.substr(space + 1);
    if (space == std::string::npos || !path.starts_with("/api/")) {
      EXPECT_TRUE(others.contains(pattern)) << pattern << " is neither described nor a catch-all";
      continue;
    }
    ++operations;
    std::string method = base::asciiLower(pattern.substr(0, space));
    const boost::json::value* item = paths.if_contains(path);
    const boost::json::value* op = item ? item->as_object().if_contains(method) : nullptr;
    if (!op) {
      ADD_FAILURE() << pattern << " is not in the document";
      continue;
    }
    EXPECT_FALSE(op->as_object().at("summary").as_string().empty()) << pattern;
    EXPECT_FALSE(op->as_object().at("responses").as_object().empty()) << pattern;
  }
  size_t described = 0;
  for (const auto& item : paths) described += item.value().as_object().size();
  EXPECT_EQ(described, operations) << "the document holds operations no router serves";
  EXPECT_GT(operations, 20u);
  return doc;
}

}  // namespace km::apitest
