// The declarative field machinery: gates, policies, hidden fields, debug
// layouts and tagged enumerations, on small structs made for the purpose.
#include "fluvio/codec/fields.hpp"

#include <gtest/gtest.h>

#include "fluvio/codec/tagged_enum.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;

namespace {

// An int32 written as an int16, refused at every version when it does not fit.
struct NarrowI16 {
  // This check stands apart from encode so that it can run where the field itself is not written:
  // 40000 is refused at -1 and 0, where the gate keeps narrow off the wire, as well as at 1.
  static Status validate(const std::int32_t& v) {
    if (v < INT16_MIN || v > INT16_MAX) return invalid_input("does not fit");
    return {};
  }
  // Must stay equal to what encode writes, one int16, because the size is given without looking at
  // the value.
  static std::size_t size(const std::int32_t&, ApiVersion) { return 2; }
  static Status encode(const std::int32_t& v, Writer& w, ApiVersion ver) {
    // The cast keeps the value only because validate has already refused what lies outside the
    // int16 range; -2 goes out as FF FE.
    return Codec<std::int16_t>::encode(static_cast<std::int16_t>(v), w, ver);
  }
  static Status decode(std::int32_t& v, Reader& r, ApiVersion ver) {
    // Reading into a local first leaves v untouched when the read fails, and the assignment widens
    // with the sign, so FF FE comes back as -2.
    std::int16_t n = 0;
    BRISK_TRY(Codec<std::int16_t>::decode(n, r, ver));
    v = n;
    return {};
  }
  static void debug(DebugOut& out, const std::int32_t& v) { Codec<std::int32_t>::debug(out, v); }
};

struct Inner {
  static constexpr std::string_view kName = "Inner";
  std::int8_t a = 0;
  std::optional<std::string> b;
  static constexpr auto fields() {
    using S = Inner;
    // b is gated inside the element, so one vector of Inner changes its element size with the
    // version: 1 byte before 2, and 5 for "x" from 2 on.
    return std::tuple{Field<&S::a>{"a"}, Field<&S::b>{"b", since(2)}};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  static constexpr std::string_view kName = "Sample";
  std::uint16_t always = 0;
  std::string name;
  std::int32_t narrow = 0;
  std::vector<Inner> inner;
  std::int64_t window = 0;
  std::vector<std::uint8_t> secret;
  static constexpr auto fields() {
    using S = Sample;
    // The order here is both the wire order and the debug order. A field with no gate of its own
    // still drops out below version 0, which is why only the two bytes of the kUngated field are
    // left at -1. kHidden affects the debug text alone: secret is still encoded and decoded.
    return std::tuple{Field<&S::always>{"always", kUngated},
                      Field<&S::name>{"name"},
                      Field<&S::narrow, NarrowI16>{"narrow", since(1)},
                      Field<&S::inner>{"inner"},
                      Field<&S::window>{"window", between(11, 18)},
                      Field<&S::secret>{"secret", {}, kHidden}};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Each member differs from its default, so a field lost on the way shows up in a comparison.
Sample sample() { return Sample{7, "n", -2, {Inner{1, "x"}}, 9, {5}}; }

}  // namespace

TEST(Fields, GatesAtTheirBoundaries) {
  const auto s = sample();
  // always(2) name(3) inner count(4) + a(1) secret(5); narrow(2) from 1;
  // inner b(4) from 2; window(8) at 11..18.
  const std::pair<ApiVersion, std::size_t> sizes[] = {{-1, 2},  {0, 15},  {1, 17},  {2, 21},
                                                      {10, 21}, {11, 29}, {18, 29}, {19, 21}};
  // At 11 the total is 15 + 2 + 4 + 8 = 29; at 19 window is gone again and it falls back to 21.
  // Both ends of between(11, 18) are inside the gate.
  for (auto [ver, size] : sizes) {
    auto bytes = encoded(s, ver);
    EXPECT_EQ(bytes.size(), size) << ver;
    Reader r{std::span<const std::uint8_t>(bytes)};
    auto back = decode_from<Sample>(r, ver);
    ASSERT_TRUE(back) << ver;
    EXPECT_EQ(r.remaining(), 0u);
    // Fields the version excludes come back as defaults.
    Sample want = s;
    if (ver < 0) want = Sample{7, "", 0, {}, 0, {}};
    if (ver < 1) want.narrow = 0;
    // The lower bound matters: at -1 the line for negative versions has emptied inner, and
    // inner[0] would not exist.
    if (ver >= 0 && ver < 2) want.inner[0].b.reset();
    if (ver < 11 || ver > 18) want.window = 0;
    EXPECT_EQ(*back, want) << ver;
  }
  // FF FE is narrow, the 01 before 00 01 78 says that b is present, and the eight bytes ending in
  // 09 are window. The hidden secret closes the message as a count of 1 and the byte 05.
  EXPECT_EQ(encoded(s, 11),
            hex("00 07 00 01 6E FF FE 00 00 00 01 01 01 00 01 78 00 00 00 00 00 00 00 09 "
                "00 00 00 01 05"));
}

// Decoding into an existing object leaves excluded fields alone, whereas decode_from in the test
// above returns them as defaults. Callers that reuse an object must expect old values to remain.
TEST(Fields, DecodeInPlaceKeepsExcludedFields) {
  auto bytes = encoded(sample(), 0);
  Sample v;
  // 42 and 43 differ both from the defaults and from the sample's -2 and 9, so neither a reset nor
  // a stray read could pass unnoticed.
  v.narrow = 42;
  v.window = 43;
  Reader r{std::span<const std::uint8_t>(bytes)};
  ASSERT_TRUE(decode(v, r, 0));
  EXPECT_EQ(v.narrow, 42);
  EXPECT_EQ(v.window, 43);
}

TEST(Fields, ValidationRunsAtEveryVersion) {
  auto s = sample();
  s.narrow = 40000;
  for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 1}) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(error_text(encode(s, out, ver)), "does not fit") << ver;
  }
}

