// What the table of cases cannot hold: texts of megabytes, and envelopes made at random.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/framing.hpp"
#include "orbivel_wasm/session_api.hpp"
#include "orbivel_wasm/testkit.hpp"
#include "support/json/parse.hpp"

namespace orbivel_wasm {
namespace {

namespace rpc = agent_protocol_contracts::rpc;
namespace wire = agent_protocol_contracts::wire;
namespace json = support::json;

// Gives a text in every case, so that a failed comparison shows what came back instead of an
// error. Only the first 80 characters of a result without an error are kept.
std::string error_of(const std::string& result) {
  auto value = json::parse(result);
  if (!value) return "not JSON: " + result;
  const json::Value* error = value->find("error");
  return error && error->if_string() ? *error->if_string() : "no error: " + result.substr(0, 80);
}

TEST(DiscoveryCacheStore, RefusesStoredTextsAboveItsCap) {
  WasmSessionManager m("D", "C");
  // Texts padded with white space, so that only their size is wrong.
  const std::string empty = R"({"schema_version":1,"adapters":null,"models":[]})";
  // 4,194,305 is 4 MiB plus one byte, written out so that this check stays put if the constant
  // changes; the second size follows the constant.
  for (std::size_t size : {std::size_t{4'194'305}, kMaxStoredDiscoveryBytes + 1}) {
    std::string text = empty + std::string(size - empty.size(), ' ');
    ASSERT_EQ(text.size(), size);
    EXPECT_EQ(error_of(m.restore_discovery_cache(text)), kCacheTooLarge) << size;
  }
  // The cap itself is still accepted, and "null" is what a successful restore returns.
  std::string at_cap = empty + std::string(kMaxStoredDiscoveryBytes - empty.size(), ' ');
  EXPECT_EQ(m.restore_discovery_cache(at_cap), "null");
}

// The 64 snapshots the cache holds, of ~12 KiB each, exceed the cap: the stored form keeps the
// adapter list and the snapshots that fit, and reads back as the same cache.
TEST(DiscoveryCacheStore, ExportStaysWithinTheCapAndRestores) {
  WasmSessionManager m("D", "C");
  ASSERT_EQ(m.retain_discovery_reply(
                "adapters.list",
                R"([{"harness":"fake","display_name":"Fake","description":"","models":[]}])"),
            "true");
  const std::string name(12000, 'n');
  // A different workspace id in each reply keeps the replies from replacing one another. The names
  // alone of 64 snapshots come to 768,000 bytes.
  for (int w = 0; w < 100; ++w) {
    std::string reply =
        R"({"schemaVersion":2,"id":"fake","workspaceId":"w)" + std::to_string(w) +
        R"(","revision":1,"modelDiscovery":"available","models":[{"id":"m","displayName":")" +
        name + R"(","isDefault":true}],"permissionModes":[],"refreshing":false})";
    ASSERT_EQ(m.retain_discovery_reply("adapter.models", reply), "true") << w;
  }
  // Counted in the live cache, to show below that the export left some snapshots out.
  const std::size_t held = m.manager().discovery().snapshots().size();
  const std::string stored = m.export_discovery_cache();
  EXPECT_LE(stored.size(), kMaxStoredDiscoveryBytes);

  WasmSessionManager restored("D", "C");
  ASSERT_EQ(restored.restore_discovery_cache(stored), "null");
  EXPECT_EQ(restored.cached_adapters(), m.cached_adapters());
  const std::size_t kept = restored.manager().discovery().snapshots().size();
  // Both bounds are needed: more than 0 shows that the export did not drop everything, and fewer
  // than `held` shows that the cap really took effect.
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, held);
  // Walks the restored side, because the first manager holds keys that were never stored.
  for (const auto& [key, snapshot] : restored.manager().discovery().snapshots()) {
    EXPECT_EQ(restored.cached_adapter_models(key.first, key.second),
              m.cached_adapter_models(key.first, key.second));
  }
  // Exporting the restored cache gives the same text, so repeated saving and loading loses nothing
  // further.
  EXPECT_EQ(restored.export_discovery_cache(), stored);
}

// Random envelopes of every kind, filled through the description tables: the secret is the
// hello's token and sits inside every bytes field, and the diagnostics line never shows it.
class Filler {
 public:
  // The seed fixes the envelope within one build, so the seed printed by a failure is enough to
  // repeat it. Another standard library may draw other numbers, as the distribution's algorithm is
  // not fixed by the standard.
  explicit Filler(std::uint32_t seed) : random_(seed) {}

