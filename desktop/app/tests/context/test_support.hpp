// Helpers shared by the context tests: files, Brotli streams and tables built in the test.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace orbivel_desktop::context::testing {

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string,
// with no error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the function returns.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> brotli(std::string_view input) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  // Goes in as the buffer's capacity and comes back as the length of the stream, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, input.size(),
                        reinterpret_cast<const std::uint8_t*>(input.data()), &size, out.data());
  out.resize(size);
  return out;
}

inline std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every file under a folder by its key ("/assets/app.js").
inline std::vector<std::pair<std::string, std::filesystem::path>> files_by_key(
    const std::filesystem::path& root) {
  // Directory iteration has no fixed order, so callers must not rely on the order of the result.
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // For root/assets/app.js the relative path is assets/app.js and the key "/assets/app.js";
    // generic_string gives forward slashes.
    out.emplace_back("/" + std::filesystem::relative(entry.path(), root).generic_string(),
                     entry.path());
  }
  return out;
}

// A temporary folder removed with the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string that ends in
    // them.
    std::string pattern = (std::filesystem::temp_directory_path() / "context-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Takes the error from remove_all, so a failed clean-up does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orbivel_desktop::context::testing