TEST(Fields, DecodeStopsAtTheFirstFailingField) {
  auto bytes = encoded(sample(), 2);
  // always takes 2 bytes and name 3, so six bytes leave one of the two that narrow needs. The
  // message speaks of i16 because NarrowI16 passes the error of the int16 codec on through
  // BRISK_TRY.
  bytes.resize(6);  // inside narrow
  Reader r{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(error_text(decode_from<Sample>(r, 2)), "can't read i16");
}

TEST(Fields, DebugForms) {
  const auto s = sample();
  EXPECT_EQ(debug_string(s),
            "Sample { always: 7, name: \"n\", narrow: -2, inner: [Inner { a: 1, b: Some(\"x\") }], "
            "window: 9 }");
  EXPECT_EQ(debug_pretty(s),
            "Sample {\n"
            "    always: 7,\n"
            "    name: \"n\",\n"
            "    narrow: -2,\n"
            "    inner: [\n"
            "        Inner {\n"
            "            a: 1,\n"
            "            b: Some(\n"
            "                \"x\",\n"
            "            ),\n"
            "        },\n"
            "    ],\n"
            "    window: 9,\n"
            "}");
  // An empty list stays on one line even in the pretty layout.
  EXPECT_EQ(debug_pretty(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::optional<int>()), "None");
}

namespace {
// The values leave gaps, so an unknown tag such as 5 can be told from a position in the variant
// list.
enum class Color : std::uint8_t { Red = 0, Green = 1, Blue = 4 };
}  // namespace
// The specialization has to sit outside the unnamed namespace, since it belongs to a template of
// fluvio::codec; that is why the namespace is closed and reopened around it. kName ends up in the
// error text, as in "Unknown Color type 5".
template <>
struct fluvio::codec::EnumInfo<Color> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "Color";
  static constexpr const char* kTarget = "fluvio::codec::test";
  static constexpr std::array kVariants = {EnumVariant<Color>{Color::Red, "Red"},
                                           EnumVariant<Color>{Color::Green, "Green"},
                                           EnumVariant<Color>{Color::Blue, "Blue"}};
};