  // Sets fields through the same tables the testkit walks. `depth` grows by one per nested
  // message, and from 4 on oneofs, optional fields and lists of messages are left out, which
  // bounds messages that can contain themselves.
  void fill(const wire::MessageDesc& desc, void* message, int depth) {
    for (std::size_t i = 0; i < desc.field_count; ++i) {
      const wire::FieldDesc& field = desc.fields[i];
      if (field.label == wire::Label::Oneof) {
        std::size_t count = 0;
        // Counts the neighbouring rows of one oneof so that a single alternative is drawn for the
        // group. With i = 2 and count = 5, the rows are 2 to 6; i becomes 6 below and the loop
        // moves on to 7.
        while (i + count < desc.field_count && desc.fields[i + count].name == field.name &&
               desc.fields[i + count].label == wire::Label::Oneof) {
          ++count;
        }
        // Three times in four an alternative is set; otherwise the oneof stays empty, which must
        // be handled too.
        if (depth < 4 && pick(4) != 0) {
          const wire::FieldDesc& member = desc.fields[i + pick(count)];
          value(desc, member, member.write(message), depth);
        }
        i += count - 1;
        continue;
      }
      if (field.label == wire::Label::Repeated) {
        if (field.kind == wire::Kind::Message && depth >= 4) continue;
        // Gives 0 to 2 elements, so empty lists occur as well.
        for (std::size_t n = pick(3); n > 0; --n) value(desc, field, field.write(message), depth);
        continue;
      }
      if (field.label != wire::Label::Plain && (depth >= 4 || pick(2) == 0)) continue;
      value(desc, field, field.write(message), depth);
    }
  }

  // The test also searches for the middle part alone, so a shortened or cut form would be noticed.
  static constexpr std::string_view kSecret = "qzl1.s3cr3t-T0KEN";

 private:
  // Draws from 0 to n - 1. n must be at least 1, since 0 would wrap to the largest size.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  // The words include an empty text, quotes, a line break and non-ASCII letters, to exercise
  // escaping and the rule that the diagnostics stay on one line.
  std::string text() {
    static constexpr std::string_view kWords[] = {
        "s1", "adapter.auth.login", "", "a \"b\"", "line\nbreak", "w1", "\xc3\xa9t\xc3\xa9"};
    return std::string(kWords[pick(std::size(kWords))]);
  }

  void value(const wire::MessageDesc& owner, const wire::FieldDesc& field, void* at, int depth) {
    switch (field.kind) {
      case wire::Kind::Uint32: {
        const auto n = static_cast<std::uint32_t>(random_());
        std::memcpy(at, &n, sizeof n);
        return;
      }
      case wire::Kind::Uint64: {
        // The generator gives 32 bits per draw, so two draws fill the upper and lower halves.
        const std::uint64_t n = (std::uint64_t{random_()} << 32) | random_();
        std::memcpy(at, &n, sizeof n);
        return;
      }
      case wire::Kind::Enum: {
        const auto n = static_cast<std::int32_t>(pick(8));
        std::memcpy(at, &n, sizeof n);
        return;
      }
      case wire::Kind::Bool: {
        const bool b = pick(2) == 1;
        std::memcpy(at, &b, sizeof b);
        return;
      }
      case wire::Kind::String:
        *static_cast<std::string*>(at) =
            owner.name == "Hello" && field.name == "token" ? std::string(kSecret) : text();
        return;
      case wire::Kind::Bytes:
        *static_cast<std::string*>(at) = "{\"token\":\"" + std::string(kSecret) + "\"}";
        return;
      case wire::Kind::Message:
        fill(*field.nested, at, depth + 1);
        return;
    }
  }

  std::mt19937 random_;
};

TEST(DecodeEnvelope, NeverShowsACredentialOrAPayload) {
  const wire::MessageDesc& desc = rpc::descriptor(std::type_identity<rpc::Envelope>{});
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    Filler filler(seed);
    rpc::Envelope envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::nullopt};
    filler.fill(desc, &envelope, 0);
    auto frame = agent_protocol_core::framing::encode(envelope);
    ASSERT_TRUE(frame);
    auto line = decode_envelope(
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    // A failure would carry no line to search, so success is required before the checks below.
    ASSERT_TRUE(line) << seed << ": " << line.error();
    EXPECT_EQ(line->find(Filler::kSecret), std::string::npos) << seed << ": " << *line;
    EXPECT_EQ(line->find("s3cr3t"), std::string::npos) << seed << ": " << *line;
    EXPECT_EQ(line->find('\n'), std::string::npos) << seed << ": " << *line;
    // The testkit reads back what it writes, for every kind of envelope.
    const std::string json_form = testkit::envelope_to_json(envelope);
    auto back = testkit::envelope_from_json(json_form);
    ASSERT_TRUE(back) << seed << ": " << back.error() << " in " << json_form;
    // Compares the structures, not their JSON, so an optional field that came back absent instead
    // of set to its default would fail.
    EXPECT_EQ(*back, envelope) << seed << ": " << json_form;
  }
}

TEST(NumberArgument, SaturatesBelowAndRefusesAboveTwoToThe53) {
  // Negative numbers and NaN become 0, and 7.99 below loses its fraction.
  EXPECT_EQ(number_argument(-1.0), 0u);
  EXPECT_EQ(number_argument(std::nan("")), 0u);
  EXPECT_EQ(number_argument(-std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(number_argument(7.99), 7u);
  EXPECT_EQ(number_argument(9007199254740992.0), kMaxExactNumber);
  // Doubles just above 2^53 are 2 apart, so this is the first one past the limit; 9007199254740993
  // has no double of its own.
  EXPECT_EQ(number_argument(9007199254740994.0), std::nullopt);
  EXPECT_EQ(number_argument(std::numeric_limits<double>::infinity()), std::nullopt);
}

}  // namespace
}  // namespace orbivel_wasm
