#pragma once
// The answer being written, and an answer kept in memory.
#include <boost/beast/http/fields.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/http/request.hpp"

namespace km::server::http {

// The status and headers go out with the first body bytes that leave the
// buffer, or at the end.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& header() = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (sending the status 200 first if none was set).
  virtual base::Status write(std::string_view data) = 0;
  // Pushes everything written so far to the client.
  virtual base::Status flush() = 0;
  virtual bool wroteHeader() const = 0;
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// An answer kept in memory: for tests and for recording an answer to replay.
class Recorder : public ResponseWriter {
 public:
  Fields& header() override { return header_; }
  void writeHeader(int status) override {
    if (!wrote_) status_ = status, wrote_ = true;
  }
  base::Status write(std::string_view data) override {
    writeHeader(200);
    body_.append(data);
    return {};
  }
  base::Status flush() override {
    writeHeader(200);
    return {};
  }
  bool wroteHeader() const override { return wrote_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const Fields& fields() const { return header_; }

 private:
  Fields header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

// "Not Found", "OK", ...
std::string_view statusText(int status);

}  // namespace km::server::http
