// The arguments of the page's command calls as the dispatcher reads them: a JSON object for every
// command, and the raw form of the transfer command (its arguments in a header, its bytes as the
// body). Input: the arguments' text, a line feed, then the raw body.
#include <string>

#include "check.hpp"
#include "main/dispatcher.hpp"
#include "support/json/parse.hpp"

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orbivel_fuzz::as_text(data, size);
  const std::size_t end = input.find('\n');
  const std::string_view args = input.substr(0, end);
  const std::string_view body =
      end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  const auto no_channel = [](std::uint32_t) { return shell::Channel(); };
  // Every refusal is the shell's argument error.
  const auto refused = [](const support::Error& error) {
    return error.code == "invalid_arguments" && error.message.rfind("invalid args `", 0) == 0;
  };

  if (auto parsed = support::json::parse(args)) {
    for (const auto& spec : main::commands()) {
      if (spec.raw_body) continue;
      auto read = main::read_arguments(spec, *parsed, no_channel);
      if (!read) FUZZ_CHECK(refused(read.error()));
    }
  }
  const main::CommandSpec* transfer = main::find_command("desktop_agent_http_request");
  FUZZ_CHECK(transfer != nullptr);
  shell::RawBody raw{std::string(body), {{"orbivel-args", std::string(args)}}};
  auto read = main::read_raw_arguments(*transfer, raw, no_channel);
  if (read) {
    // The body arrives whole as the body argument, whatever its bytes.
    const auto& bytes = read->bytes("body");
    FUZZ_CHECK(std::string(bytes.begin(), bytes.end()) == body);
  } else {
    FUZZ_CHECK(refused(read.error()));
  }
  return 0;
}
