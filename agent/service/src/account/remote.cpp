// The one call to the control plane, and the one writer of the saved record.
#include "account/account.hpp"
#include "account/enrollment.hpp"
#include "data_directory/private_record.hpp"
#include "support/async/offload.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::account {

namespace json = support::json;

// Posts the body as JSON and returns the parsed reply. Transport errors get a message fit for the
// account link, and path is appended without a separator, so callers start it with a slash.
boost::asio::awaitable<support::Expected<json::Value, Failure>> Account::remote(
    const Saved& saved, std::string_view path, std::optional<std::string_view> credential,
    const json::Value& body) {
  const std::string url = std::string(trimmed_url(saved.url)) + std::string(path);
  auto reply = co_await post_json(url, credential, json::to_text(body), settings_.http);
  if (!reply) {
    if (reply.error().code == net::kHttpUnavailable) {
      co_return support::unexpected(
          Error::wrap("Account service unavailable", std::move(reply).error()));
    }
    if (reply.error().code == net::kHttpTooLarge) {
      co_return support::unexpected(Error("Account response too large"));
    }
    co_return support::unexpected(std::move(reply).error());
  }
  // The HTTP client returns such a reply as a result. Here it becomes a failure that keeps the
  // status, which is_status and owner_error_status need.
  if (reply->status < 200 || reply->status > 299) {
    co_return support::unexpected(Failure::remote_status(reply->status));
  }
  auto value = json::parse(reply->body);
  if (!value) {
    co_return support::unexpected(
        Error::wrap("Invalid account response", Error(value.error().message())));
  }
  co_return std::move(*value);
}

// Writes the file first and updates saved_ only on success, so a failed write leaves memory as it
// was. The owner operations hold the operation lock around it; save() takes no lock for the write
// itself.
boost::asio::awaitable<support::Expected<void, Failure>> Account::save(Saved record) {
  const std::filesystem::path path = path_;
  // The lambda may capture by reference because this coroutine, which holds path and record, waits
  // for it to finish.
  auto written =
      co_await support::async::offload(settings_.blocking, [&]() -> support::Expected<void, Error> {
        std::error_code error;
        const bool exists = std::filesystem::exists(path, error);
        if (error) return support::unexpected(system_error(error));
        // The reader's bound holds for every record written, so the link is readable at the
        // next start.
        return data_directory::write_private_json(
            path, record,
            exists ? data_directory::Replace::existing : data_directory::Replace::never);
      });
  SUPPORT_CO_RETURN_IF_ERROR(written);
  // Taken only after the write, so readers are not held up by the disk.
  support::WriterLock lock(saved_mutex_);
  saved_ = std::move(record);
  co_return support::Expected<void, Failure>{};
}

}  // namespace orbivel_agent::account
