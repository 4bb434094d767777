// Package validation, host compatibility and the paths a package must contain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package_fixture.hpp"

namespace orbivel_adapter_manager::catalog {
namespace {

namespace json = support::json;
using testing::at;
using testing::package_of;
using testing::parsed;
using testing::valid_package_value;

// Checks the rules for a package by starting from a valid JSON package, changing a few members,
// reading the result back through its text form and comparing the exact error message. validate
// judges the package alone, compatible repeats those rules and then asks whether the host can take
// it, and required_paths lists the files the package must hold. Most table cases break one rule,
// so the message names the rule under test; those that break several fix the order in which rules
// are reported. The digest here is 64 hex digits, for cases that must get past the digest rule.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Makes both edits a prepared runtime needs: without the added capability, validate would stop at
// the capability rule. The capability is appended, so those already in the package stay.
void prepared(json::Value& v, std::string_view preparation) {
  at(v, {"runtime", "preparation"}) = parsed(preparation);
  at(v, {"compatibility", "required_host_capabilities"}).push_back("runtime.preparation.v1");
}

// Pastes its arguments in without escaping, so they must hold no quotes or backslashes. The result
// is text, to be parsed or nested in other JSON.
std::string signature_json(std::string key_id, std::string hex) {
  return R"({"key_id":")" + key_id + R"(","ed25519":")" + hex + R"("})";
}

struct ValidationCase {
  const char* name;
  // Receives a fresh copy of the valid package. A std::function is needed because one case
  // captures a local string.
  std::function<void(json::Value&)> change;
  const char* error;  // nullptr: valid
};

TEST(PackageValidate, ReportsTheFirstFailingRuleInOrder) {
  // An Ed25519 signature is 64 bytes, hence 128 hex digits. Upper case is accepted.
  const std::string good_sig = signature_json("release-1", std::string(128, 'A'));
  const std::vector<ValidationCase> cases = {
      {"valid", [](json::Value&) {}, nullptr},
      {"schema and id both bad: schema first",
       [](json::Value& v) {
         // Two defects at once: the schema must be reported, not the id.
         at(v, {"schema_version"}) = 3;
         at(v, {"id"}) = "a/b";
       },
       "unsupported package schema"},
      {"schema 1", [](json::Value& v) { at(v, {"schema_version"}) = 1; },
       "unsupported package schema"},
      {"id", [](json::Value& v) { at(v, {"id"}) = "con"; }, "invalid adapter identity"},
      {"provider", [](json::Value& v) { at(v, {"provider"}) = ".."; }, "invalid provider identity"},
      {"display name spaces only", [](json::Value& v) { at(v, {"display_name"}) = " \t "; },
       "invalid adapter presentation metadata"},
      {"display name 120 multi-byte characters",
       [](json::Value& v) {
         std::string s;
         // These three bytes are one character in UTF-8. The name is 120 characters but 360 bytes,
         // so the limit counts characters.
         for (int i = 0; i < 120; ++i) s += "\xE2\x80\x99";
         at(v, {"display_name"}) = s;
       },
       nullptr},
      {"display name 121 characters",
       [](json::Value& v) { at(v, {"display_name"}) = std::string(121, 'x'); },
       "invalid adapter presentation metadata"},
      {"description with line feed", [](json::Value& v) { at(v, {"description"}) = "a\nb"; },
       "invalid adapter presentation metadata"},
      {"description with C1 control", [](json::Value& v) { at(v, {"description"}) = "a\xC2\x9F"; },
       "invalid adapter presentation metadata"},
      {"description 501 characters",
       [](json::Value& v) { at(v, {"description"}) = std::string(501, 'x'); },
       "invalid adapter presentation metadata"},
      {"version with slash: component rule first",
       [](json::Value& v) { at(v, {"version"}) = "1/2"; }, "unsafe path component"},
      {"version with v", [](json::Value& v) { at(v, {"version"}) = "v1.2.3"; },
       "invalid package version"},
      {"version leading zero", [](json::Value& v) { at(v, {"version"}) = "1.02.3"; },
       "invalid package version"},
      {"version with pre-release and build",
       [](json::Value& v) { at(v, {"version"}) = "1.2.3-beta.1+build.5"; }, nullptr},
      {"platform", [](json::Value& v) { at(v, {"platform"}) = "linux"; },
       "expected OS-architecture platform"},
      {"bridge min 0",
       [](json::Value& v) {
         // The range becomes 0 to 2, which is in order but starts below 1.
         at(v, {"compatibility", "bridge", "min"}) = 0;
       },
       "invalid compatibility range"},
      {"grammar min above max",
       [](json::Value& v) {
         // The maximum stays at 1, so the range runs backwards.
         at(v, {"compatibility", "grammar", "min"}) = 2;
       },
       "invalid compatibility range"},
      {"url", [](json::Value& v) { at(v, {"url"}) = "http://example.com/a"; },
       "download URL requires HTTPS (or loopback HTTP) without credentials or fragment"},
      {"archive 0", [](json::Value& v) { at(v, {"archive_bytes"}) = 0; }, "invalid archive size"},
      {"archive 1 GiB + 1", [](json::Value& v) { at(v, {"archive_bytes"}) = 1'073'741'825; },
       "invalid archive size"},
      {"archive 1 GiB", [](json::Value& v) { at(v, {"archive_bytes"}) = 1'073'741'824; }, nullptr},
      {"digest upper case",
       [](json::Value& v) {
         at(v, {"verification", "sha256"}) = std::string(64, 'F');
       },
       nullptr},
      {"digest 63",
       [](json::Value& v) {
         at(v, {"verification", "sha256"}) = std::string(63, 'a');
       },
       "invalid SHA-256 digest"},
      {"digest with g",
       [](json::Value& v) {
         // The length is right at 64, so only the last character, which is not a hex digit, can
         // fail.
         at(v, {"verification", "sha256"}) = std::string(63, 'a') + "g";
       },
       "invalid SHA-256 digest"},
      {"signature key id",
       [](json::Value& v) {
         // The signature has its full length, which leaves the space in the key id as the only
         // defect.
         at(v, {"verification", "signature"}) =
             parsed(signature_json("a b", std::string(128, 'a')));
       },
       "unsafe path component"},
      {"signature length",
       [](json::Value& v) {
         // 126 digits make 63 whole bytes, one short of a signature.
         at(v, {"verification", "signature"}) = parsed(signature_json("k", std::string(126, 'a')));
       },
       "invalid Ed25519 signature"},
      {"signature well formed",
       [&](json::Value& v) {
         // Captured by reference, which works because good_sig lives until the loop over the cases
         // is done.
         at(v, {"verification", "signature"}) = parsed(good_sig);
       },
       nullptr},
      {"preparation schema 2",
       [](json::Value& v) {
         prepared(
             v, R"({"schema_version":2,"source":{"type":"bundled","path":"rt"},"format":"files"})");
       },
       "unsupported runtime preparation schema"},
      {"preparation with download, capability absent",
       [](json::Value& v) {
         // Set directly, not through prepared(), to leave the capability out. The package then
         // breaks two rules, and the clash between the two runtime sources must be reported first.
         at(v, {"runtime", "preparation"}) = parsed(
             R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"files"})");
         at(v, {"runtime", "download"}) =
             parsed(R"({"url":"https://d","bytes":1,"verification":{"sha256":")" +
                    std::string(kDigest) + "\"}}");
       },
       "runtime sources are mutually exclusive"},
      {"preparation without capability",
       [](json::Value& v) {
         // The same preparation without a download, so the missing capability is now what fails.
         at(v, {"runtime", "preparation"}) = parsed(
             R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"files"})");
       },
       "prepared runtime requires runtime.preparation.v1 host capability"},
      {"bundled source path",
       [](json::Value& v) {
         prepared(
             v,
             R"({"schema_version":1,"source":{"type":"bundled","path":"../rt"},"format":"files"})");
       },
       "unsafe path component"},
      {"download source with files, before strip_prefix",
       [](json::Value& v) {
         // Also has a malformed digest and a strip_prefix that does not suit the format; the rule
         // that files need a bundled directory is reported before both.
         prepared(
             v,
             R"({"schema_version":1,"source":{"type":"download","url":"https://d","bytes":1,"verification":{"sha256":"x"}},"format":"files","strip_prefix":"p"})");
       },
       "files format requires a bundled directory"},
      {"strip_prefix with executable",
       [](json::Value& v) {
         prepared(
             v,
             R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"executable","strip_prefix":"p"})");
       },
       "strip_prefix requires an archive"},
      {"strip_prefix with bundled files",
       [](json::Value& v) {
         // A bundled source satisfies the files rule, so validation gets as far as strip_prefix.
         prepared(
             v,
             R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"files","strip_prefix":"p"})");
       },
       "strip_prefix requires an archive"},
      {"strip_prefix unsafe",
       [](json::Value& v) {
         // zip is an archive format, so strip_prefix is allowed and its absolute path is what
         // fails.
         prepared(
             v,
             R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"zip","strip_prefix":"/p"})");
       },
       "unsafe path component"},
      {"prepared runtime executable file",
       [](json::Value& v) {
         // The colon is refused even though paths in a prepared runtime follow looser rules than
         // package paths.
         prepared(
             v,
             R"({"schema_version":1,"source":{"type":"bundled","path":"rt.zip"},"format":"zip","executable_files":["bin/a:b"]})");
       },
       "unsafe runtime path"},
      {"prepared runtime paths may hold spaces",
       [](json::Value& v) {
         prepared(
             v,
             R"({"schema_version":1,"source":{"type":"bundled","path":"rt.zip"},"format":"zip","executable_files":["bin/my tool"]})");
         at(v, {"runtime", "required_files"}) = parsed(R"(["lib/caf\u00e9.so"])");
       },
       nullptr},
      {"runtime download url",
       [](json::Value& v) {
         // The part before the @ counts as credentials. The digest is malformed too, so the URL is
         // checked before it.
         at(v, {"runtime", "download"}) =
             parsed(R"({"url":"https://u@d","bytes":1,"verification":{"sha256":"x"}})");
       },
       "download URL requires HTTPS (or loopback HTTP) without credentials or fragment"},
      {"runtime download size",
       [](json::Value& v) {
         // The digest is again malformed, which shows that the size is checked first.
         at(v, {"runtime", "download"}) =
             parsed(R"({"url":"https://d","bytes":0,"verification":{"sha256":"x"}})");
       },
       "invalid runtime download size"},
      {"runtime download digest",
       [](json::Value& v) {
         // With the URL and size in order, the digest is finally reached.
         at(v, {"runtime", "download"}) =
             parsed(R"({"url":"https://d","bytes":1,"verification":{"sha256":"x"}})");
       },
       "invalid runtime SHA-256 digest"},
      {"runtime download signature",
       [](json::Value& v) {
         at(v, {"runtime", "download"}) =
             parsed(R"({"url":"https://d","bytes":1,"verification":{"sha256":")" +
                    std::string(kDigest) + R"(","signature":{"key_id":"k","ed25519":"zz"}}})");
       },
       "invalid runtime signature"},
      {"required path too long",
       [](json::Value& v) { at(v, {"notices"}) = parsed("[\"" + std::string(1025, 'a') + "\"]"); },
       "package path too long"},
      {"required path reserved",
       [](json::Value& v) {
         // NUL is a reserved device name on Windows. It is refused in a Linux package too, and
         // below a directory as well as at the top.
         at(v, {"entrypoint", "required_files"}) = parsed(R"(["lib/NUL"])");
       },
       "reserved path component"},
      {"runtime executable is a package path when not prepared",
       [](json::Value& v) {
         // The valid package has no preparation, so this path must follow the stricter package
         // rule, which does not allow the space accepted for prepared runtimes above.
         at(v, {"runtime", "executable"}) = "runtime/my tool";
       },
       "unsafe path component"},
      {"runtime name",
       [](json::Value& v) {
         // A name of spaces counts as missing, just like the empty version in the next case.
         at(v, {"runtime", "name"}) = "  ";
       },
       "runtime identity required"},
      {"runtime version",
       [](json::Value& v) {
         at(v, {"runtime", "version"}) = "";
       },
       "runtime identity required"},
      {"environment variable digit first",
       [](json::Value& v) {
         at(v, {"runtime", "environment_variable"}) = "1BIN";
       },
       "invalid provider runtime override"},
      {"environment variable with equals",
       [](json::Value& v) {
         // An equals sign would end the name early, since the environment stores entries as
         // NAME=value.
         at(v, {"runtime", "environment_variable"}) = "A=B";
       },
       "invalid provider runtime override"},
      {"environment variable underscore",
       [](json::Value& v) {
         at(v, {"runtime", "environment_variable"}) = "_X1";
       },
       nullptr},
      {"no notices", [](json::Value& v) { at(v, {"notices"}) = json::Array{}; },
       "package notices required"},
      {"argument with NUL",
       [](json::Value& v) {
         // The JSON escape becomes a real NUL character. Program arguments are C strings, which
         // end at the first NUL, so this one could not be passed on whole.
         at(v, {"entrypoint", "args"}) = parsed(R"(["a\u0000b"])");
       },
       "invalid entrypoint argument"},
  };
  for (const auto& c : cases) {
    json::Value v = valid_package_value();
    c.change(v);
    auto package = read_package_text(testing::text_of(v));
    // The reader must accept every case, the bad ones included: these are faults of value, which
    // validate has to find, not faults of JSON shape.
    ASSERT_TRUE(package) << c.name << ": " << package.error().message;
    auto result = package->validate();
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().chain();
    } else {
      ASSERT_FALSE(result) << c.name;
      // Compares the outermost message only; causes are left to the next test.
      EXPECT_EQ(result.error().message, c.error) << c.name;
    }
  }
}

TEST(PackageValidate, IdentityAndVersionErrorsCarryTheirCause) {
  json::Value v = valid_package_value();
  // In upper case here, while the table uses "con" in lower case: reserved names are matched in
  // either.
  at(v, {"id"}) = "AUX";
  auto e = package_of(v).validate().error();
  EXPECT_EQ(e.chain(), "invalid adapter identity: reserved path component");

  // Starts again from a valid package, or the bad id would be reported before the version.
  v = valid_package_value();
  at(v, {"version"}) = "1.2";
  e = package_of(v).validate().error();
  EXPECT_EQ(e.message, "invalid package version");
  // Fixes that there is one cause but leaves its wording free.
  ASSERT_EQ(e.causes.size(), 1u);
}

TEST(PackageCompatible, ChecksTheHostAfterValidation) {
  const Host host = agent_host();
  json::Value v = valid_package_value();
  // The unchanged package must suit the host, or the failures below would prove nothing about the
  // single change each one makes.
  EXPECT_TRUE(package_of(v).compatible(host));

  struct Case {
    std::function<void(json::Value&)> change;
    const char* error;
  };
  // The first case breaks a validation rule, to show that compatible reports those as well. The
  // others remain valid packages and fail only against the host.
  const std::vector<Case> cases = {
      {[](json::Value& v) { at(v, {"schema_version"}) = 3; }, "unsupported package schema"},
      {[](json::Value& v) { at(v, {"platform"}) = "macos-arm64"; },
       "package target incompatible with host"},
      {[](json::Value& v) {
         // Narrows the range from 1 to 2 down to 1 to 1, which no longer covers the host's bridge
         // version.
         at(v, {"compatibility", "bridge", "max"}) = 1;
       },
       "bridge version incompatible"},
      {[](json::Value& v) {
         at(v, {"compatibility", "grammar"}) = parsed(R"({"min":2,"max":3})");
       },
       "grammar version incompatible"},
      {[](json::Value& v) {
         // Differs from a capability already in the package only by its capitals, so names are
         // matched by exact case.
         at(v, {"compatibility", "required_host_capabilities"}).push_back("Stream.Text");
       },
       "required host capabilities unavailable"},
      {[](json::Value& v) {
         // A package with no signature passes on this host, but one that is signed must name a key
         // the host knows.
         at(v, {"verification", "signature"}) = parsed(signature_json("k", std::string(128, 'a')));
       },
       "unknown signing key"},
      {[](json::Value& v) {
         // The download's digest and signature are well formed, so validation passes and only the
         // unknown key is left.
         at(v, {"runtime", "download"}) = parsed(
             R"({"url":"https://d","bytes":1,"verification":{"sha256":")" + std::string(kDigest) +
             R"(","signature":{"key_id":"k","ed25519":")" + std::string(128, 'b') + "\"}}}");
       },
       "unknown runtime signing key"},
  };
  for (const auto& c : cases) {
    json::Value changed = valid_package_value();
    c.change(changed);
    auto result = package_of(changed).compatible(host);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(PackageCompatible, SignaturePolicyFollowsTheHost) {
  Host host = agent_host();
  // Changes this test's own copy of the host, which otherwise accepts unsigned packages.
  host.require_signatures = true;
  json::Value v = valid_package_value();
  EXPECT_EQ(package_of(v).compatible(host).error().message, "package signature required");

  at(v, {"verification", "signature"}) = parsed(signature_json("release", std::string(128, 'a')));
  // Knowing the key id is enough at this point. The signature is just a repeated letter, and
  // compatible is given no archive to check it against.
  host.trusted_keys["release"] = {};
  EXPECT_TRUE(package_of(v).compatible(host));

  // The package signature is still in place, so the missing signature on the runtime download is
  // what gets reported.
  at(v, {"runtime", "download"}) = parsed(
      R"({"url":"https://d","bytes":1,"verification":{"sha256":")" + std::string(kDigest) + "\"}}");
  EXPECT_EQ(package_of(v).compatible(host).error().message, "runtime signature required");
}

TEST(PackageRequiredPaths, ListsPackageFilesInOrderWithRepeats) {
  json::Value v = valid_package_value();
  // NOTICE.md is also the package's notice, so it must appear twice in the list: repeats are kept.
  at(v, {"entrypoint", "required_files"}) = parsed(R"(["lib/a","NOTICE.md"])");
  // The list holds string views, so the package is kept in a variable while they are compared. In
  // the later calls the temporary package lasts until the comparison is done.
  auto shipped = package_of(v);
  EXPECT_EQ(shipped.required_paths(),
            (std::vector<std::string_view>{"bin/adapter", "lib/a", "NOTICE.md", "NOTICE.md",
                                           "runtime/codex", "runtime/lib.so"}));

  // Once the runtime is prepared, its own files drop out of the list and the bundled archive takes
  // their place.
  prepared(v,
           R"({"schema_version":1,"source":{"type":"bundled","path":"rt.tgz"},"format":"tar_gz"})");
  EXPECT_EQ(
      package_of(v).required_paths(),
      (std::vector<std::string_view>{"bin/adapter", "lib/a", "NOTICE.md", "NOTICE.md", "rt.tgz"}));

  // With the files format the source is a directory, not a single file, so the same path is no
  // longer listed.
  at(v, {"runtime", "preparation", "format"}) = "files";
  EXPECT_EQ(package_of(v).required_paths(),
            (std::vector<std::string_view>{"bin/adapter", "lib/a", "NOTICE.md", "NOTICE.md"}));
}

}  // namespace
}  // namespace orbivel_adapter_manager::catalog
