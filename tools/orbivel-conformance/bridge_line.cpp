// bridge-line: each case is the hex of one received bridge line (its final LF included or
// not); the answer is the decoded value as encode_line writes it, without the LF, or the
// framing error's message.
#include <string>
#include <string_view>

#include "adapter_protocol/framing.hpp"
#include "hex_case.hpp"
#include "subcommand.hpp"
#include "support/json/write.hpp"

namespace {

namespace framing = adapter_protocol::framing;

std::string run_case(std::string_view line) {
  auto bytes = orbivel_conformance::hex_case(line);
  if (!bytes) return bytes.error();
  std::string_view received(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = framing::decode_line(received, framing::kBridgeLineLimit);
  if (!value) return "error " + std::string(adapter_protocol::error::message(value.error()));
  return "ok " + support::json::to_text(*value);
}

const orbivel_conformance::Registration registration{
    {"bridge-line", "hex of one received bridge line; decodes it with the 4 MiB limit", run_case}};

}  // namespace
