/*
 * Checks how the topic cache applies full and partial syncs and wakes its waiters, how metadata
 * time-outs are read, and how the async read-write lock queues its users. A sync raises the epoch,
 * compares the incoming objects with the stored ones and publishes the epoch as the change number,
 * unless a partial sync changed nothing. The counts are read from captured log lines, so the exact
 * wording of those lines is under test too. The lock tests use a runtime with one worker, where a
 * blocked thread or a lost wake-up shows as a future that does not become ready.
 */
#include "fluvio/core/store.hpp"

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "fluvio/core/async_rwlock.hpp"
#include "fluvio/core/lookup.hpp"

namespace core_test {
namespace {

using fluvio::core::ChangeFlag;
using fluvio::core::ContextItem;
using fluvio::core::StoreDelete;
using fluvio::core::TopicCache;
using fluvio::core::TopicStoreObject;
using platform::log::CaptureSink;
using platform::log::Level;
using Change = fluvio::core::StoreChange<codec::TopicKind>;

// Each test gets its own fixture object, so it starts with an empty cache whose first sync gives
// epoch 1. Tests that compare whole lists of log lines clear the log just before the step they
// examine.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { log = CaptureSink::install(); }
  // The sink is set globally, so it is taken out here, or later tests would still log into this
  // one's.
  void TearDown() override { platform::log::set_sink(nullptr); }
  std::vector<std::string> debug_lines() const { return messages_at(*log, Level::Debug); }

  std::shared_ptr<CaptureSink> log;
  std::shared_ptr<TopicCache> cache = TopicCache::create();
};

TEST_F(Store, FullSyncCountsAddsChangesAndDeletesAndAlwaysPublishes) {
  now(cache->replace_all_objects({topic("a"), topic("b")}));
  EXPECT_EQ(cache->epoch(), 1);
  EXPECT_EQ(cache->change_number(), 1);
  log->clear();

  // b's spec and status both differ; a is gone; c is new.
  now(cache->replace_all_objects({topic("b", 3, "why"), topic("c")}));
  // The first line shows the epoch before the sync (1), the second the one after it (2). Of the
  // two incoming objects c is an add, while b counts once under spec and once under status; the
  // missing a is the delete.
  EXPECT_EQ(debug_lines(),
            (std::vector<std::string>{
                "SyncAll: <Topic> epoch: 1 incoming 2",
                "Sync all: <Topic:2> [add:1, mod_spec:1, mod_status: 1, mod_meta: 0, del:1], "}));
  EXPECT_FALSE(now(cache->find_object("a")));
  EXPECT_EQ(now(cache->find_object("b"))->status.reason, "why");
  EXPECT_EQ(cache->size(), 2u);

  // The same contents again: all zeros, the epoch still moves and the
  // change is published.
  log->clear();
  now(cache->replace_all_objects({topic("b", 3, "why"), topic("c")}));
  EXPECT_EQ(debug_lines().back(),
            "Sync all: <Topic:3> [add:0, mod_spec:0, mod_status: 0, mod_meta: 0, del:0], ");
  // A full sync publishes even when it changed nothing: three syncs give change number 3. A
  // partial sync differs here.
  EXPECT_EQ(cache->change_number(), 3);
}

TEST_F(Store, DuplicateKeyInAFullSyncIsComparedWithTheFirst) {
  now(cache->replace_all_objects({topic("a"), topic("a", 2)}));
  // The first "a" is the add; the second is compared with it and differs in its spec, so one key
  // gives add:1 and mod_spec:1. The later object is the one that stays.
  EXPECT_EQ(debug_lines().back(),
            "Sync all: <Topic:1> [add:1, mod_spec:1, mod_status: 0, mod_meta: 0, del:0], ");
  EXPECT_EQ(now(cache->find_object("a"))->spec, topic("a", 2).spec);
}

TEST_F(Store, PartialSyncThatChangesNothingRevertsTheEpochAndWakesNobody) {
  now(cache->replace_all_objects({topic("a")}));
  log->clear();
  now(cache->apply_object_changes({Change(topic("a"))}));
  // The epoch goes to 2 before the comparison and back to 1 once no difference is found. Without
  // that step it would run ahead of the change number, which stays at 1.
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                               "apply changes <Topic> new epoch: 2, incoming: 1 items",
                               "Apply changes: Topic no changes, reverting back epoch to: 1"}));
  EXPECT_EQ(cache->epoch(), 1);
  EXPECT_EQ(cache->change_number(), 1);
}

