// Beast over Asio, in this one translation unit: each exchange runs on its own io_context, and
// every operation is bounded by the stream's expiry, so a blocking caller never waits longer
// than the request limit.
#include "orbivel_adapter_manager/remote/http_client.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <variant>

namespace orbivel_adapter_manager::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Runs one asynchronous operation to completion on `io`.
template <typename Start>
boost::system::error_code run(asio::io_context& io, Start start) {
  // would_block stands for "not finished yet" until the handler overwrites it. The handler ignores
  // extra arguments, so the same helper serves connects, which also pass an endpoint, and reads
  // and writes, which pass a byte count.
  boost::system::error_code result = asio::error::would_block;
  start([&](boost::system::error_code ec, auto&&...) { result = ec; });
  // An io_context that has run out of work stays stopped, and run_one() would then return 0 at
  // once. Without the restart, the second operation on the same context would never start.
  io.restart();
  while (result == asio::error::would_block && io.run_one() > 0) {
  }
  return result;
}

// One GET over one connection. open() must succeed first: it picks the plain or TLS stream, sends
// the request and reads the header, after which parser() has the status and fields and read_body()
// pulls the body piece by piece.
class Exchange {
 public:
  Exchange(const HttpSettings& settings)
      : settings_(settings), tls_(asio::ssl::context::tls_client) {}

  // Returns an empty string on success, otherwise a message that starts with the failing phase,
  // such as "connect: ". Library calls in here may also throw, so both callers wrap it in a try
  // block.
  std::string open(const boost::urls::url& url,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    const bool secure = url.scheme() == "https";
    std::string host(url.encoded_host());
    // The encoded form keeps the URL's brackets, which a resolver does not take: "[::1]" has to
    // become "::1".
    if (url.host_type() == boost::urls::host_type::ipv6) host = url.host_ipv6_address().to_string();
    // A URL may end its host with a bare colon, which counts as having a port although the text is
    // empty; the scheme's default applies then too.
    const std::string port =
        url.has_port() && !url.port().empty() ? std::string(url.port()) : (secure ? "443" : "80");
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return "resolve: " + ec.message();

    const auto started = Clock::now();
    deadline_ = started + settings_.request_timeout;
    if (secure) {
      boost::system::error_code anchors;
      // Configured anchors replace the system's default paths, they do not add to them.
      if (settings_.trust_anchors_pem.empty()) {
        tls_.set_default_verify_paths(anchors);
      } else {
        tls_.add_certificate_authority(asio::buffer(settings_.trust_anchors_pem), anchors);
      }
      if (anchors) return "TLS trust anchors: " + anchors.message();
      // Must come before the TLS stream is built, because the stream's SSL object takes over the
      // context's verify mode when it is created.
      tls_.set_verify_mode(asio::ssl::verify_peer);
      stream_.emplace<TlsStream>(io_, tls_);
      auto& s = std::get<TlsStream>(stream_);
      // The server name extension carries host names only, so none is sent for an IP literal. The
      // certificate is matched against the host in both cases.
      if (url.host_type() == boost::urls::host_type::name &&
          !SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) {
        return "server name";
      }
      s.set_verify_callback(asio::ssl::host_name_verification(host));
    } else {
      stream_.emplace<PlainStream>(io_);
    }
    // The earlier of the two limits wins: with 30 s for the request and 10 s to connect,
    // connecting gets 10 s; with 5 s for the request, it gets 5 s.
    lowest().expires_at(std::min(deadline_, started + settings_.connect_timeout));
    ec = run(io_, [&](auto handler) { lowest().async_connect(endpoints, handler); });
    if (ec) return "connect: " + ec.message();
    // Puts the full request limit back. It is a fixed point in time, so handshake, send, header
    // and all later body reads share what is left of it, including time the caller spends between
    // reads.
    lowest().expires_at(deadline_);
    if (secure) {
      ec = run(io_, [&](auto handler) {
        std::get<TlsStream>(stream_).async_handshake(asio::ssl::stream_base::client, handler);
      });
      if (ec) return "TLS: " + ec.message();
    }

    http::request<http::empty_body> request(http::verb::get, target_of(url), 11);
    request.set(http::field::host, std::string(url.encoded_host_and_port()));
    for (const auto& [name, value] : headers) request.set(name, value);
    ec = with_stream([&](auto& s) {
      return run(io_, [&](auto handler) { http::async_write(s, request, handler); });
    });
    if (ec) return "send: " + ec.message();
    // Beast's default limit would fail large bodies. It is lifted before the header is read
    // because a Content-Length is checked against it there; RemoteCatalog::refresh counts its own
    // bytes instead.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    ec = with_stream([&](auto& s) {
      return run(io_, [&](auto handler) { http::async_read_header(s, buffer_, parser_, handler); });
    });
    if (ec) return "read: " + ec.message();
    return {};
  }

  const http::response_parser<http::buffer_body>& parser() const { return parser_; }

  // Returns the number of bytes placed in `out`. For a non-empty `out`, 0 means the body has
  // ended, and callers use it as their end signal.
  Expected<std::size_t> read_body(std::span<std::uint8_t> out) {
    if (parser_.is_done() || out.empty()) return 0;
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      auto ec = with_stream([&](auto& s) {
        return run(io_, [&](auto handler) { http::async_read_some(s, buffer_, parser_, handler); });
      });
      // need_buffer only says that `out` is full, which is the normal end of a step here.
      if (ec == http::error::need_buffer) ec = {};
      if (ec)
        return fail(ec == beast::error::timeout ? "request time limit reached" : ec.message());
      // The parser lowers body.size to the space left: 65536 offered and 60000 left means 5536
      // bytes read. A step may consume only framing, such as a chunk header, and yield nothing;
      // the loop then reads again rather than return a false end.
      const std::size_t n = out.size() - body.size;
      if (n > 0 || parser_.is_done()) return n;
    }
  }

 private:
  static std::string target_of(const boost::urls::url& url) {
    std::string target(url.encoded_path());
    if (target.empty()) target = "/";
    if (url.has_query()) target += "?" + std::string(url.encoded_query());
    return target;
  }
  // Needs a stream emplaced by open(); on the initial monostate std::get throws.
  beast::tcp_stream& lowest() {
    if (auto* s = std::get_if<TlsStream>(&stream_)) return beast::get_lowest_layer(*s);
    return std::get<PlainStream>(stream_);
  }
  template <typename F>
  boost::system::error_code with_stream(F f) {
    if (auto* s = std::get_if<TlsStream>(&stream_)) return f(*s);
    return f(std::get<PlainStream>(stream_));
  }

  HttpSettings settings_;
  asio::io_context io_;
  asio::ssl::context tls_;
  // Declared after io_ and tls_, and so destroyed before the context it runs on.
  std::variant<std::monostate, PlainStream, TlsStream> stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  Clock::time_point deadline_;
};

