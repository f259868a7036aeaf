#pragma once
// A server that runs one thread per connection with synchronous I/O and a time
// limit for every phase.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "server/http/listener.hpp"
#include "server/http/response_writer.hpp"

namespace km::server::http {

// serve() ended because shutdown() or close() was called.
extern const base::ErrorId errServerClosed;  // "http: Server closed"

struct Limits {
  std::chrono::milliseconds readHeader{std::chrono::seconds(10)};
  std::chrono::milliseconds readRequest{std::chrono::seconds(300)};
  std::chrono::milliseconds writeResponse{std::chrono::seconds(1200)};
  // Keep-alive idle time of a connection that has presented the token, and
  // of one that has not (any local program can open those).
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  std::chrono::milliseconds idleBeforeToken{std::chrono::seconds(5)};
  size_t maxHeaderBytes = 65536;
  size_t maxConnections = 256;
  // Of maxConnections, the slots only connections that have presented the
  // token may take.
  size_t tokenHolderSlots = 64;
};

class HttpServer {
 public:
  HttpServer(Handler handler, Limits limits, log::Logger logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The https:// address(es) to name to a browser that sent plain HTTP to
  // the TLS port with this Host; empty leaves the Host as the browser sent
  // it (a plain name only). Set before serve().
  using HttpsAddress = std::function<std::string(std::string_view host)>;
  void setHttpsAddress(HttpsAddress f) { httpsAddress_ = std::move(f); }

  // Accepts connections until shutdown() or close(); then fails with
  // errServerClosed. Any other failure of the listener ends it too.
  base::Status serve(Listener& listener);
  // Stops accepting, closes idle connections and waits for the open requests
  // to finish, or until ctx ends (then the rest are cut off and ctx's error is
  // returned).
  base::Status shutdown(const base::Context& ctx);
  // Cuts every connection off at once and waits for their threads to end.
  void close();

 private:
  // One open connection as the slot keeper sees it.
  struct Slot {
    int fd = -1;
    bool tokenHolder = false;  // a request on it presented the token
    bool busy = false;         // a handler runs
    bool evicted = false;      // closed to make room; on its way out
  };

  // The connection loop: requests one after another until the client, a
  // limit or the server ends it.
  void connection(uint64_t id, int fd, std::string remote, const TlsContext& tls);
  void beginStop();
  // Slot keeping, under mu_. A new connection always gets a slot unless
  // every slot is held by busy or idle token holders: what is over a cap is
  // made room for by closing the oldest connection that can go, in the order
  // of evictionOrder.
  bool roomForNewcomerLocked() const;
  void makeRoomLocked(uint64_t newcomer);
  std::optional<uint64_t> victimLocked(uint64_t newcomer, bool untrustedOnly) const;
  void setBusy(uint64_t id, bool busy);
  void setTokenHolder(uint64_t id);
  bool isTokenHolder(uint64_t id);
  // Ends the connection's slot; its fd may be closed afterwards.
  void releaseSlot(uint64_t id);

  Handler handler_;
  HttpsAddress httpsAddress_;
  Limits limits_;
  log::Logger log_;
  int stopFd_ = -1;  // readable once stopping: idle connections end
  int killFd_ = -1;  // readable once closing: every connection ends
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;               // connection threads running
  std::map<uint64_t, Slot> slots_;  // open connections by arrival, oldest first
  uint64_t nextSlot_ = 0;
  base::Context base_;
};

}  // namespace km::server::http