TEST_F(Store, PartialSyncCountsEveryDeleteAndPublishes) {
  now(cache->replace_all_objects({topic("a")}));
  log->clear();
  now(cache->apply_object_changes({Change(StoreDelete<codec::TopicKind>{"absent"}),
                                   Change(topic("n")), Change(topic("a", 4))}));
  // The delete of "absent" is counted although no such key is stored, so del:1 does not mean that
  // an object went away. The notice of epoch 2 comes before the summary line, so a woken reader
  // may run before the summary is logged.
  EXPECT_EQ(
      debug_lines(),
      (std::vector<std::string>{
          "apply changes <Topic> new epoch: 2, incoming: 3 items", "notify epoch changed: 2",
          "Apply changes Topic [add:1,mod_spec:1,mod_status: 0,mod_update: 0, del:1,epoch: 2"}));
  auto traces = messages_at(*log, Level::Trace);
  EXPECT_NE(std::find(traces.begin(), traces.end(), "new"), traces.end());
  EXPECT_NE(std::find(traces.begin(), traces.end(), "update metrics"), traces.end());
  EXPECT_EQ(cache->change_number(), 2);
}

TEST_F(Store, OlderRevisionIsNotNewerEqualAndNewerAreCompared) {
  struct Case {
    std::uint64_t incoming;
    bool replaced;
  };
  // The stored revision is 5. Revision 4 is dropped as "not newer" before its spec counts; 5 and 6
  // are compared, and the differing spec replaces the stored one. An equal revision must therefore
  // not be treated as old.
  for (Case c : {Case{4, false}, Case{5, true}, Case{6, true}}) {
    auto fresh = TopicCache::create();
    auto stored = topic("a");
    stored.context.revision = 5;
    now(fresh->replace_all_objects({stored}));
    auto incoming = topic("a", 9);
    incoming.context.revision = c.incoming;
    log->clear();
    now(fresh->apply_object_changes({Change(incoming)}));
    EXPECT_EQ(now(fresh->find_object("a"))->spec == incoming.spec, c.replaced) << c.incoming;
    EXPECT_EQ(has_message(*log, "not newer"), !c.replaced) << c.incoming;
  }
}

TEST_F(Store, ContextItemsCompareDeeply) {
  ContextItem a{"x", 1, std::make_shared<const ContextItem>(ContextItem{"p", 2, nullptr, {}}), {}};
  ContextItem b = a;
  // A second parent object with equal contents: comparing the pointers alone would call a and b
  // different.
  b.parent = std::make_shared<const ContextItem>(ContextItem{"p", 2, nullptr, {}});
  EXPECT_EQ(a, b);
  b.parent = std::make_shared<const ContextItem>(ContextItem{"q", 2, nullptr, {}});
  EXPECT_NE(a, b);
  b.parent = nullptr;
  EXPECT_NE(a, b);
  ContextItem c = a;
  // Sets the children to an empty list, which is not equal to having none set.
  c.children.emplace();
  EXPECT_NE(a, c);
  EXPECT_EQ((ChangeFlag{true, false, true}.debug()),
            "ChangeFlag { spec: true, status: false, meta: true }");
}

TEST_F(Store, WaiterCompletesAtOnceAfterAPublishAndOtherwiseAtTheFirst) {
  ClientRuntime rt(2);
  auto waiter = cache->change_waiter();
  auto waiting = rt.start(completed(fluvio::core::wait_for_change(waiter)));
  // Publishing before the listener is registered would let the wait finish at once, and the
  // waiting path would go untested.
  EXPECT_TRUE(eventually([&] { return cache->change_event().listener_count() == 1; }));
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  // An empty full sync is still a publish, so it is enough to wake the waiter.
  now(cache->replace_all_objects({}));
  EXPECT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(cache->change_event().listener_count(), 0u);

  // Made after the publish: no wait at all.
  auto later = cache->change_waiter();
  // A new waiter does not start from the current change number; if it did, it would wait here for
  // a second publish that this test does not make.
  rt.run(completed(fluvio::core::wait_for_change(later)));
  EXPECT_TRUE(has_message(*log, "before has change: 0"));
}

