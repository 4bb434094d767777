/*
 * Speaks just enough HTTP/1.1 over one blocking TCP socket to test a server byte by byte. Received
 * bytes gather in buffered_, and read_reply cuts one response at a time off its front, so whatever
 * follows stays for the next call. closed_without_bytes looks at the same buffer before the
 * socket, so earlier replies must have been read in full. Bodies are framed by content-length
 * alone; without that header the body is empty.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbivel_diagnostics_http::test {

RawClient::RawClient(const diagnostics::SocketAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.family == diagnostics::SocketAddress::Family::V6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    // The port is held in host order and needs swapping; the address bytes are copied as they
    // stand, already in network order.
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, address.address.data(), 16);
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    std::memcpy(&in.sin_addr, address.address.data(), 4);
    length = sizeof in;
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed connect closes the socket again, so connected() is true only for a usable connection.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) close();
}

RawClient::~RawClient() {
  close();
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting makes a second call harmless, such as the destructor's after an explicit close.
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. The kernel may take only part, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill(std::chrono::milliseconds cap) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(cap.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> RawClient::read_reply(bool head) {
  constexpr auto kCap = std::chrono::seconds(10);
  std::size_t blank;
  while ((blank = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(kCap)) return std::nullopt;
  }
  HttpReply reply;
  const std::string head_text = buffered_.substr(0, blank);
  buffered_.erase(0, blank + 4);
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 " is nine characters, so the three status digits sit at 9 to 11 and the line needs
  // at least 12.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
  reply.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    // On the last line line_end is npos; the count is then far too large and substr stops at the
    // end of the text.
    const std::string line = head_text.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
  }
  std::size_t length = 0;
  // A HEAD reply states the length a GET would have, but no body follows; waiting for one would
  // run into the cap.
  if (!head && reply.headers.count("content-length")) {
    length = std::stoul(reply.headers["content-length"]);
  }
  while (buffered_.size() < length) {
    if (!fill(kCap)) return std::nullopt;
  }
  reply.body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  return reply;
}

bool RawClient::closed_without_bytes(std::chrono::milliseconds cap) {
  if (!buffered_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(cap.count())) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  // A reset counts as closing too: TCP may send one when the server closes with input still
  // unread.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string request_text(std::string_view method, std::string_view target,
                         std::optional<std::string_view> host, std::string_view extra_headers) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (host) text += "Host: " + std::string(*host) + "\r\n";
  text += extra_headers;
  text += "\r\n";
  return text;
}

std::optional<HttpReply> fetch(const diagnostics::SocketAddress& address, std::string_view method,
                               std::string_view target, std::optional<std::string_view> host) {
  RawClient client(address);
  if (!client.connected() || !client.send(request_text(method, target, host))) return std::nullopt;
  return client.read_reply(method == "HEAD");
}

}  // namespace orbivel_diagnostics_http::test
