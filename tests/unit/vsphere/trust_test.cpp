// Server names, fingerprints, the sign-in input checks and the error forms
// that callers and the user see.
#include "vsphere/trust.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/input_error.hpp"
#include "base/text.hpp"
#include "vsphere/collect.hpp"
#include "vsphere/session.hpp"

namespace km::vsphere {
namespace {

// The table pins three views of one input: host is the trimmed text with brackets and port kept,
// hostname loses both, and port falls back to 443. The port stays text, so "0443" comes back with
// its leading zero.
TEST(parseServer, AcceptsHostsAndAddressesWithOptionalPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"  esx01:8443 \t", "esx01:8443", "esx01", "8443"},
      {"vcenter.example.com", "vcenter.example.com", "vcenter.example.com", "443"},
      {"10.0.0.1", "10.0.0.1", "10.0.0.1", "443"},
      {"[fe80::1]:443", "[fe80::1]:443", "fe80::1", "443"},
      {"[2001:db8::5]", "[2001:db8::5]", "2001:db8::5", "443"},
      {"123.example", "123.example", "123.example", "443"},
      {"esx01:65535", "esx01:65535", "esx01", "65535"},
      {"esx01:0443", "esx01:0443", "esx01", "0443"},
  };
  for (auto& c : cases) {
    auto ep = parseServer(c.in);
    ASSERT_TRUE(ep.has_value()) << c.in;
    EXPECT_EQ(ep->host, c.host) << c.in;
    EXPECT_EQ(ep->hostname, c.hostname) << c.in;
    EXPECT_EQ(ep->port, c.port) << c.in;
    EXPECT_EQ(ep->url, std::string("https://") + c.host + "/sdk");
  }
}

TEST(parseServer, RefusesEverythingElseWithTheSameError) {
  // The list covers blank input, ports outside 1 to 65535 or not numeric, URL parts such as path,
  // query, fragment and user, misplaced hyphens or dots, non-ASCII letters and an unclosed
  // bracket.
  const char* bad[] = {"",           "   ",    "esx01:0",  "esx01:65536", "esx01/",   "esx01?x", "esx01#x",
                       "user@esx01", "esx 01", "-esx01",   "esx01-",      "esx_01",   "a..b",    ".esx01",
                       "esx01.",     "esx01:", "esx01:8x", "esx\\01",     "esx01:-1", "ésx01",   "[fe80::1"};
  for (const char* s : bad) {
    auto ep = parseServer(s);
    ASSERT_FALSE(ep.has_value()) << s;
    EXPECT_TRUE(base::is(ep.error(), errInvalidServer)) << s;
    EXPECT_EQ(ep.error().message(), "server must be a host name or IP address, optionally with :port");
  }
  // A single label may hold 63 bytes; one more is refused.
  EXPECT_FALSE(parseServer(std::string(64, 'a')).has_value());
  EXPECT_TRUE(parseServer(std::string(63, 'a')).has_value());
  EXPECT_FALSE(parseServer(std::string(130, 'a') + "." + std::string(129, 'b')).has_value());  // 260 bytes
}

TEST(ValidHostname, LabelRules) {
  EXPECT_TRUE(validHostname("a-b.c1.d"));
  EXPECT_TRUE(validHostname("123"));
  EXPECT_FALSE(validHostname(""));
  EXPECT_FALSE(validHostname("a..b"));
  // Hyphens are judged per label: the name as a whole starts with a letter, yet its second label
  // "-b" is refused.
  EXPECT_FALSE(validHostname("a.-b"));
  EXPECT_FALSE(validHostname(std::string(64, 'x')));
  // The two escapes are the UTF-8 bytes of one non-ASCII letter. The second escape ends at "n"
  // because that is not a hex digit.
  EXPECT_FALSE(validHostname("m\xc3\xbcnchen"));
}

