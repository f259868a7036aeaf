#include "server/respond.hpp"

#include <boost/json/stream_parser.hpp>

#include "base/text.hpp"

namespace km::server {

namespace bhttp = boost::beast::http;

void writeJSON(http::ResponseWriter& w, int status, const std::function<void(base::JsonWriter&)>& fill) {
  w.header().set(bhttp::field::content_type, "application/json; charset=utf-8");
  w.writeHeader(status);
  // A failed write (the client went away) stops the writer.
  base::JsonWriter* self = nullptr;
  // The callback needs the very writer it is passed to, which does not exist yet; `self` is filled
  // in before `fill` can produce output.
  base::JsonWriter jw([&w, &self](std::string_view chunk) {
    if (!w.write(chunk)) self->stop();
  });
  self = &jw;
  fill(jw);
  jw.finish();
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
  w.header().set(bhttp::field::content_type, "application/json; charset=utf-8");
  w.writeHeader(status);
  // A failed write means the client has gone; the connection sees it and closes.
  (void)w.write(json);
  (void)w.write("\n");
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("error", message);
    j.endObject();
  });
}

void writePlain(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  // A failed write means the client has gone; the connection sees it and closes.
  (void)w.write(body);
}

base::Result<boost::json::value> readJSON(http::Request& r, uint64_t limit) {
  r.limitBody(limit);
  boost::json::stream_parser p;
  char buf[16384];
  boost::system::error_code ec;
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    // Passed on as it is, so that decodeJSON can tell a body over the limit from bad JSON.
    if (!n) return base::fail(n.error());
    if (*n == 0) {
      // Some values are complete only at the end of the body: after "12" another digit could still
      // follow, so the parser is not done until finish says so.
      p.finish(ec);
      if (ec || !p.done())
        return base::fail("invalid JSON: " + (ec ? ec.message() : std::string("no value")));
      break;
    }
    size_t off = 0;
    while (off < *n && !p.done()) {
      // Parses piece by piece and stops where the value ends, even in the middle of the buffer.
      off += p.write_some(buf + off, *n - off, ec);
      if (ec) return base::fail("invalid JSON: " + ec.message());
    }
    if (p.done()) break;
  }
  return p.release();
}

std::optional<boost::json::value> decodeJSON(http::ResponseWriter& w, http::Request& r, uint64_t limit) {
  auto v = readJSON(r, limit);
  if (v) return std::move(*v);
  if (base::is(v.error(), http::errBodyTooLarge))
    writeError(w, 413, "request body too large");
  else
    writeError(w, 400, "invalid JSON body");
  return std::nullopt;
}

// With {"Name":1,"NAME":2} the key "NAME" finds 2 by exact match, while "name" finds 1, the first
// that fits. The pointer refers into `o` and is good only as long as the object is.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) return v;
  for (const auto& kv : o)
    if (base::equalFold(std::string_view(kv.key().data(), kv.key().size()), key)) return &kv.value();
  return nullptr;
}

// Absent and null both count as success, so the caller puts the default into `out` beforehand.
bool readString(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = member(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string().data(), v->as_string().size());
  return true;
}

}  // namespace km::server
