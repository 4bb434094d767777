// grant: each case is a grant key; the answer is its commitment, or "none".
// proof: each case is "<proof> <commitment> <computer id> <registration epoch> <now ms>"; the
// answer is whether the proof verifies, or "none" when it does not parse.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay_grants/grant_key.hpp"
#include "relay_grants/proof.hpp"
#include "subcommand.hpp"

namespace {

namespace grants = orbivel_relay_grants;

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

std::string run_grant(std::string_view line) {
  const auto commitment = grants::commitment(line);
  return commitment ? "ok " + *commitment : "none";
}

std::string run_proof(std::string_view line) {
  const auto fields = split_spaces(line);
  if (fields.size() != 5) {
    return "error expected <proof> <commitment> <computer id> <registration epoch> <now ms>";
  }
  const auto computer = grants::Uuid::parse(fields[2]);
  const auto epoch = grants::Uuid::parse(fields[3]);
  if (!computer || !epoch) return "error invalid computer id or registration epoch";
  std::int64_t now = 0;
  const auto [end, ec] =
      std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), now);
  if (ec != std::errc() || end != fields[4].data() + fields[4].size()) return "error invalid time";
  const auto proof = grants::Proof::parse(fields[0]);
  if (!proof) return "none";
  return proof->verify(*computer, *epoch, fields[1], now) ? "ok true" : "ok false";
}

const orbivel_conformance::Registration grant_registration{
    {"grant", "<grant key>: its commitment, or none", run_grant}};
const orbivel_conformance::Registration proof_registration{
    {"proof", "<proof> <commitment> <computer id> <epoch> <now ms>: Proof::verify, or none",
     run_proof}};

}  // namespace