TEST(parseFingerprint, NormalisesAndRefuses) {
  const std::string canon =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  // 64 digits stand for the 32 bytes of a SHA-256 hash; the canonical form is upper case with a
  // colon between bytes.
  std::string bare = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  EXPECT_EQ(*parseFingerprint(bare), canon);
  EXPECT_EQ(*parseFingerprint("  " + canon + "\n"), canon);
  std::string lowerColons = base::asciiLower(canon);
  EXPECT_EQ(*parseFingerprint(lowerColons), canon);
  // Blank input is a success that yields an empty string, so callers must tell "no fingerprint
  // given" apart from an error.
  EXPECT_EQ(*parseFingerprint("  \t"), "");
  // One byte short (62 digits), one byte long (66), the right length with a non-hex last digit,
  // and plain junk share one error.
  for (std::string b : {bare.substr(0, 62), bare + "ab", bare.substr(0, 63) + "g", std::string("zz")}) {
    auto r = parseFingerprint(b);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_TRUE(base::is(r.error(), errInvalidFingerprint));
    EXPECT_EQ(r.error().message(),
              "certificate fingerprint must be a SHA-256 hash in hex (64 digits, colons optional)");
  }
  // The explicit length is needed because the first byte is NUL; built from the pointer alone, the
  // string would be empty.
  EXPECT_EQ(formatFingerprint(std::string("\x00\xff\x10", 3)), "00:FF:10");
}

TEST(Connect, InputIsCheckedBeforeAnyConnection) {
  auto ctx = base::Context::background();
  // A name of 257 bytes is refused with the same text as an empty one.
  auto r = connect(ctx, "esx01", std::string(257, 'u'), "pw", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "username is required");
  r = connect(ctx, "esx01", "", "pw", "");
  EXPECT_EQ(r.error().message(), "username is required");
  r = connect(ctx, "esx01/", "root", "pw", "");
  EXPECT_TRUE(base::is(r.error(), errInvalidServer));
  // "12:34" is valid hex but just two bytes, so it fails on length.
  r = connect(ctx, "esx01", "root", "pw", "12:34");
  EXPECT_TRUE(base::is(r.error(), errInvalidFingerprint));

  // open reports the same failures as connect but also as a base::InputError. A username of spaces
  // counts as missing.
  auto o = open(ctx, "esx01", "   ", "pw", "");
  ASSERT_FALSE(o.has_value());
  ASSERT_NE(base::as<base::InputError>(o.error()), nullptr);
  EXPECT_EQ(o.error().message(), "username is required");
  o = open(ctx, "bad/server", "root", "pw", "");
  ASSERT_NE(base::as<base::InputError>(o.error()), nullptr);
  // Being an InputError must not hide the cause: errInvalidServer can still be found in the same
  // error.
  EXPECT_TRUE(base::is(o.error(), errInvalidServer));
}

// A name lookup cannot be interrupted; the connect waits for it only while
// its context lasts.
TEST(Connect, BlockingLookupIsBoundedByTheContext) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds takes;
    std::chrono::milliseconds limit;  // 0: cancelled after 50 ms instead
    bool fails;
    const base::ErrorId* err;  // nullptr: the value comes back
  } cases[] = {
      {"quick answer", 0ms, 5000ms, false, nullptr},
      {"quick failure", 0ms, 5000ms, true, nullptr},
      {"slow answer, deadline", 3000ms, 100ms, false, &base::errDeadlineExceeded},
      {"slow answer, cancel", 3000ms, 0ms, false, &base::errCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero limit selects a cancellable child context without a deadline of its own, which the
    // thread below cancels.
    base::Context ctx = c.limit.count() ? base::Context::background().withTimeout(c.limit)
                                        : base::Context::background().child();
    std::thread canceller;
    if (!c.limit.count())
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(50ms);
        ctx.cancel();
      });
    auto t0 = std::chrono::steady_clock::now();
    // The callback takes its own copy of the case. In the slow rows untilDone returns long before
    // the 3000 ms sleep ends, so a reference into the table could be read after the test has
    // returned.
    auto r = untilDone<int>(ctx, [c]() -> base::Result<int> {
      std::this_thread::sleep_for(c.takes);
      if (c.fails) return base::fail("dial tcp: lookup nowhere: not found");
      return 7;
    });
    auto took = std::chrono::steady_clock::now() - t0;
    // Joining comes after the time is taken, so it does not count, and before the ASSERT lines,
    // which may return early; destroying a joinable std::thread ends the process.
    if (canceller.joinable()) canceller.join();
    // The bound lies between the 100 ms or 50 ms stop and the 3000 ms lookup, so waiting for the
    // lookup to finish would fail here.
    EXPECT_LT(took, 2000ms);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::is(r.error(), *c.err)) << r.error().message();
    } else if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "dial tcp: lookup nowhere: not found");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 7);
    }
  }
}