// Owns the exchange, so the connection stays open for as long as the response body is held.
class ExchangeBody : public archive::ByteSource {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  Expected<std::size_t> read(std::span<std::uint8_t> out) override {
    return exchange_->read_body(out);
  }

 private:
  std::unique_ptr<Exchange> exchange_;
};

// Copies the value, so the result does not depend on the parser's lifetime. An absent field gives
// nullopt, a present but empty one an empty string.
std::optional<std::string> first_header(const http::response_parser<http::buffer_body>& parser,
                                        http::field field) {
  const auto& header = parser.get();
  auto it = header.find(field);
  if (it == header.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

// Does not follow redirects: whatever status arrives is handed to the caller. The header fields
// are read before the exchange is moved into the body, since the pointer is null afterwards.
Expected<CatalogResponse> HttpCatalogClient::get(const boost::urls::url& url,
                                                 const std::optional<std::string>& if_none_match) {
  auto exchange = std::make_unique<Exchange>(settings_);
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "*/*"}};
  if (if_none_match) headers.emplace_back("If-None-Match", *if_none_match);
  try {
    if (auto failure = exchange->open(url, headers); !failure.empty()) return fail(failure);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  CatalogResponse response;
  response.status = exchange->parser().get().result_int();
  response.etag = first_header(exchange->parser(), http::field::etag);
  response.cache_control = first_header(exchange->parser(), http::field::cache_control);
  response.body = std::make_unique<ExchangeBody>(std::move(exchange));
  return response;
}

// Follows redirects, with a new Exchange and so a new connection for each hop. `chain` holds the
// URLs visited so far, the current one last.
Expected<manager::DownloadResponse> HttpDownloadClient::get(const boost::urls::url& first) {
  std::vector<boost::urls::url> chain{first};
  for (;;) {
    auto exchange = std::make_unique<Exchange>(settings_);
    try {
      if (auto failure = exchange->open(chain.back(), {{"Accept", "*/*"}}); !failure.empty()) {
        return fail(failure);
      }
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    const unsigned status = exchange->parser().get().result_int();
    const auto location = first_header(exchange->parser(), http::field::location);
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location is not followed; it is returned as an ordinary
    // response.
    if (redirect && location) {
      boost::urls::url next;
      auto reference = boost::urls::parse_uri_reference(*location);
      if (!reference) return fail("unsupported package redirect");
      if (!boost::urls::resolve(chain.back(), *reference, next)) {
        return fail("unsupported package redirect");
      }
      // Gets the whole chain, not just the last hop, and decides whether the loop goes on. The URL
      // it returns is the one requested next.
      auto allowed = manager::check_redirect(chain, next.buffer());
      SUPPORT_RETURN_IF_ERROR(allowed);
      chain.push_back(std::move(*allowed));
      continue;
    }
    manager::DownloadResponse response;
    response.status = status;
    if (auto length = exchange->parser().content_length()) response.content_length = *length;
    response.body = std::make_unique<ExchangeBody>(std::move(exchange));
    return response;
  }
}

}  // namespace orbivel_adapter_manager::remote
