/*
 * Builds one reply from the build's constants and the resolved data directory, adds the identity's
 * fingerprint when it can be read, and writes it as a protocol message; a failed resolve returns
 * before anything is written.
 */
#include "main/paths_mode.hpp"

#include "data_directory/paths.hpp"
#include "identity/identity.hpp"
#include "main/build_settings.hpp"
#include "main/protocol_records.hpp"

namespace orbivel_agent {

support::Expected<void, Error> run_paths() {
  auto paths = data_directory::Paths::resolve();
  SUPPORT_RETURN_IF_ERROR(paths);
  PathsMessage reply{
      .configuration = std::string(build::kConfiguration),
      .environment = std::string(build::kEnvironment),
      .data_dir = paths->data_dir.string(),
  };
  auto fingerprint = identity::existing_fingerprint(paths->data_dir / identity::kIdentityFile);
  if (fingerprint) reply.local_fingerprint = *fingerprint;
  return write_protocol_message(reply);
}

}  // namespace orbivel_agent
