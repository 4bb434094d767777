// The package tar reader and extraction rules. The input is a raw tar stream: the reader walks
// it directly, then it is gzip-compressed and extracted, which must never write outside the
// target, create a link or a special file, or crash.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adapter_fuzz_scratch.hpp"
#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/archive/extract.hpp"
#include "orbivel_adapter_manager/archive/tar_reader.hpp"

namespace {

// Serves the fuzz input as a byte stream without copying it, so the input must outlive the source.
class MemorySource : public orbivel_adapter_manager::archive::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  orbivel_adapter_manager::Expected<std::size_t> read(std::span<std::uint8_t> out) override {
    // offset_ never passes size_, so the subtraction can't wrap. With 10 bytes left and 4096 asked
    // for, n is 10; the next call returns 0.
    const std::size_t n = std::min(out.size(), size_ - offset_);
    std::copy(data_ + offset_, data_ + offset_ + n, out.data());
    offset_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

std::string gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own;
  // level 1 favours speed.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so the single Z_FINISH call below can complete; the string is then
  // cut to total_out.
  std::string out(deflateBound(&z, size), '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace archive = orbivel_adapter_manager::archive;
  {
    MemorySource source(data, size);
    archive::TarReader tar(source);
    std::array<std::uint8_t, 4096> buffer;
    // The cap bounds a run on inputs that yield very many entries; an error or an empty result
    // ends it sooner.
    for (int entries = 0; entries < 10000; ++entries) {
      auto entry = tar.next();
      if (!entry || !*entry) break;
      (void)(*entry)->mode();
      for (;;) {
        auto n = tar.read(buffer);
        if (!n || *n == 0) break;
      }
    }
  }

  // Must come before the archive is written, because it deletes everything in the scratch root.
  const auto target = orbivel_fuzz::fresh_target();
  const auto artifact = orbivel_fuzz::scratch_root() / "archive.tar.gz";
  const std::string compressed = gzip(data, size);
  // Opened for reading too, since extract gets this same descriptor after it is rewound.
  int fd = ::open(artifact.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, compressed.data(), compressed.size()) !=
                    static_cast<ssize_t>(compressed.size())) {
    std::abort();
  }
  ::lseek(fd, 0, SEEK_SET);
  (void)archive::extract(fd, target, {.max_entries = 1000});
  ::close(fd);
  // Checked whether or not extraction succeeded, so a refused archive must leave nothing outside
  // either.
  orbivel_fuzz::expect_contained("archive.tar.gz");
  return 0;
}
