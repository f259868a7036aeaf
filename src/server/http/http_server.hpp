#pragma once
// A server that runs one thread per connection with synchronous I/O and a time
// limit for every phase.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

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
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  size_t maxHeaderBytes = 65536;
  size_t maxConnections = 256;
};

class HttpServer {
 public:
  HttpServer(Handler handler, Limits limits, log::Logger logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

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
  // The connection loop: requests one after another until the client, a
  // limit or the server ends it.
  void connection(int fd, std::string remote);
  void beginStop();

  Handler handler_;
  Limits limits_;
  log::Logger log_;
  int stopFd_ = -1;  // readable once stopping: idle connections end
  int killFd_ = -1;  // readable once closing: every connection ends
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  base::Context base_;
};

}  // namespace km::server::http
