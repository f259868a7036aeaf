#pragma once
// The server as an extension's routes see it.
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "edition/credentials.hpp"
#include "edition/session.hpp"
#include "inventory/records.hpp"
#include "log/logger.hpp"
#include "report/model.hpp"
#include "server/http/request.hpp"
#include "server/http/response_writer.hpp"

namespace km::edition {

using server::http::Request;
using server::http::ResponseWriter;
// Percent-decoding of a path segment, as the router decodes it.
using server::http::unescape;
// Writes one JSON value.
using JsonValue = std::function<void(base::JsonWriter&)>;
using ReportPtr = std::shared_ptr<const report::Report>;

class Host {
 public:
  virtual ~Host() = default;
  // Opens a vSphere session as a command's Tools do; without a fingerprint
  // the certificate trusted for the server is used, and a listed one of the
  // team service always.
  virtual base::Result<SessionPtr> connect(const base::Context& ctx, const Credentials& credentials) = 0;
  // Opens a vSphere session for the signed-in `user` as the connect form
  // does: a fingerprint counts only when it was just offered to that user for
  // that server (it is then remembered as trusted), and a refused
  // certificate is offered to them.
  virtual base::Result<SessionPtr> connectFor(const base::Context& ctx, const Credentials& credentials,
                                              const std::string& user) = 0;
  // A scan of `server` for `user` failed with `err`: a refused certificate is
  // offered to the user as connectFor does. Gives the error to keep.
  virtual base::Error refused(const std::string& user, const std::string& server, base::Error err) = 0;
  // Why a connect or scan failed, in a few plain words ("connection
  // refused"), for a note in the page.
  virtual std::string plainReason(const base::Error& err) const = 0;
  // The refused certificate in `err` as the connect answer's "certificate"
  // object, or an empty function when the error is about something else.
  virtual JsonValue certificate(const base::Error& err) const = 0;
  // Reads a scan file from the request body, or answers the request itself.
  virtual std::optional<inventory::Inventory> decodeScan(ResponseWriter& w, Request& r) = 0;
  // False after answering 413 when keeping what the program now holds (such
  // as a freshly collected inventory) and building the report again would
  // pass the program's memory limit. `doing` begins the text ("Adding vc2 to
  // the report"), `it` names the step again ("adding it").
  virtual bool roomToKeep(ResponseWriter& w, std::string_view doing, std::string_view it) const = 0;
  // The current inventory, or none.
  virtual InventoryPtr inventory() const = 0;
  // The report the client is shown (its index holds the inventory shown,
  // combined when there are several sources), or none.
  virtual ReportPtr report() const = 0;
  // Makes an inventory current as an import does.
  virtual base::Status load(InventoryPtr inventory) = 0;
  virtual const log::Logger& log() const = 0;
  // False after answering 409 when a scan runs.
  virtual bool notBusy(ResponseWriter& w) const = 0;
  // Builds the report again from the current inventory; false when there is
  // none.
  virtual bool rebuild() = 0;
  // Marks the server busy if it was not, giving the function that clears it
  // again; nothing when it was busy already.
  virtual std::optional<std::function<void()>> tryBusy() = 0;
  // The answer for a failed connect.
  virtual void writeConnectError(ResponseWriter& w, const base::Error& err) = 0;
  // The JSON error body {"error": message}.
  virtual void writeError(ResponseWriter& w, int status, std::string_view message) = 0;
  virtual void writeJSON(ResponseWriter& w, int status, const JsonValue& value) = 0;
  // The state answer for this request.
  virtual void writeState(ResponseWriter& w, Request& r) = 0;
};

}  // namespace km::edition
