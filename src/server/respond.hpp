#pragma once
// The small pieces every endpoint uses: the JSON answer, the JSON error body
// {"error": text}, plain-text answers, and the bounded JSON body reader.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "server/http.hpp"

namespace km::server {

// Sets the JSON content type and the status, then writes what `fill` writes
// (compact, one line break at the end). Write errors are ignored: the client
// has gone away.
void writeJSON(http::ResponseWriter& w, int status, const std::function<void(base::JsonWriter&)>& fill);
// The same with a value that is already JSON text (without the line break).
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json);
void writeError(http::ResponseWriter& w, int status, std::string_view message);
// A plain-text answer: the message and a line break.
void writePlain(http::ResponseWriter& w, int status, std::string_view message);

// Reads the body through a limit of `limit` bytes and parses its first JSON
// value (the rest of the body is not read). Over the limit: 413 "request body
// too large"; anything else that fails: 400 "invalid JSON body". The answer
// has then been written and nothing is returned.
std::optional<boost::json::value> decodeJSON(http::ResponseWriter& w, http::Request& r, uint64_t limit);

// The reading step of decodeJSON: the first JSON value of the body, or the
// error (http::errBodyTooLarge over the limit).
base::Result<boost::json::value> readJSON(http::Request& r, uint64_t limit);

// A member of an object, matched exactly first and then without regard to
// letter case (ASCII), as request bodies are read.
const boost::json::value* member(const boost::json::object& o, std::string_view key);
// Reads a text member: absent or null leaves `out` unchanged; another type
// fails.
bool readString(const boost::json::object& o, std::string_view key, std::string& out);

}  // namespace km::server
