// The browser sign-in address check. The raw text is what the browser gets, so it is read the
// way a WHATWG URL parser reads an http(s) address, on text that has nothing such a parser would
// strip or drop (control characters, spaces, DEL are refused outright).
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/dispatcher.hpp"

namespace orbivel_desktop::main {

namespace {

constexpr std::size_t max_url_bytes = 8192;
constexpr std::string_view invalid = "Invalid browser URL";

bool is_forbidden_domain_byte(unsigned char c) {
  static constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return c <= 0x20 || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One IPv4 part as a WHATWG parser reads it: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return value;  // out of range either way; stop growing
  }
  return value;
}

// A host that ends in a number must be a valid IPv4 address, or the parser fails.
bool valid_if_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  bool numeric = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!numeric && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    numeric = last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  if (!numeric) return true;
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  return numbers.back() < (1ull << (8 * (5 - numbers.size())));
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    auto inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  auto decoded = percent_decode(host);
  if (!decoded || decoded->empty()) return false;
  for (unsigned char c : *decoded) {
    // Hosts outside ASCII would go through IDNA mapping first; they are refused instead.
    if (c >= 0x80 || is_forbidden_domain_byte(c)) return false;
  }
  return valid_if_ipv4(*decoded);
}

}  // namespace

support::Result<void> check_authentication_url(std::string_view url) {
  auto refuse = [] { return support::fail("account.invalid_browser_url", std::string(invalid)); };
  if (url.size() > max_url_bytes) return refuse();
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return refuse();
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return refuse();
  }
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return refuse();
    }
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http" && scheme != "https") return refuse();

  // Special schemes skip any run of slashes and backslashes before the authority.
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    // An empty user name and an empty password leave the URL without credentials.
    if (!userinfo.empty() && userinfo != ":") return refuse();
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return refuse();
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else if (std::size_t port_colon = host.find(':'); port_colon != std::string_view::npos) {
    port = host.substr(port_colon + 1);
    host = host.substr(0, port_colon);
  }
  if (!valid_host(host)) return refuse();
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return refuse();
    std::uint64_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) return refuse();
    }
  }
  return {};
}

}  // namespace orbivel_desktop::main
