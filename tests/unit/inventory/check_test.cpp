/*
 * Builds inventories field by field and checks their validation and summary methods without going
 * through JSON. Check covers the version, list sizes and origins, while checkOrigins is also
 * called directly; in both, an origin that is set must equal the key of one of the sources.
 */
#include <gtest/gtest.h>

#include "inventory/decode.hpp"
#include "inventory/records.hpp"

namespace km::inventory {
namespace {

using base::Time;

TEST(Check, VersionSizesAndOrigins) {
  Inventory inv;
  auto v = inv.Check();
  ASSERT_FALSE(v);
  ASSERT_NE(base::as<VersionError>(v.error()), nullptr);
  EXPECT_EQ(base::as<VersionError>(v.error())->Got, 0);
  inv.SchemaVersion = 1;
  EXPECT_TRUE(inv.Check());
  inv.Clusters.resize(kMaxClusters + 1);
  EXPECT_TRUE(base::is(inv.Check().error(), errScanTooLarge));
  // The oversized list has to go, or it would still fail the origin checks below.
  inv.Clusters.clear();
  inv.Sources.resize(2);
  inv.Sources[0].Server = "vc1";
  inv.Sources[1].InstanceID = "id2";
  inv.Licenses.resize(1);
  inv.Licenses[0].Origin = "id2";
  EXPECT_TRUE(inv.Check());
  inv.Licenses[0].Origin = "vc2";
  EXPECT_TRUE(base::is(inv.Check().error(), errBadSources));
}

TEST(Check, OriginKeyPrefersInstanceID) {
  Inventory inv;
  inv.SchemaVersion = 1;
  inv.Sources.resize(2);
  // Both sources have the Server vc1. Only the InstanceID of the second, its ninth value, tells
  // them apart: the keys are vc1 and uuid, so there is no duplicate.
  inv.Sources[0] = Source{"live", "vc1", "", "", "", "", "", "", "", Time(), 0};
  inv.Sources[1] = Source{"live", "vc1", "", "", "", "", "", "", "uuid", Time(), 0};
  EXPECT_TRUE(inv.checkOrigins());
  inv.Hosts.resize(1);
  inv.Hosts[0].Origin = "vc1";
  EXPECT_TRUE(inv.checkOrigins());
  inv.Files.resize(1);
  inv.Files[0].Origin = "uuid";
  EXPECT_TRUE(inv.checkOrigins());
  inv.Files[0].Origin = "vc2";
  EXPECT_FALSE(inv.checkOrigins());
}

TEST(AsOf, LatestCollectionTimeOrFallback) {
  Inventory inv;
  Time fallback = Time::unix(1000);
  EXPECT_EQ(inv.AsOf(fallback), fallback);
  inv.Sources.resize(3);
  EXPECT_EQ(inv.AsOf(fallback), fallback);
  inv.Sources[1].CollectedAt = Time::unix(500);
  inv.Sources[2].CollectedAt = Time::unix(400);
  // 500 wins over 400 even though the fallback is 1000: the fallback is used only when no source
  // has a time.
  EXPECT_EQ(inv.AsOf(fallback), Time::unix(500));
  inv.Source.CollectedAt = Time::unix(700);
  EXPECT_EQ(inv.AsOf(fallback), Time::unix(700));
}

TEST(MarkImported, SetsEveryKind) {
  Inventory inv;
  inv.Source.Kind = "live";
  inv.Sources.resize(3);
  inv.Sources[0].Kind = "demo";
  inv.MarkImported();
  EXPECT_EQ(inv.Source.Kind, "imported");
  for (const auto& s : inv.Sources) EXPECT_EQ(s.Kind, "imported");
}

}  // namespace
}  // namespace km::inventory
