// Custom SPU objects, known only to the older watch form: an SPU's spec
// without its kind, and its local endpoint at every version.
#pragma once

#include "fluvio/codec/spu.hpp"

namespace fluvio::codec {

struct CustomSpuSettings {
  static constexpr std::string_view kName = "CustomSpuSettings";
  std::int32_t id = 0;
  ExternalEndpoint public_endpoint;
  ServiceEndpoint private_endpoint;
  std::optional<std::string> rack;
  std::optional<ServiceEndpoint> public_endpoint_local;
  static constexpr auto fields() {
    using S = CustomSpuSettings;
    return std::tuple{Field<&S::id>{"id"}, Field<&S::public_endpoint>{"public_endpoint"},
                      Field<&S::private_endpoint>{"private_endpoint"}, Field<&S::rack>{"rack"},
                      Field<&S::public_endpoint_local>{"public_endpoint_local"}};
  }
  friend bool operator==(const CustomSpuSettings&, const CustomSpuSettings&) = default;
};

struct CustomSpuKind {
  static constexpr std::string_view kLabel = "CustomSpu";
  using Spec = CustomSpuSettings;
  using Status = SpuState;
};

}  // namespace fluvio::codec
