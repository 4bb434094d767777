/*
 * Creates a new file under a random name, drawing another name whenever the chosen one is taken,
 * up to a set number of attempts.
 */
#include "support/files/unique_file.hpp"

#include <fcntl.h>

#include <random>
#include <string_view>

#include "system_error.hpp"

namespace support::files {

Expected<UniqueFile, Error> create_unique_file(const std::filesystem::path& directory,
                                               const UniqueName& name) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 random(std::random_device{}());
  // Both ends are included, so the 62 characters give picks from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < name.attempts; ++attempt) {
    std::string file_name = name.prefix;
    for (std::size_t i = 0; i < name.random_letters; ++i) file_name += kAlphabet[pick(random)];
    file_name += name.suffix;
    std::filesystem::path path = directory / file_name;
    // O_EXCL makes the existence check and the creation one step, so a file that is already there
    // is never opened.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(name.mode));
    if (fd >= 0) return UniqueFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return unexpected(system_error(errno, "create", path));
  }
  return unexpected(
      Error{Error::Kind::too_many_temporary_files, EEXIST, "too many temporary files exist"});
}

}  // namespace support::files
