// The runtime ZIP path: central directory, entry modes, names and data through the sink. Any
// input must be refused or unpacked inside the target, never crash or write elsewhere.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "adapter_fuzz_scratch.hpp"
#include "orbivel_adapter_manager/payload/unpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace payload = orbivel_adapter_manager::payload;
  const auto target = orbivel_fuzz::fresh_target();
  const auto artifact = orbivel_fuzz::scratch_root() / "runtime.zip";
  int fd = ::open(artifact.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  payload::Sink sink(target, std::nullopt, 1000);
  (void)payload::unpack(orbivel_adapter_manager::catalog::RuntimeFormat::zip, artifact, "bin/tool",
                        sink);
  orbivel_fuzz::expect_contained("runtime.zip");
  return 0;
}
