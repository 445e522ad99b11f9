// Size and round-trip properties of the message and metadata types over
// generated values, at the versions where their gates change: write_size
// equals the bytes written, and decoding what was encoded gives the value
// back with the fields the version excludes at their defaults.
//
// Values are generated field by field from the types' own field lists, and
// the expected value is derived from the same lists (a field outside its
// gate takes the default struct's value); the gates themselves are pinned
// by the byte-vector tests of each type.
#include <gtest/gtest.h>

#include <random>

#include "fluvio/codec/classic_watch.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/codec/produce.hpp"
#include "fluvio/codec/stream_fetch.hpp"
#include "test_util.hpp"
#include "testing/wire_peer.hpp"

using namespace fluvio::codec;

namespace {

// Holds for field coders whose Traits name a kMax; fill_field uses it to keep generated values
// within that limit.
template <class P>
concept Ranged = requires {
  P::Traits::kMax;
};

// These traits are false by default and true for the one template each specialization names; fill
// and normalise choose their branches by them at compile time.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// fill picks one branch per type at compile time and recurses into whatever the type contains. The
// branch order counts where a type meets two conditions, so the more specific test has to come
// first.
class Gen : public codec_test::Random {
 public:
  using Random::Random;

  template <class T>
  void fill(T& v) {
    // Must precede the integral branch, because std::is_integral_v is true for bool as well.
    if constexpr (std::is_same_v<T, bool>) {
      v = below(2);
    } else if constexpr (std::is_integral_v<T>) {
      // Mixes small values from 0 to 4 with arbitrary bit patterns, so that zero turns up often
      // and large or negative values do too.
      v = below(3) == 0 ? static_cast<T>(below(5)) : static_cast<T>(bits());
    } else if constexpr (std::is_same_v<T, std::string>) {
      // The pieces take one, two or four bytes in UTF-8, so a length counted in characters would
      // not match the bytes. Up to five are joined, and none gives the empty string that normalise
      // has to treat specially.
      static const char* pieces[] = {"a", "Z", "-", "7", "\xC3\xA9", "\xF0\x9F\x98\x80"};
      v.clear();
      for (auto n = below(6); n > 0; --n) v += pieces[below(std::size(pieces))];
    } else if constexpr (std::is_same_v<T, platform::Duration>) {
      // The second member stays below one thousand million, so the nanoseconds do not amount to a
      // full second.
      v = {bits() >> 1, static_cast<std::uint32_t>(below(1'000'000'000))};
    } else if constexpr (std::is_same_v<T, Bytes>) {
      std::vector<std::uint8_t> b(below(20));
      for (auto& x : b) x = static_cast<std::uint8_t>(bits());
      v = Bytes::from_vector(std::move(b));
    } else if constexpr (std::is_same_v<T, platform::SemVer>) {
      v = platform::SemVer{below(30), below(30), bits(), below(2) ? "rc.1" : "", ""};
    } else if constexpr (std::is_same_v<T, ErrorCode>) {
      auto kinds = all_error_kinds();
      const auto k = kinds[below(kinds.size())];
      // The payload index decides how the code is built: 0 without a payload, 1 with a string,
      // anything else falls back to none.
      const auto p = error_payload_index(k);
      v = p == 0 ? ErrorCode(k) : p == 1 ? ErrorCode(k, std::string("e")) : ErrorCode::none();
    } else if constexpr (std::is_same_v<T, RecordSet>) {
      v.batches.clear();
      for (auto n = below(3); n > 0; --n) {
        Batch<RawRecords> b;
        fill(b.base_offset);
        fill(b.header.attributes);
        b.header.attributes &= ~kSchemaIdFlag;
        fill(b.records.bytes);
        // Length and checksum as the encoder computes them.
        b.batch_len = static_cast<std::int32_t>(kBatchHeaderSize + b.records.bytes.size());
        // Each batch makes one trip through encode and decode here, and the decoded one is kept.
        // Header values that the encoder works out are thus already in place, and check can
        // compare the whole set for equality later.
        RecordSet one{{b}};
        std::vector<std::uint8_t> out;
        (void)encode(one, out, 0);
        Reader r{std::span<const std::uint8_t>(out)};
        v.batches.push_back(decode_from<RecordSet>(r, 0)->batches.at(0));
      }
    } else if constexpr (std::is_enum_v<T>) {
      // Drawing from kVariants keeps to tags the decoder knows; a random number would mostly be
      // refused as an unknown type.
      const auto& vs = EnumInfo<T>::kVariants;
      v = vs[below(vs.size())].value;
    } else if constexpr (IsOptional<T>::value) {
      if (below(2)) {
        v.emplace();
        fill(*v);
      } else {
        v.reset();
      }
    } else if constexpr (IsVector<T>::value) {
      v.resize(below(3));
      for (auto& e : v) fill(e);
    } else if constexpr (IsMap<T>::value) {
      v.clear();
      for (auto n = below(3); n > 0; --n) {
        typename T::key_type k{};
        typename T::mapped_type m{};
        fill(k);
        fill(m);
        // A key drawn twice replaces the earlier entry, so the map may end up with fewer entries
        // than n.
        v.insert_or_assign(std::move(k), std::move(m));
      }
    } else if constexpr (IsVariant<T>::value) {
      fill_alternative<0>(v, below(std::variant_size_v<T>));
    } else if constexpr (Described<T>) {
      // Goes through fill_field rather than straight to fill, because a field's coder may accept
      // less than its C++ type can hold.
      std::apply([&](const auto&... f) { (fill_field(f, v), ...); }, T::fields());
    } else if constexpr (std::is_same_v<T, SmartModuleWasmPredefined>) {
      fill(v.name);
    } else if constexpr (std::is_same_v<T, SmartModuleWasmAdhoc>) {
      fill(v.bytes);
    } else if constexpr (std::is_same_v<T, SmartModuleWasm>) {
      v.format = below(2);
      fill(v.payload);
    } else if constexpr (std::is_same_v<T, SmartModuleSettings>) {
      // The branches from here down serve types that are not Described, so a member added to one
      // of them needs its own line.
      fill(v.meta);
      fill(v.summary);
      fill(v.wasm);
    } else if constexpr (std::is_same_v<T, TypeMarker>) {
    } else {
      // The condition depends on T, so it fires only when a type reaches this branch. A message
      // that gains a member of a new type will not compile until fill has a branch for it.
      static_assert(sizeof(T) == 0, "no generator for this type");
    }
  }

 private:
  template <std::size_t I, class V>
  void fill_alternative(V& v, std::size_t pick) {
    if constexpr (I < std::variant_size_v<V>) {
      if (I != pick) return fill_alternative<I + 1>(v, pick);
      fill(v.template emplace<I>());
    }
  }
  template <class F, class T>
  void fill_field(const F&, T& owner) {
    using Tr = detail::FieldTraits<F>;
    auto& m = owner.*Tr::member;
    using Coder = typename Tr::coder;
    if constexpr (Ranged<Coder>) {
      using Traits = typename Coder::Traits;
      // The + 1u makes kMax itself a possible value: with a kMax of 2 the draw is 0, 1 or 2.
      std::uint8_t x = static_cast<std::uint8_t>(below(Traits::kMax + 1u));
      if constexpr (IsOptional<std::decay_t<decltype(m)>>::value) {
        m = below(2) ? std::optional<std::uint8_t>(x) : std::nullopt;
      } else {
        m = x;
      }
    } else if constexpr (std::is_same_v<Coder, TimeoutMillis>) {
      // Only whole milliseconds are generated, since anything finer could not survive a coder that
      // counts them: a draw of 250 becomes 250,000,000 ns. The largest value, 1,999,999.999 s, is
      // 1,999,999,999 ms and so still fits a signed 32-bit count.
      m = platform::Duration{below(2'000'000),
                             static_cast<std::uint32_t>(below(1000)) * 1'000'000u};
    } else {
      fill(m);
    }
  }
};

// The value decoding gives back at ver: fields outside their gates at the
// default struct's values, recursively; an empty String at the value a new
// struct holds (a String of length 0 leaves the value it is decoded into).
template <class T>
void normalise(T& v, ApiVersion ver) {
  if constexpr (IsOptional<T>::value) {
    if (v) normalise(*v, ver);
  } else if constexpr (IsVector<T>::value) {
    for (auto& e : v) normalise(e, ver);
  } else if constexpr (IsMap<T>::value) {
    // Only the mapped values are adjusted; keys are const inside a map and are expected back as
    // they were.
    for (auto& [k, m] : v) normalise(m, ver);
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&](auto& a) { normalise(a, ver); }, v);
  } else if constexpr (Described<T>) {
    // Defaults come from a new object instead of zeros, because a member may start with another
    // value; the size in PartitionState, for one, starts at -2.
    const T fresh{};
    std::apply(
        [&](const auto&... f) {
          (
              [&](const auto& field) {
                using Tr = detail::FieldTraits<std::decay_t<decltype(field)>>;
                auto& m = v.*Tr::member;
                // The gate is tested before anything else: an excluded member is replaced whole,
                // and only one that is on the wire is searched for gated fields of its own.
                if (!field.gate.contains(ver)) {
                  m = fresh.*Tr::member;
                } else if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
                  if (m.empty()) m = fresh.*Tr::member;
                } else {
                  normalise(m, ver);
                }
              }(f),
              ...);
        },
        T::fields());
  } else if constexpr (std::is_same_v<T, SmartModuleSettings>) {
    // Below 10 only wasm is kept. This has to happen before the next line, which then finds meta
    // empty and does nothing; from 10 on it adjusts the contents of meta.
    if (ver < 10) v = SmartModuleSettings{std::nullopt, std::nullopt, v.wasm};
    normalise(v.meta, ver);
  }
}

template <class T>
void check(const T& v, ApiVersion ver) {
  std::vector<std::uint8_t> out;
  auto st = encode(v, out, ver);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(out.size(), write_size(v, ver)) << debug_string(v) << " at " << ver;
  // Decoding reads from a Bytes copy through the Reader constructor that takes one, not from a
  // plain span as the other tests do.
  const auto shared = Bytes::copy_from(out);
  Reader r(shared);
  auto back = decode_from<T>(r, ver);
  ASSERT_TRUE(back) << back.error().display() << " for " << debug_string(v) << " at " << ver;
  EXPECT_EQ(r.remaining(), 0u);
  // The copy is adjusted and v left alone, so a failure message prints the value that was really
  // encoded.
  T want = v;
  normalise(want, ver);
  EXPECT_EQ(*back, want) << debug_string(v) << " at " << ver;
}

// One generator runs through all rounds and versions, so each check gets a new value and adding a
// version to a list changes the values drawn after it. TopicObject with its 12 versions gets 150 *
// 12 = 1800 checks. adjust, when given, edits the value before it is encoded.
template <class T>
void check_generated(std::uint32_t seed, std::initializer_list<ApiVersion> versions,
                     void (*adjust)(T&, ApiVersion) = nullptr) {
  Gen g(seed);
  for (int i = 0; i < 150; ++i) {
    for (ApiVersion ver : versions) {
      T v{};
      g.fill(v);
      if (adjust) adjust(v, ver);
      check(v, ver);
      // A failed ASSERT inside check returns from check alone, so the loops have to ask for it
      // here. Failed EXPECTs do not stop the run.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace

// The lists name versions on both sides of a gate, such as 3 and 4 for the partition's cleanup
// policy. A type that gains a gate needs the version before it and the version itself added here.
TEST(MessageRoundTrip, MetadataObjects) {
  check_generated<TopicObject>(1, {0, 2, 3, 4, 5, 6, 11, 12, 13, 14, 17, 18});
  check_generated<PartitionObject>(2, {0, 3, 4, 5, 6, 12, 13, 14, 15, 16, 17, 18});
  check_generated<SpuObject>(3, {0, 1, 18});
  check_generated<MetadataObject<CustomSpuKind>>(4, {0, 10});
  check_generated<MetadataObject<SpuGroupKind>>(5, {0, 10});
  check_generated<MetadataObject<TableFormatKind>>(6, {0, 10});
  check_generated<MetadataObject<SmartModuleObjectKind>>(7, {0, 9, 10, 11, 18, 19});
  check_generated<WatchUpdate<TopicKind>>(8, {-1, 11, 18});
  check_generated<WatchSubscription>(9, {-1, 9, 10});
}

TEST(MessageRoundTrip, ProduceMessages) {
  // Topics are read back element by element, and their contents are not on
  // the wire at a negative version: only an empty list comes back there.
  check_generated<ProduceRequest>(10, {-1, 0, 7, 8, 19, 20, 21, 23},
                                  [](ProduceRequest& r, ApiVersion ver) {
                                    if (ver < 0) r.topics.clear();
                                  });
  check_generated<ProduceResponse>(11, {-1, 0, 1, 2, 4, 5, 23});
}

TEST(MessageRoundTrip, FetchAndOffsetMessages) {
  check_generated<StreamFetchRequest>(12, {-1, 0, 10, 11, 15, 16, 17, 18, 19, 20, 21, 22, 23});
  check_generated<StreamFetchResponse>(13, {-1, 0, 10, 11, 23});
  // 22 and 23 stand on either side of the gate of the request's consumer_id.
  check_generated<FetchOffsetsRequest>(14, {-1, 22, 23});
  check_generated<FetchOffsetsResponse>(15, {-1, 22, 23});
  check_generated<UpdateOffsetsRequest>(16, {-1, 0});
  check_generated<UpdateOffsetsResponse>(17, {-1, 0});
  check_generated<UpdateConsumerOffsetRequest>(18, {-1, 22, 23});
  check_generated<UpdateConsumerOffsetResponse>(19, {-1, 22, 23});
}
