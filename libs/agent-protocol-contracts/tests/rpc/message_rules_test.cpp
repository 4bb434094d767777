// Presence, skip and merge rules of the orbivel.rpc messages, through their description tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/testing/spaced_hex.hpp"

namespace rpc = agent_protocol_contracts::rpc;
using support::encoding::hex_encode;
using support::encoding::test_support::bytes;

namespace {

// The bytes go into an empty vector, so its size must equal what encoded_length predicts for the
// message; each use therefore checks the measuring and the writing against each other. A mismatch
// is recorded without stopping, and the hex is still returned for the caller's own comparison.
template <typename M>
std::string encoded(const M& message) {
  std::vector<std::uint8_t> out;
  rpc::encode(message, out);
  EXPECT_EQ(out.size(), rpc::encoded_length(message));
  return hex_encode(out);
}

// M appears only in the return type, so callers have to name it. The input is merged into a
// default-constructed message, so a field that the hex does not mention keeps its default. A
// failed merge marks the test as failed but still returns the message, and the error text is read
// only in that case.
template <typename M>
M decoded(std::string_view hex_input) {
  M message;
  auto result = rpc::merge(message, bytes(hex_input));
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
  return message;
}

// Merging into a fresh M means that an optional which was not written comes back empty, which lets
// callers tell an absent field from one holding zero or "".
template <typename M>
rpc::Message auto round_trip(const M& message) {
  std::vector<std::uint8_t> out;
  rpc::encode(message, out);
  M back;
  EXPECT_TRUE(rpc::merge(back, out));
  return back;
}

// Encodings the presence rules fix, each decoding back to the same value.
TEST(MessageRules, PresenceDecidesWhatIsWritten) {
  // An optional that holds a value is written even when the value is empty or zero. The key 0x22
  // is field 4 with wire type 2, so an engaged empty command_id gives 22 00, while a default Event
  // gives no bytes.
  rpc::Event empty_command;
  empty_command.command_id = "";
  rpc::SessionSubscription cursor_zero;
  cursor_zero.cursor = 0;
  rpc::SessionSummary summary;
  summary.latest_seq = 0;
  summary.trashed_at = 0;
  // A negative enum value is sign-extended to 64 bits before it is written as a varint. For -1
  // that takes ten bytes, nine ff and a final 01, after the key 0x10 (field 2, varint).
  rpc::CommandAck negative;
  negative.status = static_cast<rpc::ReplyStatus>(-1);
  rpc::Error retry_only;
  retry_only.retryable = true;
  rpc::Error class_minus_one;
  class_minus_one.class_ = static_cast<rpc::ErrorClass>(-1);

  EXPECT_EQ(encoded(rpc::CommandAck{}), "");
  EXPECT_EQ(encoded(rpc::Event{}), "");
  EXPECT_EQ(encoded(empty_command), "2200");
  EXPECT_EQ(encoded(cursor_zero), "1000");
  EXPECT_EQ(encoded(summary), "5800");  // latest_seq 0 left out, trashed_at 0 written
  EXPECT_EQ(encoded(rpc::SessionsListSubscription{{}, false}), "");
  // Elements of a repeated field are written even when empty, unlike a plain string: "" gives 0a
  // 00, "w" gives 0a 01 77, and the flag follows as 10 01.
  EXPECT_EQ(encoded(rpc::SessionsListSubscription{{"", "w"}, true}), "0a000a01771001");
  EXPECT_EQ(encoded(negative), "10ffffffffffffffffff01");
  EXPECT_EQ(encoded(rpc::Welcome{3, 1, {}}), "18032001");
  // An engaged but empty nested message is written as a key with length 0, so the reader can still
  // tell that an error was given. The plain empty strings beside it leave no bytes.
  EXPECT_EQ(encoded(rpc::QueryReply{"", {}, "", rpc::Error{}}), "2200");
  EXPECT_EQ(encoded(rpc::CommandAck{"", {}, rpc::Error{}, ""}), "1a00");
  EXPECT_EQ(encoded(rpc::AgentCommandAck{"", {}, rpc::Error{}}), "1a00");
  EXPECT_EQ(encoded(rpc::Error{}), "");
  EXPECT_EQ(encoded(retry_only), "2001");
  EXPECT_EQ(encoded(class_minus_one), "18ffffffffffffffffff01");
  EXPECT_EQ(encoded(rpc::Capability{"a", 0}), "0a0161");
  EXPECT_EQ(encoded(rpc::Capability{}), "");
  EXPECT_EQ(encoded(rpc::Subscribed{"", {}, ""}), "2a00");

  EXPECT_EQ(round_trip(empty_command), empty_command);
  EXPECT_EQ(round_trip(cursor_zero), cursor_zero);
  EXPECT_EQ(round_trip(summary), summary);
  EXPECT_EQ(round_trip(negative), negative);
  EXPECT_EQ(round_trip(class_minus_one), class_minus_one);
  EXPECT_FALSE(round_trip(rpc::Event{}).command_id.has_value());
  EXPECT_FALSE(round_trip(rpc::SessionSubscription{}).cursor.has_value());
  EXPECT_FALSE(round_trip(rpc::CommandAck{}).error.has_value());
}

// Values are converted, not range-checked: varint 5 reads as true, and enum numbers are kept as
// they arrive. In the Hello input, 83 contributes 3 and the fifth varint byte, 10, contributes 16
// shifted left by 28, or 2^32, which is cut off.
TEST(MessageRules, ScalarsKeepWhatTheWireSays) {
  EXPECT_TRUE(decoded<rpc::SessionsListSubscription>("1005").include_trashed);
  EXPECT_TRUE(decoded<rpc::Error>("2002").retryable);
  EXPECT_EQ(decoded<rpc::Error>("1807").class_, static_cast<rpc::ErrorClass>(7));
  EXPECT_EQ(decoded<rpc::CommandAck>("1009").status, static_cast<rpc::ReplyStatus>(9));
  // Only the low 32 bits of a 32-bit field count: 2^32 + 3.
  EXPECT_EQ(decoded<rpc::Hello>("0883808080 10").protocol_major, 3u);
  EXPECT_EQ(decoded<rpc::Ping>("08ffffffffffffffffff01").nonce,
            std::numeric_limits<std::uint64_t>::max());
  // A later record of a scalar or string replaces the earlier one.
  EXPECT_EQ(decoded<rpc::Hello>("1a01611a0162").token, "b");
}

TEST(MessageRules, UndeclaredNumbersAreSkippedAndDropped) {
  // Welcome 1 and 2, Subscribed 4, SessionResume 3, plus fields of every wire type.
  EXPECT_EQ(encoded(decoded<rpc::Welcome>("0801 1002 1803")), "1803");
  // Skipping 22 03 61 62 63 relies on its length byte: key 0x22 is field 4, followed by three
  // bytes to pass over. Dropped fields are not stored, so encoding again yields only the declared
  // ones.
  EXPECT_EQ(encoded(decoded<rpc::Subscribed>("0a0173 2203616263")), "0a0173");
  EXPECT_EQ(encoded(decoded<rpc::SessionResume>("1a00")), "");
  // The record 08 01 between 43 and 44 sits inside a skipped group of field 8. Although it has the
  // number of nonce, it must not reach the message, or nonce would end as 1 instead of 8. The keys
  // 39 and 3d are field 7 as fixed64 and fixed32, skipped by eight and four bytes.
  EXPECT_EQ(encoded(decoded<rpc::Ping>("39 0102030405060708 0808 3d01020304 43 0801 44")), "0808");
}

TEST(MessageRules, OneofLastMemberWinsAndRepeatedMemberMerges) {
  // delta{cursor 1, events [seq 1]} then history{page "p"}.
  auto replaced = decoded<rpc::SessionResume>("1206 0801 12020801  2203 0a0170");
  ASSERT_TRUE(replaced.body);
  // These checks are fatal because the following lines depend on them: an empty body must not be
  // dereferenced, and std::get throws when another alternative is held.
  ASSERT_EQ(replaced.body->index(), 2u);
  EXPECT_EQ(std::get<2>(*replaced.body).page, "p");

  // Two delta records: scalars overwrite, events append in input order.
  auto merged = decoded<rpc::SessionResume>("1206 0801 12020801  1206 0805 12020802");
  ASSERT_TRUE(merged.body);
  const auto& delta = std::get<rpc::Delta>(*merged.body);
  EXPECT_EQ(delta.cursor, 5u);
  ASSERT_EQ(delta.events.size(), 2u);
  EXPECT_EQ(delta.events[0].seq, 1u);
  EXPECT_EQ(delta.events[1].seq, 2u);

  // A message field given twice merges as well: CommandAck.error code then message.
  auto ack = decoded<rpc::CommandAck>("1a030a0161 1a03120162");
  ASSERT_TRUE(ack.error);
  // Both members being set proves that the second record was merged into the existing error. Had
  // it replaced the error, code would be empty again.
  EXPECT_EQ(ack.error->code, "a");
  EXPECT_EQ(ack.error->message, "b");
}

TEST(MessageRules, RepeatedFieldsAppendOneElementPerRecord) {
  // Three records of field 5 give three elements, the first a default Capability from length 0.
  // Unlike a singular message field, a later record does not merge into the earlier element, so
  // "x" and version 1 stay apart.
  auto welcome = decoded<rpc::Welcome>("2a00 2a030a0178 2a021001");
  ASSERT_EQ(welcome.capabilities.size(), 3u);
  EXPECT_EQ(welcome.capabilities[1], (rpc::Capability{"x", 0}));
  EXPECT_EQ(welcome.capabilities[2], (rpc::Capability{"", 1}));
  auto list = decoded<rpc::SessionsListSubscription>("0a0161 0a00 0a0162");
  EXPECT_EQ(list.workspace_ids, (std::vector<std::string>{"a", "", "b"}));
}

// A long repeated field is counted ahead and grown once; the count must not change what is
// decoded when the records are interleaved with other fields, come in two runs of the same
// message, or end in a record that fails.
TEST(MessageRules, LongRepeatedFieldsDecodeEveryRecord) {
  std::vector<std::uint8_t> input;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = std::to_string(i);
    input.push_back(0x0a);
    // One byte is enough for the length because the ids have at most four digits; a length of 128
    // or more would need a longer varint.
    input.push_back(static_cast<std::uint8_t>(id.size()));
    input.insert(input.end(), id.begin(), id.end());
    expected.push_back(id);
    // This holds for i = 0, 500, up to 2500, so six groups of extra fields interrupt the run of
    // ids. The keys 78, 7a and 7d are field 15 as varint, length-delimited and fixed32.
    if (i % 500 == 0) {  // the flag, and an undeclared field of each skippable wire type
      for (std::uint8_t b : {0x10, 0x01, 0x78, 0x05, 0x7a, 0x01, 0x00, 0x7d, 0, 0, 0, 0}) {
        input.push_back(b);
      }
    }
  }
  rpc::SessionsListSubscription list;
  ASSERT_TRUE(rpc::merge(list, input));
  EXPECT_EQ(list.workspace_ids, expected);
  EXPECT_TRUE(list.include_trashed);
  ASSERT_TRUE(rpc::merge(list, input));  // merging appends a second run
  ASSERT_EQ(list.workspace_ids.size(), 6000u);
  EXPECT_EQ(list.workspace_ids[5999], "2999");