namespace {
struct Unit {
  static constexpr std::string_view kName = "Unit";
  // With no fields the payload is empty, so inside Shape only the tag is written, and the debug
  // form is the bare name.
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Unit&, const Unit&) = default;
};
struct Named {
  static constexpr std::string_view kName = "Named";
  std::int64_t offset = 0;
  Color color = Color::Red;
  static constexpr auto fields() {
    using S = Named;
    return std::tuple{Field<&S::offset>{"offset"}, Field<&S::color>{"color"}};
  }
  friend bool operator==(const Named&, const Named&) = default;
};
struct Text {
  static constexpr std::string_view kName = "Text";
  // Switches the debug form to positional, Text("a") instead of a braced list with field names;
  // the bytes are not affected.
  static constexpr bool kTuple = true;
  std::string text;
  static constexpr auto fields() { return std::tuple{Field<&Text::text>{"text"}}; }
  friend bool operator==(const Text&, const Text&) = default;
};
using Shape = std::variant<Unit, Named, Text>;
}  // namespace
template <>
struct fluvio::codec::VariantInfo<Shape> {
  using Tag = std::int16_t;
  static constexpr std::string_view kName = "Shape";
  static constexpr const char* kTarget = "fluvio::codec::test";
  // Tags match the alternatives of Shape by position, so reordering the variant means reordering
  // this list. -1 and 300 need the sign and the second byte of the int16 tag: FF FF and 01 2C.
  static constexpr std::array<Tag, 3> kTags = {-1, 7, 300};
};

TEST(TaggedEnum, UnitVariants) {
  EXPECT_EQ(encoded(Color::Blue, 0), hex("04"));
  // One reader serves both reads: 01 gives Green, then 05 is refused as a tag that no variant has.
  auto bytes = hex("01 05");
  Reader r{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(*decode_from<Color>(r, 0), Color::Green);
  auto bad = decode_from<Color>(r, 0);
  EXPECT_EQ(codec_test::error_kind(bad), platform::IoKind::InvalidData);
  EXPECT_EQ(error_text(bad), "Unknown Color type 5");
  Reader empty{std::span<const std::uint8_t>{}};
  EXPECT_EQ(error_text(decode_from<Color>(empty, 0)), "not enough buf for u8");
  EXPECT_EQ(debug_string(Color::Blue), "Blue");
}

TEST(TaggedEnum, PayloadVariants) {
  EXPECT_EQ(encoded(Shape{Unit{}}, 0), hex("FF FF"));
  EXPECT_EQ(encoded(Shape{Named{5, Color::Blue}}, 0), hex("00 07 00 00 00 00 00 00 00 05 04"));
  EXPECT_EQ(encoded(Shape{Text{"a"}}, 0), hex("01 2C 00 01 61"));
  for (const Shape& s : {Shape{Unit{}}, Shape{Named{5, Color::Blue}}, Shape{Text{"a"}}}) {
    auto bytes = encoded(s, 0);
    Reader r{std::span<const std::uint8_t>(bytes)};
    EXPECT_EQ(*decode_from<Shape>(r, 0), s);
  }
  EXPECT_EQ(debug_string(Shape{Unit{}}), "Unit");
  EXPECT_EQ(debug_string(Shape{Named{5, Color::Blue}}), "Named { offset: 5, color: Blue }");
  EXPECT_EQ(debug_string(Shape{Text{"a"}}), "Text(\"a\")");
  // 8 lies between the tags 7 and 300, so a tag has to match exactly.
  auto bad = hex("00 08");
  Reader r{std::span<const std::uint8_t>(bad)};
  EXPECT_EQ(error_text(decode_from<Shape>(r, 0)), "Unknown Shape type 8");
}
