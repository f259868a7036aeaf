#pragma once
// The SOAP client for the vSphere Web Services API: envelopes in urn:vim25,
// HTTP/1.1 keep-alive connections over TLS (a small pool, safe for concurrent
// callers), the session cookie, faults decoded by type, redirects returned
// rather than followed. Every call is bounded by a Context and aborts its
// socket when the context ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "vsphere/trust.hpp"

namespace km::vsphere {

inline constexpr std::string_view kNamespace = "urn:vim25";
inline constexpr std::string_view kAPIVersion = "9.1.0.0";

struct MoRef {
  std::string type;
  std::string value;
  bool empty() const { return value.empty(); }
  friend bool operator==(const MoRef&, const MoRef&) = default;
};
MoRef moref(pugi::xml_node n);
// <name type="T">value</name>
std::string morefXML(std::string_view element, const MoRef& r);

// A SOAP fault: its vSphere type (NotAuthenticated, NoPermission,
// InvalidLogin, ...) and the server's message.
struct Fault {
  std::string Type;
  std::string Message;
};
// The fault of that type anywhere in the chain, or nullptr.
const Fault* faultOf(const base::Error& err, std::string_view type);
inline bool isFault(const base::Error& err, std::string_view type) { return faultOf(err, type) != nullptr; }
// Decodes the fault of an envelope body; nullopt when there is none.
std::optional<Fault> decodeFault(pugi::xml_node body);

// Runs `fn`, a call that blocks and cannot be interrupted (a name lookup), on
// a thread of its own and waits for it only while ctx lasts: when ctx ends
// first its error is returned at once and the late result is dropped.
template <class T>
base::Result<T> untilDone(const base::Context& ctx, std::function<base::Result<T>()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool ended = false;
    std::optional<base::Result<T>> out;
  };
  if (auto e = ctx.err()) return base::fail(*e);
  auto st = std::make_shared<State>();
  std::thread([st, fn = std::move(fn)] {
    auto r = fn();
    {
      std::lock_guard lk(st->mu);
      st->out.emplace(std::move(r));
      st->finished = true;
    }
    st->cv.notify_all();
  }).detach();
  auto reg = ctx.onDone([st] {
    {
      std::lock_guard lk(st->mu);
      st->ended = true;
    }
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->finished || st->ended; });
  if (st->finished) return std::move(*st->out);
  lk.unlock();
  return base::fail(*ctx.err());
}

// The server name could not be resolved (found with base::as<DNSError>).
struct DNSError {
  std::string Name;  // the name that was looked up
};

// An HTTP client error that names the request URL: `op "url": inner`.
struct URLError {
  std::string Op;
  std::string URL;
  base::Error Inner;
};
base::Error urlError(std::string op, std::string url, base::Error inner);
// Drops the request URL from such an error (anywhere at the top of the chain).
base::Error redactURLError(base::Error err);

// One decoded answer: the document and the body's first element.
struct Response {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node body;  // e.g. <RetrievePropertiesExResponse>
  pugi::xml_node returnval() const;
};

struct About {
  std::string fullName, version, build, apiVersion, apiType, instanceUuid;
};

struct ServiceContent {
  MoRef rootFolder, propertyCollector, viewManager, sessionManager, licenseManager;
  About about;
};

// Traffic counters (for benchmarks and tests).
struct Stats {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> dials{0};
};

class Client {
 public:
  // `pin` is the canonical fingerprint trusted besides the system store.
  Client(Endpoint ep, std::string pin);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request whose body element is `bodyXML` (with xmlns="urn:vim25").
  base::Result<Response> call(const base::Context& ctx, std::string_view bodyXML);

  base::Result<ServiceContent> retrieveServiceContent(const base::Context& ctx);
  const ServiceContent& content() const { return sc_; }
  void setContent(ServiceContent sc) { sc_ = std::move(sc); }

  void closeIdleConnections();
  const Endpoint& endpoint() const { return ep_; }
  const Stats& stats() const { return stats_; }

 private:
  struct Conn;
  base::Result<std::unique_ptr<Conn>> dial(const base::Context& ctx);
  base::Result<std::string> exchange(const base::Context& ctx, Conn& c, const std::string& body, int& status,
                                     bool& keepAlive, std::string& location, bool& anyRead);
  std::string cookie() const;

  Endpoint ep_;
  std::string pin_;
  ServiceContent sc_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::string cookie_;
  Stats stats_;
};

}  // namespace km::vsphere
