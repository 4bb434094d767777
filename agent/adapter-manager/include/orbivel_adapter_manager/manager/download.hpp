// What an installation needs of an HTTP client, and the gate every download passes: a status,
// a declared length equal to the catalog's, and redirects that never downgrade or wander off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::manager {

struct DownloadResponse {
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
  std::unique_ptr<archive::ByteSource> body;  // unread
};

// A blocking client. `get` follows redirects only as `check_redirect` allows, and fails when the
// request cannot be completed (connection, TLS, time limit, a refused redirect).
class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  virtual Expected<DownloadResponse> get(const boost::urls::url& url) = 0;
};

// Refused with "unsupported package redirect" after https was used and the next address is not
// https, when the next address fails the download-address rule, or on a fifth redirect.
// `chain` holds the addresses requested so far, the first one included.
Expected<boost::urls::url> check_redirect(const std::vector<boost::urls::url>& chain,
                                          std::string_view next);

// Sends the request and checks the answer: "package download failed" when no answer came,
// "package download failed with HTTP {}" for a status outside 200 to 299 and for 206 (a
// partial answer is no whole download), and "download length does not match catalog" unless the
// declared length is exactly the expected size (an answer without a length cannot be checked before
// it is read).
Expected<DownloadResponse> download_response(DownloadClient& client, std::string_view url,
                                             std::uint64_t expected_size);

}  // namespace orbivel_adapter_manager::manager
