// The response head parser on its own, and the checks of what the page puts into a request head
// and an agent address: each accepts or refuses, and what it accepts keeps its promises.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "transport/address.hpp"
#include "transport/http_response.hpp"

using namespace orbivel_desktop::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orbivel_fuzz::as_text(data, size);
  if (auto head = parse_response_head(input, kMaxAttachmentBody)) {
    FUZZ_CHECK(head->content_length <= kMaxAttachmentBody);
    FUZZ_CHECK(head->headers.contains("content-length"));
  }

  if (auto address = endpoint(input)) {
    FUZZ_CHECK(!address->host.empty() && address->port != 0);
    FUZZ_CHECK(endpoint(address->authority()).has_value());
  }

  // The input split into a path, a header name and a header value.
  const auto first = input.find('\n');
  const auto second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  const std::string path(input.substr(0, first));
  const std::string name(first == std::string_view::npos
                             ? std::string_view()
                             : input.substr(first + 1, second - first - 1));
  const std::string value(second == std::string_view::npos ? std::string_view()
                                                           : input.substr(second + 1));
  const Headers headers = {{name, value}};
  if (check_attachment_request({"GET", path, &headers, "token", "device"})) {
    const std::string line = name + ": " + value;
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(path.find_first_of(" \r\n") == std::string::npos);
    // Dot segments matter where the path is resolved; a query is passed on as it is.
    const std::string resolved = path.substr(0, path.find_first_of("?#"));
    FUZZ_CHECK(resolved.find("/../") == std::string::npos && !resolved.ends_with("/.."));
  }
  return 0;
}