TEST(MetadataTimeout, ParsesStrictly) {
  using fluvio::core::parse_metadata_timeout;
  // Whatever is not a plain decimal number with at most one leading plus gives 60000, as does an
  // unset value. 18446744073709551615 is the largest 64-bit value and is kept; one more overflows
  // and falls back. Zero is a valid value, not a fallback.
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {{nullptr, 60000},
               {"1500", 1500},
               {"+1500", 1500},
               {"0", 0},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 60000},
               {"1500ms", 60000},
               {" 1500", 60000},
               {"1500 ", 60000},
               {"-1", 60000},
               {"", 60000},
               {"+", 60000},
               {"-", 60000},
               {"++1", 60000}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_metadata_timeout(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(MetadataTimeout, DeadlinesSaturate) {
  const auto now = std::chrono::steady_clock::now();
  // The largest count of milliseconds does not fit the clock's range, so the result is empty
  // instead of a time point that wrapped round.
  EXPECT_FALSE(fluvio::core::saturating_deadline(now, ~std::uint64_t{0}));
  EXPECT_EQ(fluvio::core::saturating_deadline(now, 1500), now + 1500ms);
}

// ---- the table lock

using fluvio::core::AsyncRwLock;

// The guard lives until the coroutine ends, so a true result means that the lock was taken and
// given back. The task keeps a bare pointer, so the lock must outlive the runtime it runs on; the
// tests declare the lock first for that reason.
asio::awaitable<bool> read_once(AsyncRwLock* lock) {
  auto locking = lock->lock_shared();
  auto guard = co_await std::move(locking);
  co_return true;
}

asio::awaitable<bool> write_once(AsyncRwLock* lock) {
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);
  co_return true;
}

asio::awaitable<bool> nothing() { co_return true; }

// A reader that meets a writer suspends its task, not its thread: the only
// worker still runs other work meanwhile.
TEST(StoreLock, AWaitingReaderLeavesItsThreadToOthers) {
  AsyncRwLock lock;
  ClientRuntime rt(1);
  auto held = now(lock.lock());  // released before the runtime goes, whatever happens
  auto reader = rt.start(read_once(&lock));
  // Goes through the only worker after the reader was started, so it finishes only if the waiting
  // reader has given the thread back.
  EXPECT_TRUE(rt.run(nothing(), 20s));  // with a blocked thread: never
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  { auto released = std::move(held); }
  // The block above destroyed the moved guard, which is what lets the reader in.
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(*reader.get());
}

// A waiting writer holds back later readers; when it gives up, the readers
// it held back go on (no wake-up lost), and a writer gets in once the last
// reader has left.
TEST(StoreLock, AWaitingWriterHoldsBackReadersAndLetsThemGoWhenItLeaves) {
  AsyncRwLock lock;
  // Kept until near the end: it makes the writers wait, and it shows that later readers are held
  // back by a waiting writer, not by a holder.
  auto first = lock.try_lock_shared();
  ASSERT_TRUE(first);
  ClientRuntime rt(1);
  asio::cancellation_signal cancel;
  auto writer = asio::co_spawn(rt.ioc, write_once(&lock),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Shared locking works while only "first" is held, so the first refusal shows that the writer
  // has queued. A probe that succeeds drops its guard at once.
  ASSERT_TRUE(eventually([&] { return !lock.try_lock_shared(); }));  // the writer waits
  auto reader = rt.start(read_once(&lock));
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);

  // Cancelled on the thread its wait runs on.
  asio::post(rt.ioc, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  // The cancelled wait ends in an exception, which the future rethrows here. Getting it also makes
  // sure the posted emit has run.
  EXPECT_THROW(writer.get(), boost::system::system_error);
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(*reader.get());

  auto second = rt.start(write_once(&lock));
  // "first" is still held, while the reader's guard went with its task, so one reader alone keeps
  // this writer out.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  // The writer's guard is destroyed before its future becomes ready, so the lock is free by now.
  EXPECT_TRUE(lock.try_lock_shared());
}

}  // namespace
}  // namespace core_test