  // The added record announces five bytes but only one follows, so the failure comes after
  // thousands of good records and must still name the field being read.
  std::vector<std::uint8_t> cut = input;
  cut.insert(cut.end(), {0x0a, 0x05, 0x61});
  rpc::SessionsListSubscription partial;
  auto result = rpc::merge(partial, cut);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "length exceeds the remaining input at SessionsListSubscription.workspace_ids");
}

// One case of the parameterised test. The name becomes part of the test's name, so it must be
// unique and use only letters, digits and underscores. An empty path means that the fault was met
// outside any declared field, for instance in a key or in a skipped field.
struct Failure {
  const char* name;
  const char* input;
  const char* description;
  std::vector<agent_protocol_contracts::wire::PathEntry> path;
};

class WelcomeFailures : public testing::TestWithParam<Failure> {};

// Faults met while reading a Welcome (a message with scalars, a skipped range and a repeated
// nested message), with the fault's path innermost first.
TEST_P(WelcomeFailures, FailWithDescriptionAndPath) {
  const Failure& c = GetParam();
  rpc::Welcome message;
  auto result = rpc::merge(message, bytes(c.input));
  // A fatal check, since there is no error to read when the merge succeeds.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, c.description);
  EXPECT_EQ(result.error().path, c.path);
}

