#include "vsphere/soap.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "vsphere/xml.hpp"

namespace km::vsphere {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kOp = "Post";
constexpr uint64_t kBodyLimit = uint64_t{2} << 30;  // a page of 500 large VMs stays far below

// Shuts the socket down when the context ends, so a blocked read or write
// returns at once. The fd is withdrawn under the lock before the call
// returns, so a late callback never touches a reused descriptor.
class AbortOnDone {
 public:
  AbortOnDone(const base::Context& ctx, int fd) : a_(std::make_shared<State>()) {
    a_->fd = fd;
    // The callback holds its own reference to the state, so it can still lock and read it if it
    // runs while or after this object is destroyed.
    reg_ = ctx.onDone([a = a_] {
      std::lock_guard lk(a->mu);
      a->fired = true;
      if (a->fd >= 0) ::shutdown(a->fd, SHUT_RDWR);
    });
  }
  ~AbortOnDone() {
    std::lock_guard lk(a_->mu);
    a_->fd = -1;
  }
  bool fired() const {
    std::lock_guard lk(a_->mu);
    return a_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    int fd = -1;
    bool fired = false;
  };
  std::shared_ptr<State> a_;
  base::Context::Registration reg_;
};

// When AbortOnDone shuts the socket, the read or write fails with an ordinary socket error; the
// context's error is the real cause, so it wins.
base::Error ctxOr(const base::Context& ctx, base::Error e) {
  if (auto ce = ctx.err()) return *ce;
  return e;
}

base::Error sysError(const boost::system::error_code& ec) { return base::Error(ec.message()); }

// vCenter compresses its answers when asked; a page of 500 VMs shrinks
// about tenfold, which matters on a WAN link.
base::Result<std::string> gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::fail("gzip: cannot initialise");
  std::string out;
  out.resize(std::max<size_t>(in.size() * 4, 4096));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // The buffer doubles only when full and stops at kBodyLimit: 1000 bytes of input start with
    // 4096 bytes of output, then 8192, and so on. Growing may move the data, which is why next_out
    // is set anew on each pass.
    if (z.total_out == out.size()) {
      if (out.size() >= kBodyLimit) {
        inflateEnd(&z);
        return base::fail("gzip: answer too large");
      }
      out.resize(std::min<uint64_t>(out.size() * 2, kBodyLimit));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - z.total_out, 1u << 30));
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return base::fail("gzip: invalid compressed answer");
    }
    // Output space is left but the input is used up before the end marker, so the stream was cut
    // short; without this test the loop would go on with nothing to feed it.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return base::fail("gzip: truncated compressed answer");
    }
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

}  // namespace

// A missing node gives an empty MoRef, which lets callers test empty() instead of checking each
// node first.
MoRef moref(pugi::xml_node n) {
  MoRef r;
  if (!n) return r;
  r.type = xml::local(n.attribute("type").value());
  r.value = n.child_value();
  return r;
}

std::string morefXML(std::string_view element, const MoRef& r) {
  return fmt::format("<{0} type=\"{1}\">{2}</{0}>", element, xml::escape(r.type), xml::escape(r.value));
}

// Walks from the outermost error down its causes and stops at the first fault whose type matches,
// so a fault stays findable after callers have wrapped it. Keep err alive while using the result.
const Fault* faultOf(const base::Error& err, std::string_view type) {
  for (const base::Error* e = &err; e; e = e->cause())
    if (auto* f = static_cast<const Fault*>(e->payload(typeid(Fault))); f && f->Type == type) return f;
  return nullptr;
}

std::optional<Fault> decodeFault(pugi::xml_node body) {
  pugi::xml_node f = xml::child(body, "Fault");
  if (!f) return std::nullopt;
  Fault out;
  std::string code = xml::str(xml::child(f, "faultcode"));
  std::string text = xml::str(xml::child(f, "faultstring"));
  // The fault string is the server's sentence for people; the fault code
  // ("ServerFaultCode") is SOAP's and says nothing to them.
  out.Message = text.empty() ? code : text;
  if (pugi::xml_node d = xml::child(f, "detail")) {
    for (pugi::xml_node c : xml::elements(d)) {
      std::string_view t = xml::xsiType(c);
      if (t.empty()) {
        t = xml::local(c.name());
        if (t.ends_with("Fault")) t.remove_suffix(5);
      }
      out.Type = std::string(t);
      break;
    }
  }
  return out;
}

