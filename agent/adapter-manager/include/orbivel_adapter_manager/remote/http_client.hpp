// The one HTTP(S) client of the adapter manager, for the catalog service and for downloads:
// blocking, with a connection limit and a whole-request limit, certificate and host name
// verification (against the system's trust anchors unless others are given), and no header
// beyond those asked for.
#pragma once

#include <chrono>
#include <string>

#include "orbivel_adapter_manager/manager/download.hpp"
#include "orbivel_adapter_manager/remote/remote_catalog.hpp"

namespace orbivel_adapter_manager::remote {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds request_timeout;  // from the request until the body's last byte
  // PEM certificates that https trusts in place of the system's anchors; empty: the system's.
  std::string trust_anchors_pem;
};

inline HttpSettings catalog_http_settings() {
  return {std::chrono::seconds(5), std::chrono::seconds(15), {}};
}
inline HttpSettings download_http_settings() {
  return {std::chrono::seconds(20), std::chrono::seconds(600), {}};
}

// Follows no redirect: a 3xx answer reaches the caller like any other status.
class HttpCatalogClient : public CatalogClient {
 public:
  explicit HttpCatalogClient(HttpSettings settings) : settings_(settings) {}
  Expected<CatalogResponse> get(const boost::urls::url& url,
                                const std::optional<std::string>& if_none_match) override;

 private:
  HttpSettings settings_;
};

// Follows redirects as manager::check_redirect allows them.
class HttpDownloadClient : public manager::DownloadClient {
 public:
  explicit HttpDownloadClient(HttpSettings settings) : settings_(settings) {}
  Expected<manager::DownloadResponse> get(const boost::urls::url& url) override;

 private:
  HttpSettings settings_;
};

}  // namespace orbivel_adapter_manager::remote
