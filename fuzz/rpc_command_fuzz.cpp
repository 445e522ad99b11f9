// The text of a command record, which comes from the cluster: the strict
// command parser must never fail badly on it, and what it accepts must be one
// well-formed JSON value of the accepted shapes whose method it reads back
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "codec_fuzz_util.hpp"
#include "corvale_hems_rpc/talvik.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = corvale_hems_rpc::parse_rpc_request(text);
  if (!parsed) {
    // Every error names where the reader stopped.
    if (parsed.error().message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) std::abort();
  const nlohmann::json* method = nullptr;
  if (value.is_object() && value.contains("method")) {
    method = &value["method"];
  } else if (value.is_array() && value.size() == 3) {
    method = &value[1];
  } else {
    std::abort();
  }
  if (!method->is_string() || method->get<std::string>() != parsed->method) std::abort();
  if (parsed->params && parsed->params->is_null()) std::abort();  // null reads as absent
  return 0;
}
