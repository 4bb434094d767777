// What a page hands the desktop shell: the paths its web view asks the asset server for and the
// command calls the permission set judges. Input: lines "path", "command", "window", "url".
#include <string>

#include "check.hpp"
#include "context/app_configuration.hpp"
#include "context/asset_server.hpp"
#include "context/permission_set.hpp"
#include "support/encoding/utf8.hpp"

namespace ctx = orbivel_desktop::context;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ctx::ApplicationContext context = ctx::build_context(ctx::fixture_assets());
  std::string_view input = orbivel_fuzz::as_text(data, size);
  std::string_view lines[4];
  for (std::string_view& line : lines) {
    const std::size_t end = input.find('\n');
    line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }

  // Every path gets an asset, the page document at worst, and names are always UTF-8.
  FUZZ_CHECK(support::encoding::is_valid_utf8(ctx::asset_name(lines[0])));
  const auto served = ctx::serve_asset(context, lines[0]);
  FUZZ_CHECK(served.has_value());
  FUZZ_CHECK(!served->body.empty());
  const bool html = served->key.ends_with(".html");
  bool has_policy = false;
  for (const auto& [name, value] : served->headers) {
    if (name == "Content-Security-Policy") has_policy = true;
    if (name == "Access-Control-Allow-Origin") FUZZ_CHECK(value == ctx::kAppOrigin);
  }
  FUZZ_CHECK(has_policy == html);

  const std::string origin = ctx::origin_of(lines[3]);
  FUZZ_CHECK(origin.empty() || origin.find("://") != std::string::npos);
  const ctx::CommandCall call{lines[1], lines[2], lines[2], origin, lines[2]};
  const auto admitted = context.permissions.admit(call);
  if (!admitted) {
    FUZZ_CHECK(admitted.error().message ==
               "Command " + std::string(lines[1]) + " not allowed by ACL");
  } else {
    // Nothing but the embedded page is ever admitted.
    FUZZ_CHECK(origin == ctx::kAppOrigin);
  }
  return 0;
}