base::Error urlError(std::string op, std::string url, base::Error inner) {
  std::string text = fmt::format("{} \"{}\": {}", op, url, inner.message());
  // The text is built before this line because op and url are moved from here; inner is copied,
  // since it is needed once more as the cause.
  URLError u{std::move(op), std::move(url), inner};
  return base::Error::typed(std::move(u), std::move(text)).causedBy(std::move(inner));
}

base::Error redactURLError(base::Error err) {
  for (const base::Error* e = &err; e; e = e->cause())
    if (auto* u = static_cast<const URLError*>(e->payload(typeid(URLError)))) return u->Inner;
  return err;
}

pugi::xml_node Response::returnval() const { return xml::child(body, "returnval"); }

// Streams in the pool are built on these two contexts. Client declares impl_ before idle_, so the
// pooled connections are destroyed first; keep that order.
struct Client::Impl {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
};

struct Client::Conn {
  asio::ssl::stream<tcp::socket> stream;
  // Bytes read beyond the current parse step wait here for the next one, so the buffer has to stay
  // with its connection.
  boost::beast::flat_buffer buf;
  Conn(asio::io_context& ioc, asio::ssl::context& ssl) : stream(ioc, ssl) {}
};

Client::Client(Endpoint ep, std::string pin) : ep_(std::move(ep)), pin_(std::move(pin)), impl_(new Impl) {
  // Our own check runs after the handshake; the system roots stay the
  // system's (SSL_CERT_FILE / SSL_CERT_DIR honoured as OpenSSL does).
  impl_->ssl.set_verify_mode(asio::ssl::verify_none);
  // Fills the store that dial passes to verifyPinned; with verify_none the handshake does not
  // decide on the chain itself.
  SSL_CTX_set_default_verify_paths(impl_->ssl.native_handle());
  SSL_CTX_set_min_proto_version(impl_->ssl.native_handle(), TLS1_2_VERSION);
}

Client::~Client() = default;

// Takes the whole pool under the lock and closes it outside, so other callers are not held up by
// the socket work. Connections in use are not in the pool and are left alone.
void Client::closeIdleConnections() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    drop.swap(idle_);
  }
  for (auto& c : drop) {
    boost::system::error_code ec;
    c->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.lowest_layer().close(ec);
  }
}

std::string Client::cookie() const {
  std::lock_guard lk(mu_);
  return cookie_;
}

base::Result<std::unique_ptr<Client::Conn>> Client::dial(const base::Context& ctx) {
  if (auto e = ctx.err()) return base::fail(*e);
  stats_.dials++;
  // getaddrinfo cannot be interrupted: a slow DNS server must not hold a
  // cancelled or timed-out connect, so names are looked up under ctx.
  auto lookup = [host = ep_.hostname, port = ep_.port]() -> base::Result<tcp::resolver::results_type> {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec)
      return base::fail(
          base::Error::typed(DNSError{host}, "the server name " + host + " was not found: " + ec.message()));
    return results;
  };
  boost::system::error_code ec;
  asio::ip::make_address(ep_.hostname, ec);
  auto found = ec ? untilDone<tcp::resolver::results_type>(ctx, lookup) : lookup();
  if (!found) return base::fail(found.error());
  const auto& results = *found;
  auto conn = std::make_unique<Conn>(impl_->ioc, impl_->ssl);
  auto& sock = conn->stream.next_layer();
  base::Error last("the server name " + ep_.hostname + " has no address");
  bool connected = false;
  for (const auto& r : results) {
    boost::system::error_code oe;
    if (sock.is_open()) sock.close(oe);
    sock.open(r.endpoint().protocol(), oe);
    if (oe) {
      last = sysError(oe);
      continue;
    }
    int fd = sock.native_handle();
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, r.endpoint().data(), static_cast<socklen_t>(r.endpoint().size()));
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      // Wait in short steps so a cancel or deadline ends the dial promptly.
      for (;;) {
        if (auto ce = ctx.err()) return base::fail(*ce);
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        if (n > 0) {
          socklen_t len = sizeof(err);
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    ::fcntl(fd, F_SETFL, flags);
    if (err == 0) {
      connected = true;
      break;
    }
    last = base::Error("cannot reach " + r.endpoint().address().to_string() + " on port " + ep_.port + ": " +
                       std::string(std::strerror(err)));
  }
  if (!connected) return base::fail(last);
  sock.set_option(tcp::no_delay(true), ec);

  boost::system::error_code ipc;
  asio::ip::make_address(ep_.hostname, ipc);
  if (ipc) SSL_set_tlsext_host_name(conn->stream.native_handle(), ep_.hostname.c_str());
  {
    AbortOnDone guard(ctx, sock.native_handle());
    conn->stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      if (auto ce = ctx.err()) return base::fail(*ce);
      return base::fail("the secure connection (TLS) could not be set up: " + ec.message());
    }
  }
  if (auto v = verifyPinned(ep_.hostname, pin_, conn->stream.native_handle(),
                            SSL_CTX_get_cert_store(impl_->ssl.native_handle()));
      !v)
    return base::fail(v.error());
  return conn;
}

