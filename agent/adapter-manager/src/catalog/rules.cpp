/*
 * Checks text before it is used as a path, a platform name or a download address. Paths are judged
 * one component at a time, a platform by splitting it and composing it again, and a URL after
 * parsing, with its scheme and any host name brought to lower case. validate_download_url returns
 * that adjusted URL, so callers should go on with the result rather than with the text they passed
 * in.
 */
#include "orbivel_adapter_manager/catalog/rules.hpp"

#include <boost/url/parse.hpp>

#include "reserved_names.hpp"

namespace orbivel_adapter_manager::catalog {
namespace {

constexpr std::string_view kUrlRequirement =
    "download URL requires HTTPS (or loopback HTTP) without credentials or fragment";

bool is_component_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The WHATWG parser reads a host whose last label is a number ("127.1", "0x7f.0.0.1", "2130706433")
// as an IPv4 address, while RFC 3986 calls it a name. Such a host would be connected to as
// something other than what was checked, so it is refused rather than guessed at.
bool ends_in_number(std::string_view host) {
  // One trailing dot only marks a fully qualified name, so "127.1." is judged by its last label
  // "1", just like "127.1".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view last =
      host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  // A bare "0x" counts as a number too: nothing is left after the prefix, so no non-hex character
  // is found.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

}  // namespace

// The reserved-name test looks only at the part before the first dot, so "con.txt" is refused as
// well as "CON".
Expected<void> safe_component(std::string_view text) {
  if (text.empty() || text.size() > 180 || text == "." || text == ".." || text.back() == '.') {
    return fail("unsafe path component");
  }
  for (char c : text) {
    if (!is_component_byte(c)) return fail("unsafe path component");
  }
  if (is_reserved_device_stem(text)) return fail("reserved path component");
  return {};
}

// Empty components fail in safe_component, which rules out a leading slash, a trailing slash and
// "a//b". Since ".." fails there too, an accepted path cannot climb out of the directory it is
// joined to.
Expected<void> safe_relative(std::string_view text) {
  if (text.size() > 1024) return fail("package path too long");
  for (;;) {
    auto slash = text.find('/');
    auto ok = safe_component(text.substr(0, slash));
    SUPPORT_RETURN_IF_ERROR(ok);
    if (slash == std::string_view::npos) return {};
    text.remove_prefix(slash + 1);
  }
}

Expected<std::string> platform(std::string_view os, std::string_view arch) {
  if (os != "linux" && os != "macos" && os != "windows") return fail("unsupported OS");
  if (arch != "x64" && arch != "arm64") return fail("unsupported architecture");
  return std::string(os) + "-" + std::string(arch);
}

Expected<void> validate_platform(std::string_view text) {
  // Splitting at the first hyphen suffices, because anything after it must match an architecture
  // exactly: "linux-x64-x" yields "x64-x" and is refused.
  auto hyphen = text.find('-');
  if (hyphen == std::string_view::npos) return fail("expected OS-architecture platform");
  auto composed = platform(text.substr(0, hyphen), text.substr(hyphen + 1));
  SUPPORT_RETURN_IF_ERROR(composed);
  return {};
}

Expected<boost::urls::url> validate_download_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("invalid download URL", Error(parsed.error().message()));
  boost::urls::url url(*parsed);
  url.normalize_scheme();

  if (!url.has_authority()) return fail(std::string(kUrlRequirement));
  bool loopback = false;
  switch (url.host_type()) {
    case boost::urls::host_type::name: {
      std::string_view encoded = url.encoded_host();
      // An escaped host could spell "localhost" or a number in a way the comparisons below would
      // not see.
      if (encoded.find('%') != std::string_view::npos) {
        return fail("invalid download URL", Error("percent-encoded host"));
      }
      std::string host;
      for (char c : encoded) host.push_back(ascii_lower(c));
      if (ends_in_number(host)) {
        return fail("invalid download URL", Error("unsupported IPv4 address form"));
      }
      url.set_encoded_host(host);
      loopback = host == "localhost";
      break;
    }
    case boost::urls::host_type::ipv4:
      loopback = (url.host_ipv4_address().to_uint() >> 24) == 127;
      break;
    case boost::urls::host_type::ipv6:
      loopback = url.host_ipv6_address().is_loopback();
      break;
    default:
      break;
  }
  if (url.has_port() && !url.port().empty()) {
    std::string_view port = url.port();
    // The length test comes first so that std::stoul only sees at most five digits and cannot
    // overflow. 65535 passes and 65536 fails.
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return fail("invalid download URL", Error("port out of range"));
    }
  }
  const bool scheme_ok = url.scheme() == "https" || (url.scheme() == "http" && loopback);
  if (!scheme_ok || url.encoded_host().empty() || !url.encoded_user().empty() ||
      !url.encoded_password().empty() || url.has_fragment()) {
    return fail(std::string(kUrlRequirement));
  }
  return url;
}

bool is_hex_of_length(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace orbivel_adapter_manager::catalog
