// Differential test of the codec against libprotobuf, built from proto/orbivel/rpc.proto.
//
// Our description tables and the schema file must describe the same messages; random envelopes
// built on either side must decode on the other and re-encode to the same bytes; and any input
// our decoder accepts, libprotobuf must accept and read the same way.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "proto/orbivel/rpc.pb.h"
#include "support/encoding/utf8.hpp"

namespace rpc = agent_protocol_contracts::rpc;
namespace wire = agent_protocol_contracts::wire;
namespace gp = google::protobuf;

namespace {

// Rounds per random test. The seeds are fixed, so a round number printed by a failure leads to the
// same message on the next run.
constexpr int kRounds = 3000;

// Root of the description tables; the others are reached from it through the nested pointers. The
// type_identity argument carries no data and just selects the Envelope overload.
const wire::MessageDesc& envelope_desc() {
  return rpc::descriptor(std::type_identity<rpc::Envelope>{});
}

std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A view and not a copy, so the string must outlive the span.
std::span<const std::uint8_t> as_span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Values that reach every varint length and the sign-extension path, plus plain noise.
class Values {
 public:
  explicit Values(std::uint64_t seed) : rng_(seed) {}

  // n must not be zero. Plain modulo is slightly uneven, which does not matter here, and unlike
  // the standard distributions it gives the same numbers with every standard library.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool coin() { return below(2) == 0; }

  // Picks evenly among 0 to 2, the two largest values, a single set bit, and noise shifted right
  // by 0 to 63 so that short and long numbers both turn up. A varint byte holds 7 bits, so 1 << 6
  // takes one byte, 1 << 7 takes two and the largest values take ten.
  std::uint64_t u64() {
    switch (below(4)) {
      case 0:
        return below(3);
      case 1:
        return ~std::uint64_t{0} - below(2);
      case 2:
        return std::uint64_t{1} << below(64);
      default:
        return rng_() >> below(64);
    }
  }
  // Keeps the low 32 bits, so a single bit at position 32 or above becomes 0.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  // A third of the draws lie between -1 and 6, near where enum numbers usually are. A negative
  // value is sign-extended to 64 bits on the wire and takes ten bytes.
  std::int32_t i32() {
    return below(3) == 0 ? static_cast<std::int32_t>(below(8)) - 1
                         : static_cast<std::int32_t>(u32());
  }

  std::string utf8() {
    std::string out;
    // Counts code points, not bytes. The longer quarter reaches 299 of up to four bytes each,
    // enough to need a length prefix of more than one byte.
    const std::uint64_t length = below(4) == 0 ? below(300) : below(12);
    for (std::uint64_t i = 0; i < length; ++i) {
      std::uint32_t cp;
      switch (below(4)) {
        case 0:
          cp = 0x80 + static_cast<std::uint32_t>(below(0x800 - 0x80));
          break;
        case 1:
          // Draws again for 0xd800 to 0xdfff: surrogates have no valid UTF-8 form, and a string
          // holding one would be refused for a reason that has nothing to do with the codec.
          do cp = 0x800 + static_cast<std::uint32_t>(below(0x10000 - 0x800));
          while (cp >= 0xd800 && cp <= 0xdfff);
          break;
        case 2:
          cp = 0x10000 + static_cast<std::uint32_t>(below(0x110000 - 0x10000));
          break;
        default:
          // The range starts at 0, so strings with a zero byte inside are tested too.
          cp = static_cast<std::uint32_t>(below(0x80));
      }
      support::encoding::append_utf8(static_cast<char32_t>(cp), out);
    }
    return out;
  }

