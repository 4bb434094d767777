/*
 * Builds archives and files for the tests. The tar side writes its headers by hand and checks
 * nothing, so a test can give any name, type, link or size, including a size that does not match
 * the data; gzip() then compresses the finished stream. Zip archives go through libzip, which does
 * its writing at zip_close. Archive failures throw std::runtime_error.
 */
#include "archive_builder.hpp"

#include <stdlib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orbivel_adapter_manager::testing {
namespace {

// Fills the field with width - 1 zero-padded digits and a NUL: mode 0644 in 8 bytes is "0000644".
// A value with more digits would be cut, so header() handles large sizes separately.
void octal(char* field, std::size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

// Builds one 512-byte header block. Names and links beyond 100 bytes are cut to the field; tar()
// adds the extra member that carries a long name.
std::string header(const std::string& name, char type, std::uint64_t size, std::uint32_t mode,
                   const std::string& link) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h.data() + 100, 8, mode);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  if (size > 077777777777ull) {
    // GNU base-256 for sizes beyond eleven octal digits.
    h[124] = static_cast<char>(0x80);
    // Big-endian in bytes 128 to 135, lowest byte last; 125 to 127 stay zero.
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>(size >> (8 * i));
  } else {
    octal(h.data() + 124, 12, size);
  }
  octal(h.data() + 136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  // Six bytes, so the NUL that ends the magic is copied too; the version "00" follows it.
  std::memcpy(h.data() + 257, "ustar", 6);
  h[263] = '0';
  h[264] = '0';
  // The checksum is defined over the block with its own field set to spaces, so this comes after
  // all other fields and before the sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL; the eighth byte keeps its space.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// Fills up to the next multiple of 512: 700 bytes get 324 more, 1024 get none. Works on the total
// length because each member starts on a block boundary.
void pad(std::string& out) {
  out.append((512 - out.size() % 512) % 512, '\0');
}

}  // namespace

std::string tar(const std::vector<TarMember>& members, bool end_marker) {
  std::string out;
  for (const TarMember& m : members) {
    std::string name = m.name;
    if (m.long_name == TarMember::LongName::gnu) {
      // The full name travels as the data of an 'L' member, with its NUL counted in the size. The
      // real header then holds only the first 99 characters.
      out += header("././@LongLink", 'L', m.name.size() + 1, 0644, "");
      out += m.name;
      out.push_back('\0');
      pad(out);
      name = m.name.substr(0, 99);
    } else if (m.long_name == TarMember::LongName::pax) {
      std::string record = " path=" + m.name + "\n";
      std::size_t length = record.size();
      // A pax record starts with its own length, digits included. For a 10-character name the rest
      // is 17 bytes, two digits make 19, and the text is "19 path=...". The inner sum covers the
      // case where the digits add a digit: 98 becomes 101, not 100.
      length += std::to_string(length + std::to_string(length).size()).size();
      const std::string text = std::to_string(length) + record;
      out += header("PaxHeader", 'x', text.size(), 0644, "");
      out += text;
      pad(out);
      // The pax path overrides this name, so it shows up only in a reader that ignores the record.
      name = "placeholder";
    }
    // The header may declare another size, but data and padding follow the real one. With 10 bytes
    // declared as 2000, a reader expects four blocks and finds one.
    out += header(name, m.type, m.declared_size.value_or(m.data.size()), m.mode, m.link);
    out += m.data;
    pad(out);
  }
  if (end_marker) out.append(1024, '\0');
  return out;
}

std::string gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Room for the worst case, so a single deflate call with Z_FINISH can complete; anything but
  // Z_STREAM_END is therefore an error.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open");
  for (const ZipMember& m : members) {
    zip_int64_t index;
    // A trailing slash makes a directory entry, and the member's data is then not used.
    if (!m.name.empty() && m.name.back() == '/') {
      index = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the buffer when the archive is closed, and frees it then: it gets a copy.
      // An empty buffer is not taken over, so none is made for it.
      void* copy = nullptr;
      if (!m.data.empty()) {
        copy = std::malloc(m.data.size());
        std::memcpy(copy, m.data.data(), m.data.size());
      }
      zip_source_t* source = zip_source_buffer(z, copy, m.data.size(), copy != nullptr);
      index = zip_file_add(z, m.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // Nothing to compress: stored, so that archives of many empty files are written without a
      // compressor set up for each of them.
      if (index >= 0 && m.data.empty())
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error(zip_strerror(z));
    // The Unix mode sits in the upper 16 bits, file type included: 0100644 is 0x81A4 and is stored
    // as 0x81A40000. Mode 0 marks the entry as DOS, so a reader finds no Unix mode.
    if (m.unix_mode != 0) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       m.unix_mode << 16);
    } else {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

void write_file(const std::filesystem::path& path, const std::string& bytes,
                std::filesystem::perms perms) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement. Permissions follow afterwards, since
  // a mode without write access would stop the file from being opened.
  std::ofstream(path, std::ios::binary) << bytes;
  std::filesystem::permissions(path, perms);
}

// Directories are listed as well as files. Symbolic links appear as entries but are not entered.
std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "oam-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
  // taken from it afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from the directory, which would block the removal. Both
  // calls use the error_code form so that the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orbivel_adapter_manager::testing