// Writes one request and reads one whole answer on c. The other reference arguments report back to
// call, and anyRead turns true once a complete response header has arrived, after which the
// request is not sent again.
base::Result<std::string> Client::exchange(const base::Context& ctx, Conn& c, const std::string& body,
                                           int& status, bool& keepAlive, std::string& location,
                                           bool& anyRead) {
  http::request<http::string_body> req{http::verb::post, "/sdk", 11};
  req.set(http::field::host, ep_.host);
  req.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  req.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
  req.set("SOAPAction", fmt::format("{}/{}", kNamespace, kAPIVersion));
  if (std::string ck = cookie(); !ck.empty()) req.set(http::field::cookie, "vmware_soap_session=" + ck);
  req.set(http::field::accept_encoding, "gzip");
  req.keep_alive(true);
  req.body() = body;
  req.prepare_payload();

  AbortOnDone guard(ctx, c.stream.next_layer().native_handle());
  boost::system::error_code ec;
  http::write(c.stream, req, ec);
  if (ec) return base::fail(ctxOr(ctx, sysError(ec)));
  // Both byte counters cover bodies without headers, and received bodies are counted as they
  // arrive, before gunzip.
  stats_.bytesSent += body.size();
  http::response_parser<http::string_body> p;
  p.body_limit(kBodyLimit);
  http::read_header(c.stream, c.buf, p, ec);
  if (ec) return base::fail(ctxOr(ctx, sysError(ec)));
  anyRead = true;
  http::read(c.stream, c.buf, p, ec);
  if (ec) return base::fail(ctxOr(ctx, sysError(ec)));
  auto res = p.release();
  status = static_cast<int>(res.result_int());
  keepAlive = res.keep_alive();
  if (auto loc = res.find(http::field::location); loc != res.end()) location = std::string(loc->value());
  // Beast keeps fields of the same name next to each other, so the loop can stop at the first
  // other name.
  for (auto it = res.find(http::field::set_cookie); it != res.end() && it->name() == http::field::set_cookie;
       ++it) {
    std::string_view v = it->value();
    constexpr std::string_view name = "vmware_soap_session=";
    if (!v.starts_with(name)) continue;
    v.remove_prefix(name.size());
    // Drops the cookie's attributes: "vmware_soap_session=abc; Path=/" stores abc. Without a
    // semicolon the whole rest is kept.
    v = v.substr(0, v.find(';'));
    std::lock_guard lk(mu_);
    cookie_ = std::string(v);
  }
  stats_.bytesReceived += res.body().size();
  if (auto ce = res.find(http::field::content_encoding);
      ce != res.end() && boost::beast::iequals(ce->value(), "gzip"))
    return gunzip(res.body());
  return std::move(res.body());
}

