// The service certificate: made once for the host names, kept owner-only,
// reused across starts, made again for other names; given files are checked.
#include "plus/network/certificate.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "log/text_handler.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::network {
namespace {

using stores::testing::TempDir;

TEST(Certificate, SelfSignedIsMadeOnceAndReused) {
  TempDir dir;
  auto first = selfSignedCertificate(dir.path(), {"kestrel.example", "127.0.0.1", "::1"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->selfSigned);
  EXPECT_TRUE(std::regex_match(first->fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
      << first->fingerprint;
  EXPECT_EQ(stores::testing::mode(dir / kSelfSignedCertFile), 0600u);
  EXPECT_EQ(stores::testing::mode(dir / kSelfSignedKeyFile), 0600u);
  EXPECT_EQ(stores::testing::names(dir.path()), (std::vector<std::string>{"tls-cert.pem", "tls-key.pem"}));

  std::string logged;
  log::Logger logger(std::make_shared<log::TextHandler>(
      log::Level::Info, [&](std::string_view line) { logged.append(line.data(), line.size()); }));
  auto again =
      selfSignedCertificate(dir.path(), {"127.0.0.1", "kestrel.example"}, logger);  // covered: reused
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(logged, "");
  // Other names: a new certificate, and a warning that says why browsers will
  // see another fingerprint.
  auto other = selfSignedCertificate(dir.path(), {"other.example"}, logger);
  ASSERT_TRUE(other);
  EXPECT_NE(other->fingerprint, first->fingerprint);
  EXPECT_NE(logged.find("level=WARN msg=\"made a new certificate for other.example (the previous one was for "
                        "kestrel.example, 127.0.0.1, ::1): its fingerprint changed\""),
            std::string::npos)
      << logged;
  logged.clear();
  TempDir fresh;
  ASSERT_TRUE(selfSignedCertificate(fresh.path(), {"a.example", "b.example"}, logger));
  EXPECT_NE(logged.find("level=INFO msg=\"made a new certificate for a.example, b.example\""),
            std::string::npos)
      << logged;

  auto given = loadCertificate(dir / kSelfSignedCertFile, dir / kSelfSignedKeyFile);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_FALSE(given->selfSigned);
  EXPECT_EQ(given->fingerprint, other->fingerprint);
}

TEST(Certificate, GivenFilesMustHoldAMatchingPair) {
  TempDir a, b;
  ASSERT_TRUE(selfSignedCertificate(a.path(), {"a.example"}));
  ASSERT_TRUE(selfSignedCertificate(b.path(), {"b.example"}));
  auto mismatch = loadCertificate(a / kSelfSignedCertFile, b / kSelfSignedKeyFile);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "-tls-key " + b / kSelfSignedKeyFile +
                                            ": the key does not belong to the certificate in " +
                                            a / kSelfSignedCertFile);
  auto missing = loadCertificate(a / "nope.pem", a / kSelfSignedKeyFile);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("-tls-cert"), std::string::npos) << missing.error().message();
  EXPECT_NE(missing.error().message().find("nope.pem"), std::string::npos);
  // A file that is not PEM of its kind is named, with what it should hold.
  auto swapped = loadCertificate(a / kSelfSignedKeyFile, a / kSelfSignedCertFile);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "-tls-cert " + a / kSelfSignedKeyFile +
                " holds no PEM certificate (a text file with \"-----BEGIN CERTIFICATE-----\")");
  stores::testing::writeFile(a / "der.key", std::string("\x30\x82\x01\x0a binary"));
  auto binary = loadCertificate(a / kSelfSignedCertFile, a / "der.key");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(),
            "-tls-key " + a / "der.key" +
                " holds no PEM private key (a text file with \"-----BEGIN PRIVATE KEY-----\")");
}

}  // namespace
}  // namespace km::plus::network
