// Record readers through the conformance driver's subcommands (tools/orbivel-conformance), which
// read each record the way the system reads it and write it back the way the system writes it.
// Each input is one case, "<RecordName> <JSON text>". Whatever reads is written, and the written
// form reads back and is written again byte for byte: every writer's form is one its reader
// accepts, and writing is canonical.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../orbivel-conformance/subcommand.hpp"
#include "check.hpp"

namespace orbivel_fuzz {

inline void check_record_case(std::string_view subcommand, const std::uint8_t* data,
                              std::size_t size) {
  static const orbivel_conformance::Subcommand* const run =
      orbivel_conformance::find_subcommand(subcommand);
  FUZZ_CHECK(run);
  const std::string_view line = as_text(data, size);
  const std::string answer = run->run_case(line);
  FUZZ_CHECK(answer.starts_with("ok ") || answer.starts_with("error "));
  if (!answer.starts_with("ok ")) return;
  const std::string_view name = line.substr(0, line.find(' '));
  const std::string again = run->run_case(std::string(name) + " " + answer.substr(3));
  FUZZ_CHECK(again == answer);
}

}  // namespace orbivel_fuzz
