// Table format objects, known only to the older watch form. The daemon never
// watches them; the field names describe what the positions hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/ranged_u8.hpp"
#include "fluvio/codec/watch.hpp"

namespace fluvio::codec {

namespace target {
inline constexpr const char* kTableFormat = "fluvio::codec::tableformat";
}

// With a bound of 0, a present input_format has one value in range; the optional around it adds
// the absent case.
struct DataFormat : RangedU8<DataFormat> {
  static constexpr std::string_view kName = "DataFormat";
  static constexpr std::uint8_t kMax = 0;
  static constexpr const char* kTarget = target::kTableFormat;
};
struct TableFormatAlignment : RangedU8<TableFormatAlignment> {
  static constexpr std::string_view kName = "TableFormatAlignment";
  static constexpr std::uint8_t kMax = 2;
  static constexpr const char* kTarget = target::kTableFormat;
};
// One type serves both the text and the background color of a header, so changing its bound
// affects both.
struct Color : RangedU8<Color> {
  static constexpr std::string_view kName = "Color";
  static constexpr std::uint8_t kMax = 2;
  static constexpr const char* kTarget = target::kTableFormat;
};
struct TableFormatStatusResolution : RangedU8<TableFormatStatusResolution> {
  static constexpr std::string_view kName = "TableFormatStatusResolution";
  static constexpr std::uint8_t kMax = 4;
  static constexpr const char* kTarget = target::kTableFormat;
};

// Only key_path is required. Every other member is optional, so a column can leave a setting out
// instead of sending a default for it.
struct TableFormatColumn {
  static constexpr std::string_view kName = "TableFormatColumn";
  std::optional<std::string> header_label;
  std::optional<std::string> width;
  // Stored as a plain optional byte, so code that sets it must itself keep to 0 through 2.
  std::optional<std::uint8_t> alignment;
  std::string key_path;
  std::optional<std::string> format;
  // Three states: absent, false and true. Testing the optional alone answers whether a value was
  // sent, not whether it is true.
  std::optional<bool> display;
  std::optional<bool> primary_key;
  std::optional<std::uint8_t> header_fg_color;
  std::optional<std::uint8_t> header_bg_color;
  // The byte settings name OptionalRangedU8 because the bound applies to the value inside the
  // optional. The default codec for an optional uint8_t would know nothing of TableFormatAlignment
  // or Color. The two bools need no such help.
  static constexpr auto fields() {
    using S = TableFormatColumn;
    return std::tuple{Field<&S::header_label>{"header_label"},
                      Field<&S::width>{"width"},
                      Field<&S::alignment, OptionalRangedU8<TableFormatAlignment>>{"alignment"},
                      Field<&S::key_path>{"key_path"},
                      Field<&S::format>{"format"},
                      Field<&S::display>{"display"},
                      Field<&S::primary_key>{"primary_key"},
                      Field<&S::header_fg_color, OptionalRangedU8<Color>>{"header_fg_color"},
                      Field<&S::header_bg_color, OptionalRangedU8<Color>>{"header_bg_color"}};
  }
  friend bool operator==(const TableFormatColumn&, const TableFormatColumn&) = default;
};

struct TableFormatSettings {
  static constexpr std::string_view kName = "TableFormatSettings";
  std::string name;
  std::optional<std::uint8_t> input_format;
  // A missing list differs from a present list with no columns, so check for presence before
  // iterating.
  std::optional<std::vector<TableFormatColumn>> columns;
  std::optional<std::string> smartmodule;
  // The columns vary in length and sit before smartmodule, so a column read wrongly also displaces
  // that last field.
  static constexpr auto fields() {
    using S = TableFormatSettings;
    return std::tuple{Field<&S::name>{"name"},
                      Field<&S::input_format, OptionalRangedU8<DataFormat>>{"input_format"},
                      Field<&S::columns>{"columns"}, Field<&S::smartmodule>{"smartmodule"}};
  }
  friend bool operator==(const TableFormatSettings&, const TableFormatSettings&) = default;
};

// Its resolution has a wider bound than those of the SPU and SPU group states: 4 against 2. The
// ranged types are therefore not interchangeable, though each is stored as a uint8_t.
struct TableFormatState {
  static constexpr std::string_view kName = "TableFormatState";
  std::uint8_t resolution = 0;
  std::optional<std::string> reason;
  static constexpr auto fields() {
    using S = TableFormatState;
    return std::tuple{Field<&S::resolution, TableFormatStatusResolution>{"resolution"},
                      Field<&S::reason>{"reason"}};
  }
  friend bool operator==(const TableFormatState&, const TableFormatState&) = default;
};

// A compile-time description with no members to fill: generic watch code can take the label, spec
// and status types from this one parameter.
struct TableFormatKind {
  static constexpr std::string_view kLabel = "TableFormat";
  using Spec = TableFormatSettings;
  using Status = TableFormatState;
};

}  // namespace fluvio::codec