using P = agent_protocol_contracts::wire::PathEntry;
// In "1880", key 18 is field 3 and 80 promises another byte that never comes. In "8080808010", the
// fifth byte lifts the key to 2^32. In the nested case, 2a 02 limits the Capability to the two
// bytes 0a 05, so the name's five bytes lie outside it even though the input holds them. The
// closing lambda names the tests after the cases.
INSTANTIATE_TEST_SUITE_P(
    MessageRules, WelcomeFailures,
    testing::Values(
        Failure{
            "cut_varint", "1880", "input ends inside a varint", {{"Welcome", "protocol_major"}}},
        Failure{"eleven_byte_varint",
                "18ffffffffffffffffffff01",
                "varint is longer than 10 bytes",
                {{"Welcome", "protocol_major"}}},
        Failure{"tenth_byte_above_one",
                "18ffffffffffffffffff02",
                "varint exceeds 64 bits",
                {{"Welcome", "protocol_major"}}},
        Failure{"key_above_32_bits", "8080808010", "field key exceeds 32 bits", {}},
        Failure{"wire_type_6", "1e", "invalid wire type", {}},
        Failure{"wire_type_7", "0f", "invalid wire type", {}},
        Failure{"field_number_0", "0001", "field number 0", {}},
        Failure{"declared_varint_as_bytes",
                "1a00",
                "wire type mismatch: expected varint",
                {{"Welcome", "protocol_major"}}},
        Failure{"declared_message_as_varint",
                "2801",
                "wire type mismatch: expected length-delimited",
                {{"Welcome", "capabilities"}}},
        Failure{"length_past_input",
                "2a05 0a01",
                "length exceeds the remaining input",
                {{"Welcome", "capabilities"}}},
        Failure{"skipped_length_past_input", "0a03 00", "length exceeds the remaining input", {}},
        Failure{"fixed64_past_input", "09 0102", "fixed-width field runs past the input", {}},
        Failure{"fixed32_past_input", "0d 010203", "fixed-width field runs past the input", {}},
        Failure{"nested_field_past_its_length",
                "2a02 0a05 6162636465",
                "length exceeds the remaining input",
                {{"Capability", "name"}, {"Welcome", "capabilities"}}},
        Failure{"capability_name_not_utf8",
                "2a03 0a01ff",
                "string is not valid UTF-8",
                {{"Capability", "name"}, {"Welcome", "capabilities"}}},
        Failure{"end_group_without_group", "0c", "end-group key without an open group", {}},
        Failure{"end_group_of_another_group",
                "0b 14",
                "end-group key does not match the open group",
                {}},
        Failure{"group_cut_off", "0b 0801", "input ends inside a group", {}},
        Failure{"declared_field_as_group",
                "1b 1c",
                "wire type mismatch: expected varint",
                {{"Welcome", "protocol_major"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageRules, NestingBudgetCountsMessageLevels) {
  // Subscribed > SessionResume > Delta > Event: the Event is three levels below the Subscribed.
  const auto input = bytes("1a06 1204 12020801");
  // The budget counts the levels below the outermost message: SessionResume, Delta and Event use
  // up exactly 3.
  rpc::Subscribed ok;
  EXPECT_TRUE(rpc::merge(ok, input, 3));
  rpc::Subscribed too_deep;
  auto result = rpc::merge(too_deep, input, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, "recursion limit reached");
  // With a budget of 2, the Event cannot be entered, so the innermost entry is the field that
  // would have opened it, Delta.events, and no entry names a field of Event itself.
  EXPECT_EQ(
      result.error().path,
      (std::vector<P>{{"Delta", "events"}, {"SessionResume", "body"}, {"Subscribed", "content"}}));
  EXPECT_EQ(result.error().text(),
            "recursion limit reached at Delta.events, SessionResume.body, Subscribed.content");
}

TEST(MessageRules, EncodeToFixedBufferReportsWhatIsMissing) {
  // The expected 28 bytes are 2 for each of the two numbers, then key, length and text of the
  // strings: 7 for "token", 9 for "desktop" and 8 for "device".
  rpc::Hello hello{3, 1, "token", "desktop", "device"};
  std::vector<std::uint8_t> small(4);
  auto failed = agent_protocol_contracts::wire::encode_to(
      rpc::descriptor(std::type_identity<rpc::Hello>{}), &hello, small);
  ASSERT_FALSE(failed);
  // The error gives the size of the whole message, not the shortfall of 24, so a caller can
  // allocate that amount and try again.
  EXPECT_EQ(failed.error().required, rpc::encoded_length(hello));
  EXPECT_EQ(failed.error().remaining, 4u);
  EXPECT_EQ(failed.error().text(), "buffer too small: 28 bytes required, 4 remaining");

  // A buffer of exactly the encoded length must be enough; the encoder may not ask for spare room.
  // On success the result is the number of bytes written.
  std::vector<std::uint8_t> exact(rpc::encoded_length(hello));
  auto written = agent_protocol_contracts::wire::encode_to(
      rpc::descriptor(std::type_identity<rpc::Hello>{}), &hello, exact);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, exact.size());
  EXPECT_EQ(round_trip(hello), hello);
}

}  // namespace
