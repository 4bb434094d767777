/*
 * Pins the binary form of a frame: one family byte, then a protobuf-encoded envelope. The tests
 * feed frames written as hex through decode, compare envelopes and error texts, and check encode
 * against exact bytes. Small helpers turn a hex string into an envelope or an expected error, and
 * report a wrong outcome themselves. Error paths are compared as lists that run from the innermost
 * field out to the envelope.
 */
#include "agent_protocol_core/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/testing/spaced_hex.hpp"

namespace rpc = agent_protocol_contracts::rpc;
namespace framing = agent_protocol_core::framing;
using agent_protocol_contracts::wire::PathEntry;
using support::encoding::hex_encode;
using support::encoding::test_support::bytes;

namespace {

// A failed decode is recorded and yields an empty envelope, so the test goes on to its other
// checks.
rpc::Envelope decoded(std::string_view hex_frame) {
  auto result = framing::decode(bytes(hex_frame));
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
  return result ? *result : rpc::Envelope{};
}

std::string encoded(const rpc::Envelope& envelope) {
  auto frame = framing::encode(envelope);
  EXPECT_TRUE(frame);
  return frame ? hex_encode(*frame) : "";
}

// The reverse of decoded(): success is the failure here, and an Empty error is returned so that
// callers still have a value to inspect.
framing::FrameError failure(std::string_view hex_frame) {
  auto result = framing::decode(bytes(hex_frame));
  EXPECT_FALSE(result);
  return result ? framing::FrameError(framing::frame_error::Empty{}) : result.error();
}

// An error of another kind gives an empty path, which then fails the comparison instead of
// dereferencing null.
std::vector<PathEntry> decode_path(const framing::FrameError& error) {
  const auto* decode = error.get<framing::frame_error::Decode>();
  return decode ? decode->failure.path : std::vector<PathEntry>{};
}

TEST(Framing, FrameLevelFaults) {
  auto empty = failure("");
  EXPECT_TRUE(empty.get<framing::frame_error::Empty>());
  EXPECT_EQ(empty.text(), "empty frame");
  EXPECT_EQ(empty.debug(), "Empty");
  EXPECT_FALSE(empty.cause());

  // The family byte is judged first: in "ff0803" the bytes after it would form a valid field, yet
  // the error names only the family.
  for (auto [input, text] :
       {std::pair{"02", "unknown wire family 0x02"}, std::pair{"00", "unknown wire family 0x00"},
        std::pair{"ff0803", "unknown wire family 0xff"}}) {
    auto unknown = failure(input);
    ASSERT_TRUE(unknown.get<framing::frame_error::UnknownFamily>()) << input;
    EXPECT_EQ(unknown.text(), text);
    EXPECT_FALSE(unknown.cause());
  }
  EXPECT_EQ(failure("02").get<framing::frame_error::UnknownFamily>()->family, 2);
  EXPECT_EQ(failure("02").debug(), "UnknownFamily(0x02)");
}

TEST(Framing, KnownByteVectorsRoundTrip) {
  // The family byte alone is a whole frame, because an envelope with nothing set encodes to no
  // bytes.
  EXPECT_EQ(decoded("01"), rpc::Envelope{});
  EXPECT_EQ(encoded(rpc::Envelope{}), "01");

  const rpc::Envelope ping{3, 1, rpc::Ping{7}};
  // After the family byte, 08 03 is field 1 with value 3 and 10 01 is field 2 with value 1. 72 is
  // the key of field 14 with a length, 02 its two bytes, and 08 07 the ping's own field 1 with
  // value 7.
  EXPECT_EQ(decoded("01 08 03 10 01 72 02 08 07"), ping);
  EXPECT_EQ(encoded(ping),
            "0108031001720208"
            "07");

  // Field 5 is not defined: skipped, and gone on re-encoding.
  EXPECT_EQ(decoded("01 2A 00"), rpc::Envelope{});
  EXPECT_EQ(encoded(decoded("01 0803 2A0161 1001")),
            "01"
            "0803"
            "1001");
  // Versions are the receiver's business; an empty body member still encodes.
  EXPECT_EQ(encoded(rpc::Envelope{7, 0, rpc::Pong{}}),
            "01"
            "0807"
            "7a00");
}

TEST(Framing, VersionKeepsItsLow32Bits) {
  // The last byte, 0x10, contributes 16 shifted left by 28 bits, which is 2^32; the first
  // contributes 3. Cut to 32 bits, 3 remains.
  EXPECT_EQ(decoded("01 08 83 80 80 80 10").protocol_major, 3u);  // 2^32 + 3
}

TEST(Framing, BodyMembersMergeOrReplace) {
  // The same member twice is merged: a later value wins, while an empty second ping leaves the 7
  // in place. In the last two cases a different member follows, and it replaces the first one
  // entirely.
  EXPECT_EQ(decoded("01 72020807 72020809").body, rpc::envelope::Body(rpc::Ping{9}));
  EXPECT_EQ(decoded("01 72020807 7200").body, rpc::envelope::Body(rpc::Ping{7}));
  EXPECT_EQ(decoded("01 72020807 7a020805").body, rpc::envelope::Body(rpc::Pong{5}));
  EXPECT_EQ(decoded("01 7a020805 72020807").body, rpc::envelope::Body(rpc::Ping{7}));
}

TEST(Framing, DecodeFaultsCarryTheirPath) {
  // 0a is field 1 with a length-delimited wire type, where the version needs a varint.
  auto wrong_type = failure("01 0a00");
  EXPECT_EQ(decode_path(wrong_type), (std::vector<PathEntry>{{"Envelope", "protocol_major"}}));
  EXPECT_TRUE(wrong_type.text().starts_with("protobuf decode failed: ")) << wrong_type.text();
  EXPECT_TRUE(wrong_type.cause());

  // The body claims five bytes and one is left. The fault therefore lies with the envelope's body,
  // before the ping inside is read.
  auto cut_body = failure("01 72 05 08");
  EXPECT_EQ(decode_path(cut_body), (std::vector<PathEntry>{{"Envelope", "body"}}));
  EXPECT_EQ(cut_body.text(),
            "protobuf decode failed: length exceeds the remaining input at Envelope.body");

  // Field 3 holds three bytes: 2a 01 ff, a one-byte device id whose ff can never occur in UTF-8.
  auto device_id = failure("01 1a03 2a01ff");
  EXPECT_EQ(decode_path(device_id),
            (std::vector<PathEntry>{{"Hello", "device_id"}, {"Envelope", "body"}}));
  EXPECT_EQ(device_id.text(),
            "protobuf decode failed: string is not valid UTF-8 at Hello.device_id, Envelope.body");
  EXPECT_EQ(device_id.debug(),
            "Decode(string is not valid UTF-8 at Hello.device_id, Envelope.body)");

  // Three levels deep: a body of five bytes holds a capability of three, whose one-byte name c0 is
  // not valid UTF-8.
  auto capability = failure("01 2205 2a03 0a01c0");
  EXPECT_EQ(decode_path(capability),
            (std::vector<PathEntry>{
                {"Capability", "name"}, {"Welcome", "capabilities"}, {"Envelope", "body"}}));

  // Trailing bytes that do not form a whole field are not ignored.
  EXPECT_TRUE(failure("01 0803 10").get<framing::frame_error::Decode>());
  EXPECT_TRUE(failure("01 0803 72").get<framing::frame_error::Decode>());
}

TEST(Framing, DeclaredLengthsAreCheckedBeforeAnythingIsAllocated) {
  // A body, and a token inside a body, each claiming 2 GiB.
  EXPECT_EQ(decode_path(failure("01 1a 8080808008")),
            (std::vector<PathEntry>{{"Envelope", "body"}}));
  // The outer length of 6 is correct, covering the token's key and its five length bytes. The
  // token's length decodes to 8 shifted left by 28 bits, or 2^31, with nothing left to read.
  auto token = failure("01 1a06 1a 8080808008");
  EXPECT_EQ(decode_path(token), (std::vector<PathEntry>{{"Hello", "token"}, {"Envelope", "body"}}));
  EXPECT_EQ(token.get<framing::frame_error::Decode>()->failure.description,
            "length exceeds the remaining input");
}

TEST(Framing, UnknownGroupsMayNestOneHundredDeep) {
  // Field 5 as start-group (0x2b) and end-group (0x2c) keys.
  const auto nested = [](int depth) {
    // A depth of 2 gives "012b2b2c2c": every group opens before the first one closes.
    std::string frame = "01";
    for (int i = 0; i < depth; ++i) frame += "2b";
    for (int i = 0; i < depth; ++i) frame += "2c";
    return frame;
  };
  EXPECT_EQ(decoded(nested(100)), rpc::Envelope{});
  // One level more than the limit, so the two checks together fix the exact boundary.
  auto too_deep = failure(nested(101));
  ASSERT_TRUE(too_deep.get<framing::frame_error::Decode>());
  EXPECT_EQ(too_deep.get<framing::frame_error::Decode>()->failure.description,
            "recursion limit reached");
}

TEST(Framing, EncodeFailureText) {
  // The error is built directly, with 5 bytes required and 2 remaining, to check its wording
  // alone. The cause is the text without the "protobuf encode failed" prefix.
  framing::FrameError error(framing::frame_error::Encode{{5, 2}});
  EXPECT_EQ(error.text(),
            "protobuf encode failed: buffer too small: 5 bytes required, 2 remaining");
  EXPECT_EQ(error.debug(), "Encode(buffer too small: 5 bytes required, 2 remaining)");
  EXPECT_EQ(error.cause(), "buffer too small: 5 bytes required, 2 remaining");
}

TEST(Framing, EncodedFrameHasExactSize) {
  rpc::Event event;
  event.seq = 42;
  event.kind = "app.event";
  event.payload = std::string(1000, 'x');
  event.session_id = "s";
  const rpc::Envelope envelope{3, 1, event};
  auto frame = framing::encode(envelope);
  ASSERT_TRUE(frame);
  // The extra 1 is the family byte. Equal capacity and size show that the buffer carries no spare
  // room.
  EXPECT_EQ(frame->size(), 1 + rpc::encoded_length(envelope));
  EXPECT_EQ(frame->capacity(), frame->size());
  auto back = framing::decode(
      std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, envelope);
}

}  // namespace
