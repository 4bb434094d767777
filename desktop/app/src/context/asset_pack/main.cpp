// asset-pack: packs the front end's build into the table compiled into orbivel-desktop.
//
//   asset-pack <input dir> <output dir> <script bundle key> <table function>
//              [--depfile <file>] [--with-icon]
//
// Every file under the input folder becomes one Brotli stream (quality 11, window 22 bits) in
// <output dir>/blobs/, taken into the program with .incbin by the generated
// <output dir>/embedded_assets.cpp, which also holds the policy's hash sources: the digest of the
// script bundle and of each HTML file's inline scripts. A stream whose input has not changed is
// kept, so a rebuild of an unchanged front end costs no compression. The depfile lists every
// input file and folder for Ninja.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/encoding/base64.hpp"
#include "support/encoding/sha256.hpp"

namespace fs = std::filesystem;
namespace encoding = support::encoding;

namespace {

struct Failure {
  std::string message;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Leaves the file alone when it already holds these bytes, so nothing downstream rebuilds.
void write_if_changed(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;
  if (fs::exists(path, ignored)) {
    if (read_file(path) == bytes) return;
  }
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Failure{"cannot write " + temporary.string()};
  }
  fs::rename(temporary, path);
}

std::string compress(const std::string& input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure{"compression failed"};
  }
  out.resize(size);
  return out;
}

