// The service's listen address, its names, the Host values they give and the
// printed URL.
#include "plus/network/service_address.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace km::plus::network {
namespace {

TEST(ServiceAddress, ParsesListen) {
  // An empty ip stands for a listen text without an address. The refused ports 0 and 65536 lie
  // just outside 1 to 65535, "443x" shows that the whole port text must be a number, and of the
  // two host names only localhost is taken, as 127.0.0.1.
  struct Case {
    std::string text;
    bool ok;
    std::string ip;
    uint16_t port;
  } cases[] = {
      {":7443", true, "", 7443},
      {"127.0.0.1:8443", true, "127.0.0.1", 8443},
      {"[::1]:443", true, "::1", 443},
      {"localhost:9000", true, "127.0.0.1", 9000},
      {"0.0.0.0:7443", true, "0.0.0.0", 7443},
      {"7443", false, "", 0},
      {":0", false, "", 0},
      {":65536", false, "", 0},
      {"example.com:443", false, "", 0},
      {":443x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parseListen(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // The value may be read only on success and the error only on refusal, so the two are checked
    // apart.
    if (c.ok) {
      EXPECT_EQ(r->ip, c.ip) << c.text;
      EXPECT_EQ(r->port, c.port) << c.text;
    } else {
      EXPECT_TRUE(r.error().message().starts_with("invalid -listen \"" + c.text + "\""))
          << r.error().message();
    }
  }
}

TEST(ServiceAddress, NamesHostsAndUrl) {
  // Names are trimmed and put in lower case, IPv6 brackets are dropped, and the order is kept: the
  // first name is the one in the URL below.
  auto names = serviceNames(" Audit.Example.com, 10.0.0.5 ,[fe80::1]", *parseListen(":7443"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"audit.example.com", "10.0.0.5", "fe80::1"}));
  // The brackets come back here, since an IPv6 address is full of colons and the port would not
  // stand out.
  EXPECT_EQ(acceptedHosts(*names, 7443),
            (std::vector<std::string>{"audit.example.com:7443", "10.0.0.5:7443", "[fe80::1]:7443"}));
  // Clients leave out the default https port, so on 443 each name is accepted with and without it:
  // two names give four values.
  EXPECT_EQ(acceptedHosts({"a.example", "::1"}, 443),
            (std::vector<std::string>{"a.example:443", "a.example", "[::1]:443", "[::1]"}));
  EXPECT_EQ(serviceUrl(*names, 7443), "https://audit.example.com:7443/");
  EXPECT_EQ(serviceUrl({"::1"}, 443), "https://[::1]/");

  // An underscore and an empty label between two dots are both refused.
  EXPECT_FALSE(serviceNames("bad_name", {}));
  EXPECT_FALSE(serviceNames("a..b", {}));

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  auto dflt = serviceNames("", *parseListen("127.0.0.1:7443"));
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->back(), "127.0.0.1");  // a loopback listen address is a name as well
  // Without a listen address there is nothing to add, so the default name stands alone.
  auto all = serviceNames("", *parseListen(":7443"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace km::plus::network
