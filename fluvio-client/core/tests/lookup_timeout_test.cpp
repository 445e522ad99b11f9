// A program of its own: the metadata time-out is read once per process,
// and here it is short.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fluvio/core/lookup.hpp"
#include "sim_fixture.hpp"

namespace core_test {
namespace {

// Runs during static initialisation, before main starts a test, so the variable is in place
// whichever test reads the time-out first.
const bool kTimeoutSet = [] { return setenv("FLV_METADATA_TIMEOUT", "300", 1) == 0; }();

using platform::log::CaptureSink;
using platform::log::Level;

TEST(LookupTimeout, ANeverUpdatedCacheTimesOutWithTheExactText) {
  ASSERT_TRUE(kTimeoutSet);
  auto log = CaptureSink::install();
  ClientRuntime rt(2);
  std::shared_ptr<const fluvio::core::PartitionCache> cache =
      fluvio::core::PartitionCache::create();
  auto r = rt.run(fluvio::core::lookup_by_key<codec::PartitionKind>(
      cache, codec::PartitionKey{"brisk-commands", 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::TimedOut);
  EXPECT_EQ(r.error().display(),
            "timed out searching metadata Partition failed due to timeout: 300 ms");
  // A look-up that times out has to take its listener off the cache again, or each failed one
  // would leave another behind.
  EXPECT_EQ(cache->change_event().listener_count(), 0u);
  bool logged = false;
  for (const auto& rec : log->records())
    if (rec.message == "store look up timeout expired") {
      logged = true;
      EXPECT_EQ(rec.level, Level::Debug);
      EXPECT_EQ(rec.span, "lookup_by_key:lookup_and_wait");
      ASSERT_TRUE(rec.field("SPEC") && rec.field("Timeout") && rec.field("key"));
      EXPECT_EQ(*rec.field("SPEC"), "Partition");
      EXPECT_EQ(*rec.field("Timeout"), "300");
      EXPECT_EQ(*rec.field("key"), "PartitionKey { topic: \"brisk-commands\", partition: 0 }");
    }
  EXPECT_TRUE(logged);

  // Read once: a later change has no effect.
  setenv("FLV_METADATA_TIMEOUT", "5", 1);
  EXPECT_EQ(fluvio::core::metadata_timeout_ms(), 300u);
  platform::log::set_sink(nullptr);
}

TEST(LookupTimeout, ThePoolReportsLookUpTimeOutsAsIo) {
  WatchController ctl;
  ClientRuntime rt(2);
  auto client = rt.run(connect_to(ctl.sim.address()));
  ASSERT_TRUE(client);
  auto pool = rt.run(fluvio::core::get_or_start_spu_pool(**client));
  ASSERT_TRUE(pool);
  // No sync has been sent yet. topic_known looks in the partition cache, which is why the error
  // names Partition and not Topic.
  auto known = rt.run((*pool)->topic_known("t"));
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().kind(), fluvio::core::FluvioClientError::Kind::Io);
  EXPECT_EQ(known.error().display(),
            "timed out searching metadata Partition failed due to timeout: 300 ms");
  // Partitions filled, SPUs never: the leader's look-up times out.
  ctl.full_sync<codec::PartitionKind>({partition_object("t-0", 1)});
  // Waits for the pool's own store to take the sync in; asked earlier, the next look-up could
  // still time out on Partition instead of SPU.
  ASSERT_TRUE(eventually([&] { return (*pool)->metadata().partitions->change_number() > 0; }));
  // The partition is found now, with leader 1, so the wait moves on to the second look-up, that of
  // the leader in the SPU store.
  auto socket = rt.run((*pool)->create_serial_socket(codec::PartitionKey{"t", 0}));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().display(),
            "timed out searching metadata SPU failed due to timeout: 300 ms");
  // Assigning an error drops the pointer held: the pool goes first, then the client whose
  // connection it uses, while the runtime still runs.
  pool = platform::unexpected(fluvio::core::AnyError::msg("released"));
  client = platform::unexpected(fluvio::core::AnyError::msg("released"));
}

}  // namespace
}  // namespace core_test
