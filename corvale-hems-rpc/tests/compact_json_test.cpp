// compact_json writes strings a run at a time; its text must stay nlohmann's
// own compact dump (with bad bytes replaced) for any value: nested values
// whose strings mix escapes, control bytes, DEL, valid and broken UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "corvale_hems_rpc/json.hpp"

namespace {

const std::string_view kPieces[] = {
    "a",
    "text",
    "\"",
    "\\",
    std::string_view("\0", 1),
    "\b",
    "\f",
    "\n",
    "\r",
    "\t",
    "\x01",
    "\x1f",
    "\x7f",
    "/",
    "\xC3\xA9",
    "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80",
    "\xFF",
    "\x80",
    "\xE2\x82",
};

std::string random_text(std::mt19937& rng) {
  std::string s;
  for (auto n = rng() % 6; n > 0; --n) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

nlohmann::json random_value(std::mt19937& rng, int depth) {
  switch (depth > 2 ? rng() % 5 : rng() % 7) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2:
      if (rng() % 2 == 0) return static_cast<std::int64_t>(rng()) * -1'000'000'007LL;
      return std::uint64_t{rng()} * 5'000'000'000ULL;  // unsigned, as parsed numbers are
    case 3: return double(rng() % 100000) / 7.0;
    case 4: return random_text(rng);
    case 5: {
      auto a = nlohmann::json::array();
      for (auto n = rng() % 4; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      auto o = nlohmann::json::object();
      for (auto n = rng() % 4; n > 0; --n) o[random_text(rng)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(CompactJson, IsNlohmannsCompactDump) {
  std::mt19937 rng(36);
  for (int round = 0; round < 3000; ++round) {
    const auto v = random_value(rng, 0);
    ASSERT_EQ(corvale_hems_rpc::compact_json(v),
              v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  EXPECT_EQ(corvale_hems_rpc::compact_json(nlohmann::json::object()), "{}");
  EXPECT_EQ(corvale_hems_rpc::compact_json(nlohmann::json::array()), "[]");
}

}  // namespace