  // Any byte values, valid UTF-8 or not, since a bytes field must carry them unchanged.
  std::string bytes() {
    std::string out(below(4) == 0 ? below(2000) : below(16), '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// Fills one of our messages at random, through its description table.
class OurFiller {
 public:
  explicit OurFiller(Values& values) : values_(values) {}

  // message must point to the struct that desc describes, as nothing here can check it. The loop
  // moves i by hand because the members of a oneof are handled as one group.
  void fill(const wire::MessageDesc& desc, void* message) {
    for (std::size_t i = 0; i < desc.field_count;) {
      const wire::FieldDesc& field = desc.fields[i];
      if (field.label == wire::Label::Oneof) {
        // Members of one oneof are adjacent and share oneof_first, the index of the first, which
        // also separates two oneofs in a row. With members at 3, 4 and 5, end becomes 6 and
        // below(4) picks 3 to 6, where 6 leaves the oneof unset.
        std::size_t end = i + 1;
        while (end < desc.field_count && desc.fields[end].label == wire::Label::Oneof &&
               desc.oneof_first[end] == i) {
          ++end;
        }
        const std::size_t pick = i + values_.below(end - i + 1);  // end: no member
        if (pick < end) record(desc.fields[pick], message);
        i = end;
        continue;
      }
      if (field.label == wire::Label::Repeated) {
        // Zero to three elements, one record call for each; field.write has to give a new element
        // every time.
        for (std::uint64_t n = values_.below(4); n > 0; --n) record(field, message);
      } else if (values_.coin()) {
        record(field, message);
      }
      ++i;
    }
  }

 private:
  // Stores one random value in the place field.write gives. The scalars are copied as bytes, so
  // each local variable must have the size the kind has in the struct; an enum is stored as a
  // 32-bit integer and may hold a number the schema does not name.
  void record(const wire::FieldDesc& field, void* message) {
    void* value = field.write(message);
    switch (field.kind) {
      case wire::Kind::Uint32: {
        const std::uint32_t v = values_.u32();
        std::memcpy(value, &v, sizeof v);
        break;
      }
      case wire::Kind::Uint64: {
        const std::uint64_t v = values_.u64();
        std::memcpy(value, &v, sizeof v);
        break;
      }
      case wire::Kind::Enum: {
        const std::int32_t v = values_.i32();
        std::memcpy(value, &v, sizeof v);
        break;
      }
      case wire::Kind::Bool: {
        const bool v = values_.coin();
        std::memcpy(value, &v, sizeof v);
        break;
      }
      // String and Bytes are both held in a std::string and differ in content: a String has to be
      // valid UTF-8.
      case wire::Kind::String:
        *static_cast<std::string*>(value) = values_.utf8();
        break;
      case wire::Kind::Bytes:
        *static_cast<std::string*>(value) = values_.bytes();
        break;
      case wire::Kind::Message:
        // Recurses with the nested table, which a row of kind Message must therefore have.
        fill(*field.nested, value);
        break;
    }
  }

  // Borrowed, so Values must outlive the filler. Every draw advances the one generator, and an
  // added or removed draw changes all the messages that follow.
  Values& values_;
};

// Fills a libprotobuf message at random, through reflection.
class OracleFiller {
 public:
  explicit OracleFiller(Values& values) : values_(values) {}

  // Settles the oneofs first, at most one member each, then the remaining fields. A proto3
  // optional field sits in a synthetic oneof of its own, which the "real" calls leave out, so it
  // is filled like any ordinary field.
  void fill(gp::Message& message) {
    const gp::Descriptor* desc = message.GetDescriptor();
    for (int i = 0; i < desc->real_oneof_decl_count(); ++i) {
      const gp::OneofDescriptor* oneof = desc->oneof_decl(i);  // real oneofs come first
      // One more choice than there are members; the extra one leaves the oneof unset.
      const int pick = static_cast<int>(values_.below(oneof->field_count() + 1));
      if (pick < oneof->field_count()) set(message, oneof->field(pick));
    }
    for (int i = 0; i < desc->field_count(); ++i) {
      const gp::FieldDescriptor* field = desc->field(i);
      // Already settled above. Setting another member here would clear the one that was picked.
      if (field->real_containing_oneof()) continue;
      if (field->is_repeated()) {
        for (std::uint64_t n = values_.below(4); n > 0; --n) set(message, field);
      } else if (values_.coin()) {
        set(message, field);
      }
    }
  }

 private:
  void set(gp::Message& message, const gp::FieldDescriptor* field) {
    const gp::Reflection* r = message.GetReflection();
    // Strings, bytes and messages can be added to a repeated field. The numeric cases use the
    // singular setters, which reflection does not allow on a repeated one.
    const bool add = field->is_repeated();
    switch (field->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&message, field, values_.u32());
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(&message, field, values_.u64());
        break;
      case gp::FieldDescriptor::CPPTYPE_ENUM:
        // Takes a plain number, so values without a name in the enum are tried too; an open enum,
        // as in proto3, keeps them.
        r->SetEnumValue(&message, field, values_.i32());
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&message, field, values_.coin());
        break;
      case gp::FieldDescriptor::CPPTYPE_STRING: {
        // Both string and bytes have the C++ type string, so the declared type decides whether the
        // content must be valid UTF-8.
        std::string v =
            field->type() == gp::FieldDescriptor::TYPE_BYTES ? values_.bytes() : values_.utf8();
        add ? r->AddString(&message, field, std::move(v))
            : r->SetString(&message, field, std::move(v));
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        fill(add ? *r->AddMessage(&message, field) : *r->MutableMessage(&message, field));
        break;
      default:
        // Marks the test as failed but returns from this call alone; the fill goes on with the
        // next field.
        FAIL() << "the package has no field of type " << field->type_name();
    }
  }

  Values& values_;
};

wire::Kind kind_of(const gp::FieldDescriptor* field) {
  switch (field->type()) {
    case gp::FieldDescriptor::TYPE_UINT32:
      return wire::Kind::Uint32;
    case gp::FieldDescriptor::TYPE_UINT64:
      return wire::Kind::Uint64;
    case gp::FieldDescriptor::TYPE_ENUM:
      return wire::Kind::Enum;
    case gp::FieldDescriptor::TYPE_BOOL:
      return wire::Kind::Bool;
    case gp::FieldDescriptor::TYPE_STRING:
      return wire::Kind::String;
    case gp::FieldDescriptor::TYPE_BYTES:
      return wire::Kind::Bytes;
    // Types not listed above also end here, so a new scalar type in the schema shows up as a kind
    // mismatch against a row of any other kind.
    default:
      return wire::Kind::Message;
  }
}

wire::Label label_of(const gp::FieldDescriptor* field) {
  // The order of the checks matters: a repeated message is Repeated, and a message inside a oneof
  // is Oneof, so the Message test has to come after both. Presence then separates an optional
  // scalar from a plain one.
  if (field->is_repeated()) return wire::Label::Repeated;
  if (field->real_containing_oneof()) return wire::Label::Oneof;
  if (field->type() == gp::FieldDescriptor::TYPE_MESSAGE) return wire::Label::Message;
  return field->has_presence() ? wire::Label::Optional : wire::Label::Plain;
}

// Every table reachable from the envelope against the schema file's message of the same name.
void expect_same_schema(const wire::MessageDesc& ours, std::set<std::string>& seen) {
  // Visits each name once, which also ends the recursion for messages that contain each other.
  if (!seen.insert(std::string(ours.name)).second) return;
  // The tables hold bare names, so the package is put in front for the lookup.
  const gp::Descriptor* theirs = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "orbivel.rpc." + std::string(ours.name));
  ASSERT_NE(theirs, nullptr) << ours.name;
  // Equal counts, together with finding each of our numbers below, mean that neither side has a
  // field the other lacks, as long as our numbers are distinct.
  EXPECT_EQ(static_cast<int>(ours.field_count), theirs->field_count()) << ours.name;
  for (std::size_t i = 0; i < ours.field_count; ++i) {
    const wire::FieldDesc& row = ours.fields[i];
    const gp::FieldDescriptor* field = theirs->FindFieldByNumber(static_cast<int>(row.number));
    ASSERT_NE(field, nullptr) << ours.name << " field " << row.number;
    // Rows of a oneof carry the name of the oneof and not of the member, so several rows may share
    // a name and are told apart by number.
    const std::string name =
        field->real_containing_oneof() ? field->real_containing_oneof()->name() : field->name();
    EXPECT_EQ(row.name, name) << ours.name << " field " << row.number;
    EXPECT_EQ(row.kind, kind_of(field)) << ours.name << "." << row.name;
    EXPECT_EQ(row.label, label_of(field)) << ours.name << "." << row.name;
    if (row.nested) {
      EXPECT_EQ(row.nested->name, field->message_type()->name()) << ours.name << "." << row.name;
      expect_same_schema(*row.nested, seen);
    }
  }
}

TEST(RpcOracle, TablesDescribeTheSchemaFile) {
  // Collects the names the walk reaches. The count it is compared with covers the top-level
  // messages of the file.
  std::set<std::string> seen;
  expect_same_schema(envelope_desc(), seen);
  // Every message of the schema is reached from the envelope.
  EXPECT_EQ(static_cast<int>(seen.size()),
            orbivel::rpc::Envelope::descriptor()->file()->message_type_count());
}

TEST(RpcOracle, OurEncodingsReadTheSameInLibprotobuf) {
  Values values(20260101);
  OurFiller filler(values);
  for (int round = 0; round < kRounds; ++round) {
    rpc::Envelope envelope;
    filler.fill(envelope_desc(), &envelope);
    std::vector<std::uint8_t> ours;
    rpc::encode(envelope, ours);
    // The length is computed separately from the encoding, and the two must agree.
    ASSERT_EQ(ours.size(), rpc::encoded_length(envelope));

    orbivel::rpc::Envelope theirs;
    ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << round;
    // Equal bytes need both encoders to write the fields in the same order and to leave out the
    // same defaults, which is stricter than reading the same values.
    EXPECT_EQ(theirs.SerializeAsString(), as_string(ours)) << round;

    rpc::Envelope back;
    ASSERT_TRUE(rpc::merge(back, ours)) << round;
    // back started out empty, so equality shows that our own decoder loses nothing either.
    EXPECT_EQ(back, envelope) << round;
  }
}

TEST(RpcOracle, LibprotobufEncodingsReadTheSameInOurs) {
  Values values(20260202);
  OracleFiller filler(values);
  for (int round = 0; round < kRounds; ++round) {
    orbivel::rpc::Envelope theirs;
    filler.fill(theirs);
    const std::string bytes = theirs.SerializeAsString();

    rpc::Envelope ours;
    auto decoded = rpc::merge(ours, as_span(bytes));
    ASSERT_TRUE(decoded) << round << ": " << decoded.error().text();
    std::vector<std::uint8_t> again;
    rpc::encode(ours, again);
    // Our decoder drops fields it does not know, so one that is missing from our tables would show
    // up here as missing bytes.
    EXPECT_EQ(as_string(again), bytes) << round;
  }
}

// Whatever our decoder accepts, libprotobuf accepts too and reads the same way (our decoder
// drops unknown fields; libprotobuf keeps them, so they are discarded before comparing).
TEST(RpcOracle, MutatedInputsWeAcceptReadTheSameInLibprotobuf) {
  // The handler is set for the whole process and is not put back afterwards.
  gp::SetLogHandler(nullptr);  // libprotobuf logs refused UTF-8
  Values values(20260303);
  OurFiller filler(values);
  int accepted = 0;
  for (int round = 0; round < kRounds; ++round) {
    rpc::Envelope envelope;
    filler.fill(envelope_desc(), &envelope);
    std::vector<std::uint8_t> input;
    rpc::encode(envelope, input);
    // An envelope with nothing set encodes to no bytes, and below(0) would divide by zero.
    if (input.empty()) continue;
    // One to three edits, each of which overwrites, removes or inserts a byte. An overwrite may
    // happen to draw the value already there.
    for (std::uint64_t n = 1 + values.below(3); n > 0; --n) {
      const std::size_t at = values.below(input.size());
      switch (values.below(3)) {
        case 0:
          input[at] = static_cast<std::uint8_t>(values.u32());
          break;
        case 1:
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(values.u32()));
      }
      // Removing the last byte leaves nothing for a further edit to pick from.
      if (input.empty()) break;
    }

    rpc::Envelope ours;
    // Refused input is skipped without asking libprotobuf, so the test says nothing about input
    // that we refuse and it accepts. Whatever merge had stored by then is dropped with the round.
    if (!rpc::merge(ours, input)) continue;
    ++accepted;
    std::vector<std::uint8_t> again;
    // A changed input may hold fields out of order or given twice, so the two re-encodings are
    // compared with each other and not with the input.
    rpc::encode(ours, again);

    orbivel::rpc::Envelope theirs;
    ASSERT_TRUE(theirs.ParseFromArray(input.data(), static_cast<int>(input.size()))) << round;
    theirs.DiscardUnknownFields();
    EXPECT_EQ(theirs.SerializeAsString(), as_string(again)) << round;
  }
  // With 3000 rounds more than 150 must be accepted; otherwise a decoder that refused nearly
  // everything would pass.
  EXPECT_GT(accepted, kRounds / 20);  // the mutations leave enough valid inputs to compare
}

}  // namespace