bool decompresses_to(const std::string& stream, const std::string& expected) {
  std::string out(expected.size(), '\0');
  std::size_t size = out.size();
  return BrotliDecoderDecompress(
             stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &size,
             reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
         size == expected.size() && out == expected;
}

std::string hash_source(std::string_view content) {
  const encoding::Sha256Digest digest = encoding::sha256(content);
  return "'sha256-" + encoding::base64_encode(encoding::ByteView(digest)) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The contents of the document's inline scripts: <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  const std::string folded = lower(html);
  std::vector<std::string> out;
  for (std::size_t at = folded.find("<script"); at != std::string::npos;
       at = folded.find("<script", at)) {
    const std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    bool has_src = false;
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 1)) {
      const char before = tag[s - 1];
      const std::size_t after = tag.find_first_not_of(" \t\r\n", s + 3);
      if ((before == ' ' || before == '\t' || before == '\n' || before == '\r') &&
          after != std::string::npos && tag[after] == '=') {
        has_src = true;
      }
    }
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string depfile_path(const fs::path& path) {
  std::string out;
  for (char c : path.string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// The window icon: a ring around a disc on a transparent ground, drawn with soft edges.
std::string window_icon(std::uint32_t size) {
  std::string pixels(static_cast<std::size_t>(size) * size * 4, '\0');
  const double centre = (size - 1) / 2.0;
  const double unit = size / 512.0;
  const auto coverage = [](double inside) { return std::clamp(inside + 0.5, 0.0, 1.0); };
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const double d = std::hypot(x - centre, y - centre);
      const double ring = coverage(std::min(d - 200 * unit, 240 * unit - d));
      const double disc = coverage(140 * unit - d);
      const double alpha = std::max(ring, disc);
      char* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = static_cast<char>(disc > ring ? 0x4C : 0x2B);
      p[1] = static_cast<char>(disc > ring ? 0x6E : 0x3A);
      p[2] = static_cast<char>(disc > ring ? 0xF5 : 0x8F);
      p[3] = static_cast<char>(std::lround(alpha * 255));
    }
  }
  return pixels;
}

struct Packed {
  std::string key;
  fs::path blob;
  std::size_t stored = 0;
  std::size_t size = 0;
  std::string symbol;
  std::vector<std::string> inline_hashes;  // HTML files only
};

struct Options {
  fs::path input;
  fs::path output;
  std::string bundle_key;
  std::string table_function;  // the generated function that returns the table
  fs::path depfile;
  bool with_icon = false;  // also emit embedded_window_icon()
};

int run(const Options& options) {
  const fs::path& input = options.input;
  const fs::path& output = options.output;
  const std::string& bundle_key = options.bundle_key;
  if (!fs::is_directory(input)) throw Failure{"no front-end build at " + input.string()};
  fs::create_directories(output / "blobs");

  std::vector<fs::path> files;
  std::vector<fs::path> folders{input};
  for (const auto& entry : fs::recursive_directory_iterator(input)) {
    if (entry.is_directory()) folders.push_back(entry.path());
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::vector<Packed> packed;
  std::string bundle_hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string content = read_file(files[i]);
    Packed p;
    p.key = "/" + fs::relative(files[i], input).generic_string();
    p.size = content.size();
    p.blob = fs::absolute(output / "blobs" / (std::to_string(i) + ".br"));
    const std::string digest_hex = encoding::sha256_hex(content);
    const fs::path source_digest = p.blob.string() + ".source";
    std::string stream;
    std::error_code ignored;
    if (fs::exists(p.blob, ignored) && fs::exists(source_digest, ignored) &&
        read_file(source_digest) == digest_hex) {
      stream = read_file(p.blob);
    }
    if (stream.empty() || !decompresses_to(stream, content)) {
      stream = compress(content);
      if (!decompresses_to(stream, content)) throw Failure{"round trip failed for " + p.key};
      write_if_changed(p.blob, stream);
      write_if_changed(source_digest, digest_hex);
    }
    p.stored = stream.size();
    // The stream's digest in the symbol makes the generated source differ whenever a blob does,
    // so no compiler cache can hand back an object built from older bytes.
    p.symbol = "orbivel_" + options.table_function + "_" + std::to_string(i) + "_" +
               encoding::sha256_hex(stream).substr(0, 16);
    if (p.key.ends_with(".html")) {
      for (const std::string& script : inline_scripts(content)) {
        p.inline_hashes.push_back(hash_source(script));
      }
    }
    if (p.key == bundle_key) bundle_hash = hash_source(content);
    packed.push_back(std::move(p));
  }
  // Without the bundle's digest the page's policy would name no hash, and 'unsafe-inline' would
  // let injected inline script run.
  if (bundle_hash.empty())
    throw Failure{"the script bundle " + bundle_key + " is not in the build"};

  const std::uint32_t icon_size = 512;
  const fs::path icon = fs::absolute(output / "window_icon.rgba");
  std::string icon_pixels, icon_symbol;
  if (options.with_icon) {
    icon_pixels = window_icon(icon_size);
    write_if_changed(icon, icon_pixels);
    icon_symbol = "orbivel_window_icon_" + encoding::sha256_hex(icon_pixels).substr(0, 16);
  }

  std::ostringstream cpp;
  cpp << "// Generated by asset-pack from " << input.generic_string() << "; do not edit.\n"
      << "#include <cstdint>\n\n#include \"context/asset_table.hpp\"\n\n";
  const auto incbin = [&](const std::string& symbol, const fs::path& file) {
    cpp << "asm(\".pushsection .rodata.orbivel_assets,\\\"a\\\"\\n\"\n"
        << "    \".balign 16\\n\"\n"
        << "    \".globl " << symbol << "\\n\"\n"
        << "    \".hidden " << symbol << "\\n\"\n"
        << "    \"" << symbol << ":\\n\"\n"
        << "    \".incbin \\\"" << file.string() << "\\\"\\n\"\n"
        << "    \".popsection\\n\");\n"
        << "extern \"C\" const std::uint8_t " << symbol << "[];\n\n";
  };
  for (const Packed& p : packed) incbin(p.symbol, p.blob);
  if (options.with_icon) incbin(icon_symbol, icon);

  cpp << "namespace orbivel_desktop::context {\nnamespace {\n\n"
      << "const AssetEntry kAssets[] = {\n";
  for (const Packed& p : packed) {
    cpp << "    {" << cpp_string(p.key) << ", {" << p.symbol << ", " << p.stored << "}, " << p.size
        << "},\n";
  }
  cpp << "};\n\nconst HashSource kGlobalScriptHashes[] = {\n"
      << "    {HashKind::script, " << cpp_string(bundle_hash) << "},\n};\n\n";
  std::string html_entries;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const Packed& p = packed[i];
    if (!p.key.ends_with(".html")) continue;
    const std::string name = "kInlineScripts" + std::to_string(i);
    if (p.inline_hashes.empty()) {
      html_entries += "    {" + cpp_string(p.key) + ", {}},\n";
      continue;
    }
    cpp << "const HashSource " << name << "[] = {\n";
    for (const std::string& hash : p.inline_hashes) {
      cpp << "    {HashKind::script, " << cpp_string(hash) << "},\n";
    }
    cpp << "};\n";
    html_entries += "    {" + cpp_string(p.key) + ", " + name + "},\n";
  }
  if (html_entries.empty()) throw Failure{"the build has no HTML file"};
  cpp << "const HtmlScriptHashes kHtmlScriptHashes[] = {\n"
      << html_entries << "};\n\n"
      << "}  // namespace\n\n"
      << "const AssetTable& " << options.table_function << "() {\n"
      << "  static const AssetTable table(kAssets, kGlobalScriptHashes, kHtmlScriptHashes);\n"
      << "  return table;\n}\n\n";
  if (options.with_icon) {
    cpp << "WindowIcon embedded_window_icon() {\n"
        << "  return {" << icon_size << ", " << icon_size << ", {" << icon_symbol << ", "
        << icon_pixels.size() << "}};\n}\n\n";
  }
  cpp << "}  // namespace orbivel_desktop::context\n";
  const fs::path generated = fs::absolute(output / "embedded_assets.cpp");
  write_if_changed(generated, cpp.str());

  if (const fs::path& depfile = options.depfile; !depfile.empty()) {
    std::string deps = depfile_path(generated) + ":";
    for (const fs::path& f : folders) deps += " " + depfile_path(fs::absolute(f));
    for (const fs::path& f : files) deps += " " + depfile_path(fs::absolute(f));
    write_if_changed(depfile, deps + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--with-icon") {
      options.with_icon = true;
    } else if (arg == "--depfile" && i + 1 < argc) {
      options.depfile = argv[++i];
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 4) {
    std::fprintf(stderr,
                 "usage: asset-pack <input dir> <output dir> <script bundle key> <table function>"
                 " [--depfile <file>] [--with-icon]\n");
    return 2;
  }
  options.input = positional[0];
  options.output = positional[1];
  options.bundle_key = positional[2];
  options.table_function = positional[3];
  try {
    return run(options);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "asset-pack: %s\n", failure.message.c_str());
  } catch (const fs::filesystem_error& error) {
    std::fprintf(stderr, "asset-pack: %s\n", error.what());
  }
  return 1;
}
