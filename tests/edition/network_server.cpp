// A program on the core with a network-mode extension, for the browser test
// of the sign-in screen: it serves TLS on a port of 127.0.0.1 with a
// certificate made at start, and knows the accounts given with -accounts
// ("user:password,user:password").
#include <memory>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "edition/edition.hpp"
#include "server/http/tls.hpp"
#include "test_certificate.hpp"

namespace {

using namespace km;

// The six base hooks are stubs; the work is done by the other two interfaces. flags binds
// accounts_ to the command line, and networkMode reads it, so the flags must be parsed before
// networkMode is called.
class TestNetwork final : public edition::Extension, public edition::Flagger, public edition::Network {
 public:
  server::http::Files assets() override { return nullptr; }
  void augment(report::Report&, const inventory::Inventory&) override {}
  void reset() override {}
  void routes(server::Router&, edition::Host&) override {}
  std::vector<std::string> scripts() override { return {}; }
  edition::JsonValue state() override { return {}; }

  void flags(base::FlagSet& set) override { set.stringFlag("accounts", accounts_, "user:password,..."); }

  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger&) override {
    auto cert = editiontest::makeTestCertificate();
    auto tls = server::http::tlsServerContext(cert.certificatePem, cert.keyPem);
    if (!tls) return base::fail(tls.error());
    // Port 0 lets the system pick a free port, so the URL and the accepted host can only be put
    // together once the listener is open.
    auto l = server::http::Listener::listen("127.0.0.1", 0);
    if (!l) return base::fail(l.error());
    l->useTls(*tls);
    edition::NetworkConfig cfg;
    std::string host = "localhost:" + std::to_string(l->port());
    cfg.url = "https://" + host + "/";
    cfg.hosts = {host};
    cfg.listener = std::move(*l);
    cfg.selfSigned = true;
    // Shared by the two lambdas below, which are called after this method has returned.
    auto known = std::make_shared<std::map<std::string, std::string>>();
    // Cuts views into accounts_ without copying. With "a:x,b:y:z" the first round stores a with x
    // and leaves b:y:z, which is split at its first colon into b and y:z. An item without a colon
    // is skipped, and a name given twice keeps its last password.
    std::string_view rest = accounts_;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto colon = item.find(':');
      if (colon != std::string_view::npos)
        (*known)[std::string(item.substr(0, colon))] = item.substr(colon + 1);
    }
    cfg.authenticate = [known](const base::Context&, const std::string& user, const std::string& password) {
      auto it = known->find(user);
      if (it == known->end() || it->second != password) return base::Status(base::fail("wrong password"));
      return base::Status();
    };
    cfg.stamp = [known](const std::string& user) -> std::optional<std::string> {
      if (!known->contains(user)) return std::nullopt;
      // The stamp is the same at each call, so a known user's session never ends through a changed
      // stamp.
      return "1";
    };
    return std::optional<edition::NetworkConfig>(std::move(cfg));
  }

 private:
  std::string accounts_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return km::app::Main("Test", std::make_shared<TestNetwork>(), std::move(args));
}