// Makes at most two exchanges. Transport trouble, redirects, malformed XML, faults and other
// statuses come back as errors, in that order of checking.
base::Result<Response> Client::call(const base::Context& ctx, std::string_view bodyXML) {
  stats_.calls++;
  std::string envelope;
  envelope.reserve(bodyXML.size() + 400);
  envelope +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
  envelope += bodyXML;
  envelope += "</soapenv:Body></soapenv:Envelope>";

  std::string answer;
  int status = 0;
  bool keepAlive = false;
  std::string location;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    bool reused = false;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
      }
    }
    if (!conn) {
      auto d = dial(ctx);
      if (!d) return base::fail(redactURLError(urlError(std::string(kOp), ep_.url, d.error())));
      conn = std::move(*d);
    }
    bool anyRead = false;
    auto r = exchange(ctx, *conn, envelope, status, keepAlive, location, anyRead);
    if (!r) {
      // A kept-alive connection the server closed meanwhile: one fresh try.
      if (reused && !anyRead && !ctx.done() && attempt == 0) continue;
      return base::fail(redactURLError(urlError(std::string(kOp), ep_.url, r.error())));
    }
    answer = std::move(*r);
    if (keepAlive) {
      std::lock_guard lk(mu_);
      // The answer has been read to its end, so the next request can start cleanly on this
      // connection. Beyond eight idle ones the connection is simply destroyed when conn goes out
      // of scope.
      if (idle_.size() < 8) idle_.push_back(std::move(conn));
    }
    break;
  }

  if (status >= 300 && status < 400)
    return base::fail(
        fmt::format("server answered with a redirect (HTTP {}) instead of a SOAP answer", status));
  auto doc = std::make_shared<pugi::xml_document>();
  auto pr = doc->load_buffer(answer.data(), answer.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return base::fail(fmt::format("invalid SOAP answer (HTTP {}): {}", status, pr.description()));
  pugi::xml_node env = doc->document_element();
  pugi::xml_node body = xml::child(env, "Body");
  if (xml::local(env.name()) != "Envelope" || !body)
    return base::fail(fmt::format("invalid SOAP answer (HTTP {}): no envelope", status));
  // Faults are looked for before the status is judged, because SOAP servers send them with HTTP
  // 500; the other order would lose the type that faultOf searches for.
  if (auto f = decodeFault(body)) {
    std::string text = f->Message;
    return base::fail(base::Error::typed(std::move(*f), std::move(text)));
  }
  if (status != 200) return base::fail(fmt::format("unexpected HTTP status {}", status));
  Response out;
  // pugixml nodes are bare handles into their document, so the Response carries the document along
  // to keep body valid.
  out.doc = std::move(doc);
  for (pugi::xml_node c = body.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) {
      out.body = c;
      break;
    }
  return out;
}

// Only returns the content; the caller stores it with setContent. A missing root folder or
// property collector is an error, whereas the other references may be empty.
base::Result<ServiceContent> Client::retrieveServiceContent(const base::Context& ctx) {
  auto r = call(
      ctx,
      "<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
      "</RetrieveServiceContent>");
  if (!r) return base::fail(r.error());
  pugi::xml_node rv = r->returnval();
  if (!rv) return base::fail("invalid SOAP answer: no service content");
  ServiceContent sc;
  sc.rootFolder = moref(xml::child(rv, "rootFolder"));
  sc.propertyCollector = moref(xml::child(rv, "propertyCollector"));
  sc.viewManager = moref(xml::child(rv, "viewManager"));
  sc.sessionManager = moref(xml::child(rv, "sessionManager"));
  sc.licenseManager = moref(xml::child(rv, "licenseManager"));
  pugi::xml_node a = xml::child(rv, "about");
  sc.about = About{xml::str(a, "fullName"),   xml::str(a, "version"), xml::str(a, "build"),
                   xml::str(a, "apiVersion"), xml::str(a, "apiType"), xml::str(a, "instanceUuid")};
  if (sc.rootFolder.empty() || sc.propertyCollector.empty())
    return base::fail("invalid SOAP answer: not a vSphere endpoint");
  return sc;
}

}  // namespace km::vsphere
