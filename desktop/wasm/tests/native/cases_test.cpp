// The table of cases in wasm/tests/cases.json, run natively: the module's Node.js test runs
// the same table, so both builds of the page's session manager answer each step alike.
//
// A case makes one manager (device id, credential) and runs its steps in order. A step calls
// one operation with `args` (and with `frame_in`, an envelope as testkit JSON, or `frame_hex`,
// raw bytes, as the last argument) and states what must come back: `frame` (an envelope as
// testkit JSON, or null for nothing), `bytes_hex` (the frame's exact bytes), `frames` (the
// handshake's frames), `result` (the JSON value) or `error` (the failure's text).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "orbivel_wasm/session_api.hpp"
#include "orbivel_wasm/testkit.hpp"
#include "support/encoding/hex.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_wasm {
namespace {

namespace json = support::json;

// What one operation gave: a frame result, or JSON text.
struct Outcome {
  // Set for operations that give a frame result, even when that result is a failure. Inside it, a
  // success may still carry no frame.
  std::optional<FrameResult> frame;
  // Meaningful only while `frame` is unset; run_step then parses it as JSON.
  std::string text;
};

using Args = std::vector<json::Value>;
using Call = std::function<Outcome(WasmSessionManager&, const Args&)>;

// A step with too few arguments makes at() throw. The table must hold a text at this place; b and
// d expect a boolean and a number in the same way.
std::string s(const Args& a, std::size_t i) {
  return *a.at(i).if_string();
}
bool b(const Args& a, std::size_t i) {
  return *a.at(i).if_bool();
}
// The parser may hold a number as unsigned, signed or floating, so 7, -1 and 7.5 each need their
// own accessor. Integers above 2^53 may be rounded by the cast.
double d(const Args& a, std::size_t i) {
  const json::Value& v = a.at(i);
  if (v.if_u64()) return static_cast<double>(*v.if_u64());
  if (v.if_i64()) return static_cast<double>(*v.if_i64());
  return *v.if_f64();
}

Outcome frame(FrameResult r) {
  return Outcome{std::move(r), {}};
}
Outcome text(std::string t) {
  return Outcome{std::nullopt, std::move(t)};
}

// Maps the `call` name of a step to the operation, and each entry fixes which argument goes where.
// The table is built once, on first use. The entries that leave the manager unnamed call free
// functions, which take no state from it.
const std::map<std::string, Call>& calls() {
  using M = WasmSessionManager;
  static const std::map<std::string, Call> table = {
      {"hello", [](M& m, const Args& a) { return frame(m.hello(s(a, 0))); }},
      {"reconnect_hex", [](M& m, const Args&) { return text(m.reconnect_hex()); }},
      {"on_envelope", [](M& m, const Args& a) { return text(m.on_envelope(s(a, 0))); }},
      {"subscribe_sessions_list",
       [](M& m, const Args& a) { return frame(m.subscribe_sessions_list(s(a, 0))); }},
      {"subscribe_sessions_list_with_options",
       [](M& m, const Args& a) {
         return frame(m.subscribe_sessions_list_with_options(s(a, 0), b(a, 1)));
       }},
      {"query", [](M& m, const Args& a) { return frame(m.query(s(a, 0), s(a, 1), s(a, 2))); }},
      {"agent_command",
       [](M& m, const Args& a) { return frame(m.agent_command(s(a, 0), s(a, 1), s(a, 2))); }},
      {"session_command",
       [](M& m, const Args& a) {
         return frame(m.session_command(s(a, 0), s(a, 1), s(a, 2), s(a, 3)));
       }},
      {"claim_control",
       [](M& m, const Args& a) { return frame(m.claim_control(s(a, 0), s(a, 1))); }},
      {"release_control",
       [](M& m, const Args& a) { return frame(m.release_control(s(a, 0), s(a, 1))); }},
      {"focus", [](M& m, const Args& a) { return frame(m.focus(s(a, 0), d(a, 1))); }},
      {"unfocus", [](M& m, const Args& a) { return frame(m.unfocus(s(a, 0))); }},
      {"ack_event", [](M& m, const Args& a) { return text(m.ack_event(s(a, 0), d(a, 1))); }},
      {"take_replayed", [](M& m, const Args&) { return text(m.take_replayed()); }},
      {"replay_if_needed", [](M& m, const Args& a) { return frame(m.replay_if_needed(s(a, 0))); }},
      {"cursor", [](M& m, const Args& a) { return text(m.cursor(s(a, 0))); }},
      {"history_window", [](M& m, const Args& a) { return text(m.history_window(s(a, 0))); }},
      {"history_bounds", [](M& m, const Args& a) { return text(m.history_bounds(s(a, 0))); }},
      {"merge_history", [](M& m, const Args& a) { return text(m.merge_history(s(a, 0))); }},
      {"summaries", [](M& m, const Args&) { return text(m.summaries()); }},
      {"capabilities", [](M& m, const Args&) { return text(m.capabilities()); }},
      {"role", [](M& m, const Args& a) { return text(m.role(s(a, 0))); }},
      {"controlled", [](M& m, const Args&) { return text(m.controlled()); }},
      {"retain_discovery_reply",
       [](M& m, const Args& a) { return text(m.retain_discovery_reply(s(a, 0), s(a, 1))); }},
      {"cached_adapters", [](M& m, const Args&) { return text(m.cached_adapters()); }},
      {"cached_adapter_models",
       [](M& m, const Args& a) { return text(m.cached_adapter_models(s(a, 0), s(a, 1))); }},
      {"export_discovery_cache",
       [](M& m, const Args&) { return text(m.export_discovery_cache()); }},
      {"restore_discovery_cache",
       [](M& m, const Args& a) { return text(m.restore_discovery_cache(s(a, 0))); }},
      {"control_reply", [](M&, const Args& a) { return text(control_reply(s(a, 0))); }},
      {"decode_envelope",
       [](M&, const Args& a) {
         // The decoded line is plain text, while run_step parses every text outcome as JSON, so
         // the line is quoted as a JSON string first.
         auto line = decode_envelope(s(a, 0));
         if (!line) return text(error_text(line.error()));
         std::string quoted;
         json::write_string(*line, quoted);
         return text(quoted);
       }},
  };
  return table;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failure the caller goes on
// with a default value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// An envelope's testkit JSON with every default written, so that forms compare as values.
json::Value canonical(const json::Value& envelope) {
  // Goes through real frame bytes, so the expected side passes the same encoder and decoder as a
  // built frame, and a field the case left out compares equal to one written at its default.
  auto frame = testkit::frame_from_json(json::to_text(envelope));
  EXPECT_TRUE(frame) << (frame ? "" : frame.error());
  if (!frame) return {};
  std::string bytes(frame->begin(), frame->end());
  return parse(*testkit::frame_to_json(bytes));
}

json::Value frame_json(const Frame& frame) {
  auto text = testkit::frame_to_json(std::string(frame.begin(), frame.end()));
  EXPECT_TRUE(text);
  return text ? parse(*text) : json::Value();
}

// Collects the arguments, makes the call, then checks what the step states. It returns void so
// that ASSERT can be used, and a failed ASSERT leaves only this function.
void run_step(WasmSessionManager& m, const json::Value& step) {
  const std::string call = *step.find("call")->if_string();
  SCOPED_TRACE(json::to_text(step).substr(0, 300));
  Args args;
  if (const json::Value* given = step.find("args")) args = *given->if_array();
  // The frame goes after the entries of `args`: on_envelope reads argument 0, so its step gives
  // the frame and no `args`.
  if (const json::Value* in = step.find("frame_in")) {
    auto bytes = testkit::frame_from_json(json::to_text(*in));
    ASSERT_TRUE(bytes) << bytes.error();
    args.emplace_back(std::string(bytes->begin(), bytes->end()));
  }
  if (const json::Value* in = step.find("frame_hex")) {
    auto bytes = support::encoding::hex_decode(*in->if_string());
    ASSERT_TRUE(bytes);
    args.emplace_back(std::string(bytes->begin(), bytes->end()));
  }
  auto found = calls().find(call);
  ASSERT_NE(found, calls().end()) << call;
  const Outcome out = found->second(m, args);

  // Checked first and returns, so a step with `error` has its other expectations ignored.
  if (const json::Value* error = step.find("error")) {
    if (out.frame) {
      ASSERT_FALSE(*out.frame);
      EXPECT_EQ(out.frame->error(), *error->if_string());
    } else {
      // The whole value is compared, so an extra member beside "error" fails the step.
      EXPECT_EQ(parse(out.text), json::Value(json::Object{{"error", *error}}));
    }
    return;
  }
  if (out.frame) {
    ASSERT_TRUE(*out.frame) << out.frame->error();
    // The first dereference reaches the frame result, the second its success value, which is empty
    // when there is nothing to send.
    const std::optional<Frame>& built = **out.frame;
    if (const json::Value* expected = step.find("frame")) {
      // A null demands that no frame was built, whereas a step without the key checks only that
      // the call succeeded.
      if (expected->is_null()) {
        EXPECT_FALSE(built);
      } else {
        ASSERT_TRUE(built);
        EXPECT_EQ(json::to_text(frame_json(*built)), json::to_text(canonical(*expected)));
      }
    }
    // May stand beside `frame`. It catches a change in the encoding that still decodes to the same
    // fields.
    if (const json::Value* hex = step.find("bytes_hex")) {
      ASSERT_TRUE(built);
      EXPECT_EQ(support::encoding::hex_encode(*built), *hex->if_string());
    }
    return;
  }
  const json::Value result = parse(out.text);
  if (const json::Value* frames = step.find("frames")) {
    ASSERT_TRUE(result.is_array()) << out.text;
    // Must be an ASSERT, since the loop below indexes both lists with the same i.
    ASSERT_EQ(result.if_array()->size(), frames->if_array()->size()) << out.text;
    for (std::size_t i = 0; i < frames->if_array()->size(); ++i) {
      auto bytes = support::encoding::hex_decode(*(*result.if_array())[i].if_string());
      ASSERT_TRUE(bytes);
      EXPECT_EQ(json::to_text(frame_json(*bytes)),
                json::to_text(canonical((*frames->if_array())[i])));
    }
  }
  // May stand beside `frames`. With neither key, the step checks only that the text is JSON.
  if (const json::Value* expected = step.find("result")) {
    EXPECT_EQ(json::to_text(result), json::to_text(*expected));
  }
}

TEST(WasmCoreCases, EveryCaseOfTheTable) {
  std::ifstream file(ORBIVEL_WASM_CASES);
  ASSERT_TRUE(file) << ORBIVEL_WASM_CASES;
  std::stringstream text;
  text << file.rdbuf();
  const json::Value cases = parse(text.str());
  ASSERT_TRUE(cases.is_array());
  // Each case gets a new manager, so state passes from step to step but not from case to case.
  for (const json::Value& c : *cases.if_array()) {
    SCOPED_TRACE(*c.find("name")->if_string());
    WasmSessionManager m(*c.find("device_id")->if_string(), *c.find("credential")->if_string());
    for (const json::Value& step : *c.find("steps")->if_array()) {
      run_step(m, step);
      // Later steps build on the state left by earlier ones, so a fatal failure ends the test,
      // including the cases not yet run. Failed EXPECTs let it continue.
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace orbivel_wasm