TEST(Errors, UntrustedCertificateTexts) {
  UntrustedCertError u;
  u.Host = "vc.lab";
  u.Fingerprint = "AA:BB";
  u.Reason = base::Error("self-signed certificate");
  EXPECT_EQ(u.error().message(),
            "the certificate of vc.lab is not trusted by this computer: self-signed certificate");
  u.Changed = true;
  u.Pinned = "CC:DD";
  base::Error e = base::Error::wrap("connect to vc.lab", u.error());
  EXPECT_EQ(e.message(),
            "connect to vc.lab: the certificate of vc.lab (SHA-256 AA:BB) does not match the one you trusted "
            "(SHA-256 "
            "CC:DD)");
  ASSERT_NE(base::as<UntrustedCertError>(e), nullptr);
  EXPECT_TRUE(base::as<UntrustedCertError>(e)->Changed);
}

TEST(Errors, SessionExpiredWrapsTheNotAuthenticatedFault) {
  base::Error fault = base::Error::typed(Fault{"NotAuthenticated", "ServerFaultCode: not authenticated"},
                                         "ServerFaultCode: not authenticated");
  // The fault sits below a wrap and must still be recognised. The result answers to both
  // errSessionExpired and the original fault, with the expiry text put in front.
  base::Error e = sessionExpired(base::Error::wrap("collect hosts", fault));
  EXPECT_TRUE(base::is(e, errSessionExpired));
  EXPECT_TRUE(isFault(e, "NotAuthenticated"));
  EXPECT_EQ(e.message(),
            "the vCenter session has expired: collect hosts: ServerFaultCode: not authenticated");

  // An error without that fault passes through with its text unchanged and does not gain
  // errSessionExpired.
  base::Error other = base::Error::wrap("collect hosts", base::Error("boom"));
  EXPECT_EQ(sessionExpired(other).message(), "collect hosts: boom");
  EXPECT_FALSE(base::is(sessionExpired(other), errSessionExpired));
}

TEST(Errors, RedactURLErrorDropsTheURL) {
  base::Error inner = base::Error(base::errCanceled);
  base::Error u = urlError("Post", "https://vc.lab:443/sdk", inner);
  EXPECT_EQ(u.message(), "Post \"https://vc.lab:443/sdk\": context canceled");
  // What users read is the failure itself: no URL, no HTTP method.
  base::Error r = redactURLError(u);
  EXPECT_EQ(r.message(), "context canceled");
  EXPECT_TRUE(base::is(r, base::errCanceled));
  base::Error wrapped = redactURLError(base::Error::wrap("outer", u));
  EXPECT_EQ(wrapped.message(), "context canceled");
  base::Error plain("nothing to hide");
  EXPECT_EQ(redactURLError(plain).message(), "nothing to hide");
}

TEST(Errors, SkipReasons) {
  // The permission fault is wrapped to show that skipReason looks through the chain; neither "x"
  // nor the server's text reaches the user.
  base::Error noperm =
      base::Error::wrap("x", base::Error::typed(Fault{"NoPermission", "ServerFaultCode: Permission denied"},
                                                "ServerFaultCode: Permission denied"));
  EXPECT_EQ(skipReason(noperm, "Global \u2192 Licenses"),
            "The scan account lacks the vCenter privilege \"Global \u2192 Licenses\". Add it to the "
            "account's role and "
            "rescan.");
  // Without a privilege name the text falls back to a general sentence instead of quoting an empty
  // name.
  EXPECT_EQ(skipReason(noperm, ""), "The scan account does not have permission to read this.");
  // For other errors the privilege argument is ignored and the error's own message is shown.
  EXPECT_EQ(skipReason(base::Error("timeout"), "P"), "Collection failed: timeout");
}

}  // namespace
}  // namespace km::vsphere
