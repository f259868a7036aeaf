// The service certificate: made once for the host names, kept owner-only,
// reused across starts, made again for other names; given files are checked.
#include "plus/network/certificate.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "unit/stores/temp_dir.hpp"

namespace km::plus::network {
namespace {

using stores::testing::TempDir;

// The calls share one directory and their order matters: the second finds the pair the first
// wrote, and the third replaces it. That is why the loaded pair is compared with `other` and not
// with `first`.
TEST(Certificate, SelfSignedIsMadeOnceAndReused) {
  TempDir dir;
  auto first = selfSignedCertificate(dir.path(), {"kestrel.example", "127.0.0.1", "::1"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->selfSigned);
  // regex_match needs the whole string to fit: 31 upper-case hex pairs each followed by a colon,
  // then a last pair without one, so 32 bytes in 95 characters.
  EXPECT_TRUE(std::regex_match(first->fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
      << first->fingerprint;
  EXPECT_EQ(stores::testing::mode(dir / kSelfSignedCertFile), 0600u);
  EXPECT_EQ(stores::testing::mode(dir / kSelfSignedKeyFile), 0600u);
  // An exact listing, so a leftover temporary file would fail here too.
  EXPECT_EQ(stores::testing::names(dir.path()), (std::vector<std::string>{"tls-cert.pem", "tls-key.pem"}));

  auto again = selfSignedCertificate(dir.path(), {"127.0.0.1", "kestrel.example"});  // covered: reused
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  auto other = selfSignedCertificate(dir.path(), {"other.example"});
  ASSERT_TRUE(other);
  EXPECT_NE(other->fingerprint, first->fingerprint);

  // These are the very files written above, yet selfSigned is now false: it tells which function
  // supplied the pair, not who signed it.
  auto given = loadCertificate(dir / kSelfSignedCertFile, dir / kSelfSignedKeyFile);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_FALSE(given->selfSigned);
  EXPECT_EQ(given->fingerprint, other->fingerprint);
}

TEST(Certificate, GivenFilesMustHoldAMatchingPair) {
  TempDir a, b;
  ASSERT_TRUE(selfSignedCertificate(a.path(), {"a.example"}));
  ASSERT_TRUE(selfSignedCertificate(b.path(), {"b.example"}));
  // Each file is sound by itself, so only a comparison of key and certificate can refuse them.
  auto mismatch = loadCertificate(a / kSelfSignedCertFile, b / kSelfSignedKeyFile);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("the key does not belong to the certificate"), std::string::npos);
  auto missing = loadCertificate(a / "nope.pem", a / kSelfSignedKeyFile);
  ASSERT_FALSE(missing);
  // The message has to name both the flag and the path.
  EXPECT_NE(missing.error().message().find("-tls-cert"), std::string::npos) << missing.error().message();
  EXPECT_NE(missing.error().message().find("nope.pem"), std::string::npos);
  auto swapped = loadCertificate(a / kSelfSignedKeyFile, a / kSelfSignedCertFile);
  EXPECT_FALSE(swapped);
}

}  // namespace
}  // namespace km::plus::network
