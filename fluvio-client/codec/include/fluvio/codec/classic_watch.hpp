// The seven object kinds of the older watch form, in the order of its update
// enumeration, and its decoder.
#pragma once

#include <string_view>
#include <variant>

#include "fluvio/codec/custom_spu.hpp"
#include "fluvio/codec/partition.hpp"
#include "fluvio/codec/smartmodule_object.hpp"
#include "fluvio/codec/spu.hpp"
#include "fluvio/codec/spu_group.hpp"
#include "fluvio/codec/table_format.hpp"
#include "fluvio/codec/topic.hpp"
#include "fluvio/codec/watch.hpp"

namespace fluvio::codec {

using ClassicWatchUpdate =
    std::variant<WatchUpdate<TopicKind>, WatchUpdate<SpuKind>, WatchUpdate<CustomSpuKind>,
                 WatchUpdate<SmartModuleObjectKind>, WatchUpdate<PartitionKind>,
                 WatchUpdate<SpuGroupKind>, WatchUpdate<TableFormatKind>>;

// The update of the kind whose label is `label`, read inline at ver; a label
// that names no kind fails with InvalidData "invalid object type <label>".
Result<ClassicWatchUpdate> decode_classic_watch_update(Reader& r, ApiVersion ver,
                                                       std::string_view label);

}  // namespace fluvio::codec
