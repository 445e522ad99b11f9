// SPU objects: the sample object at versions 15 and 0, address lists, the
// enumeration ranges and the default host.
#include "fluvio/codec/spu.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;

namespace {

// Numbers are big-endian (23 32 is 9010), strings have a two-byte length in front, and an optional
// value starts with a byte that is 0 when it is absent.
const char* const kSpuAt15 =
    "00 02 73 30"                                   // name "s0"
    "00 00 13 89 00"                                // id 5001, type 0
    "23 32 00 00 00 01 01 00 04 73 70 75 31 00 00"  // port 9010, [hostname spu1], encryption 0
    "23 33 00 04 73 70 75 31 00"                    // private endpoint 9011 spu1
    "00 00"                                         // no rack, no local endpoint
    "01";                                           // resolution 1

// The same object as kSpuAt15, so both directions can be checked against it. Rack and local
// endpoint stay unset.
SpuObject sample() {
  SpuObject s;
  s.name = "s0";
  s.spec.id = 5001;
  s.spec.public_endpoint = ExternalEndpoint{9010, {ExternalAddress{"spu1", std::nullopt}}, 0};
  s.spec.private_endpoint = ServiceEndpoint{9011, "spu1", 0};
  s.status.resolution = 1;
  return s;
}
}  // namespace

TEST(SpuObject, SampleAtVersions15And0) {
  std::size_t left = 1;
  // left starts at 1 so that the 0 expected below can only come from the decoder.
  auto s = decode_bytes<SpuObject>(hex(kSpuAt15), 15, &left);
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(*s, sample());
  EXPECT_EQ(encoded(sample(), 15), hex(kSpuAt15));
  // Version 0 has no local endpoint: one byte shorter.
  auto v0 = encoded(sample(), 0);
  // An absent option costs one byte. As the sample has no local endpoint, version 0 loses nothing
  // and still compares equal.
  EXPECT_EQ(v0.size() + 1, hex(kSpuAt15).size());
  EXPECT_EQ(*decode_bytes<SpuObject>(v0, 0), sample());
  auto local = sample();
  local.spec.public_endpoint_local = ServiceEndpoint{1, "l", 1};
  local.spec.rack = "r";
  EXPECT_EQ(*decode_bytes<SpuObject>(encoded(local, 18), 18), local);
}

TEST(SpuObject, Addresses) {
  // port, count, [addresses], encryption
  struct Case {
    const char* bytes;
    std::vector<ExternalAddress> want;
  };
  // Counts of 0 and -1 both mean an empty list. In the other two, each address is a pair of
  // options, host name then IP: 00 00 has neither, while 00 01 00 02 31 30 has only the IP "10".
  const Case cases[] = {
      {"00 01 00 00 00 00 00", {}},
      {"00 01 FF FF FF FF 00", {}},
      {"00 01 00 00 00 01 00 00 00", {ExternalAddress{}}},
      {"00 01 00 00 00 01 00 01 00 02 31 30 00", {ExternalAddress{std::nullopt, "10"}}},
  };
  for (const auto& c : cases) {
    auto e = decode_bytes<ExternalEndpoint>(hex(c.bytes), 15);
    ASSERT_TRUE(e) << c.bytes;
    EXPECT_EQ(e->addresses, c.want) << c.bytes;
  }
}

TEST(SpuObject, EnumerationRanges) {
  EXPECT_EQ(error_text(decode_bytes<SpuSettings>(hex("00 00 00 01 02"), 15)),
            "Unknown SpuType type 2");
  EXPECT_EQ(error_text(decode_bytes<ExternalEndpoint>(hex("00 01 00 00 00 00 02"), 15)),
            "Unknown EncryptionEnum type 2");
  EXPECT_EQ(error_text(decode_bytes<SpuState>(hex("03"), 15)),
            "Unknown SpuStatusResolution type 3");
  // With no input the failure is a short read, not an unknown value.
  EXPECT_EQ(error_text(decode_bytes<SpuState>({}, 15)), "not enough buf for u8");
}

TEST(SpuObject, EmptyHostKeepsTheDefault) {
  // Port 5, host length 0, encryption 0. A zero length leaves the string already in the object
  // alone, so an empty host cannot be sent: it arrives as the default.
  auto e = decode_bytes<ServiceEndpoint>(hex("00 05 00 00 00"), 15);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "127.0.0.1");
  EXPECT_EQ(e->port, 5);
}
