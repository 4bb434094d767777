/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right: build
 * metadata goes first, then the pre-release part, and what remains must be exactly three numbers.
 * The core numbers become 64-bit integers, while pre-release identifiers stay text and are
 * compared by digit count when numeric, so their size is not limited. The ordering relies on parse
 * having refused leading zeros.
 */
#include "orbivel_adapter_manager/catalog/semver.hpp"

#include <charconv>

namespace orbivel_adapter_manager::catalog {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Keeps empty parts, so "1..2" gives three parts and an empty string gives one empty part; the
// callers turn these into errors. The parts are views into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Expected<std::uint64_t> number(std::string_view s, const char* what) {
  // all_digits is true for an empty string, so emptiness has to be tested separately.
  if (s.empty()) return fail(std::string("empty ") + what + " version number");
  if (!all_digits(s)) return fail(std::string("invalid character in ") + what + " version");
  if (s.size() > 1 && s[0] == '0') return fail(std::string("leading zero in ") + what + " version");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // With only digits left, the failure to expect here is overflow: 18446744073709551615 fits and
  // the next number does not.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return fail(std::string(what) + " version number too large");
  }
  return n;
}

Expected<void> identifiers(std::string_view s, bool numeric_rule, const char* what) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return fail(std::string("empty identifier in ") + what);
    for (char c : id) {
      if (!is_identifier_char(c)) return fail(std::string("invalid character in ") + what);
    }
    // A lone "0" is allowed, and so is "0a", which is not numeric. Build metadata is exempt, so
    // "+001" is accepted.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail(std::string("leading zero in ") + what + " identifier");
    }
  }
  return {};
}

}  // namespace

Expected<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view rest = text;
  // The plus is looked for first because build metadata may contain hyphens: in "1.0.0+a-b" the
  // hyphen does not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto ok = identifiers(rest.substr(plus + 1), false, "build metadata");
    SUPPORT_RETURN_IF_ERROR(ok);
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
    std::string_view pre = rest.substr(hyphen + 1);
    auto ok = identifiers(pre, true, "pre-release version");
    SUPPORT_RETURN_IF_ERROR(ok);
    for (std::string_view id : split_dots(pre)) v.pre_release.emplace_back(id);
    rest = rest.substr(0, hyphen);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  auto major = number(core[0], "major");
  SUPPORT_RETURN_IF_ERROR(major);
  auto minor = number(core[1], "minor");
  SUPPORT_RETURN_IF_ERROR(minor);
  auto patch = number(core[2], "patch");
  SUPPORT_RETURN_IF_ERROR(patch);
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

// Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" compare as equal.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above any with them.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // At equal length, text order is numeric order. "9" against "10" was already settled by
      // length, where plain text order would put "10" first.
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace orbivel_adapter_manager::catalog
