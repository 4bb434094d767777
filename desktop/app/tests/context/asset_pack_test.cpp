// asset-pack as the build runs it, on folders made by the test.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "child_process.hpp"
#include "support/encoding/base64.hpp"
#include "support/encoding/sha256.hpp"
#include "test_support.hpp"

namespace orbivel_desktop::context {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds the source expression a content security policy uses for a script: the base64 of the raw
// digest, not of its hex form, inside single quotes.
std::string hash_source(std::string_view content) {
  const auto digest = support::encoding::sha256(content);
  return "'sha256-" + support::encoding::base64_encode(support::encoding::ByteView(digest)) + "'";
}

std::string decompress(const std::string& stream, std::size_t size) {
  std::string out(size, '\0');
  // Goes in as the room available and comes back as the number of bytes produced. A stream that is
  // longer or shorter than expected therefore gives "<corrupt>", which matches none of the
  // expected contents.
  std::size_t written = size;
  const auto result =
      BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                              &written, reinterpret_cast<std::uint8_t*>(out.data()));
  return result == BROTLI_DECODER_RESULT_SUCCESS && written == size ? out : "<corrupt>";
}

// Runs the real tool as a child process. The last positional arguments are the script bundle's
// path within the build and the name of the function to generate.
testing::Run pack(const fs::path& in, const fs::path& out) {
  return testing::run({ORBIVEL_ASSET_PACK, in.string(), out.string(), "/assets/app.js",
                       "packed_assets", "--depfile", (out / "deps.d").string()});
}

TEST(AssetPack, PacksHashesAndListsItsInputs) {
  TempDir dir;
  const fs::path in = dir.path() / "dist";
  const fs::path out = dir.path() / "out";
  // The white space around the statement is deliberate: a browser hashes the exact text between
  // the tags, so the tool must not trim it.
  const std::string inline_script = "\n  window.started = 1;\n";
  // The long run of semicolons compresses very well, which makes the size check below meaningful.
  const std::string bundle = "export const answer = 42;\n" + std::string(50000, ';');
  // The upper-case tag checks that script elements are found whatever their case.
  write_file(in / "index.html",
             "<html><head><SCRIPT type=\"module\" src=\"/assets/app.js\"></SCRIPT>"
             "<script>" +
                 inline_script + "</script></head></html>");
  write_file(in / "guide" / "index.html", "<p>no scripts</p>");
  write_file(in / "assets" / "app.js", bundle);

  const testing::Run first = pack(in, out);
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string cpp = read_file(out / "embedded_assets.cpp");
  EXPECT_NE(cpp.find("{HashKind::script, \"" + hash_source(bundle) + "\"}"), std::string::npos);
  // Only the inline script gets a hash of its own; the module script is named by the bundle's.
  EXPECT_NE(cpp.find("kInlineScripts"), std::string::npos);
  EXPECT_NE(cpp.find(hash_source(inline_script)), std::string::npos);
  // A page without scripts is still listed, with an empty set of hashes.
  EXPECT_NE(cpp.find("{\"/guide/index.html\", {}}"), std::string::npos);
  EXPECT_NE(cpp.find("const AssetTable& packed_assets()"), std::string::npos);
  EXPECT_EQ(cpp.find("embedded_window_icon"), std::string::npos);

  // Keys are sorted, so blob 0 is "/assets/app.js".
  EXPECT_EQ(decompress(read_file(out / "blobs" / "0.br"), bundle.size()), bundle);
  EXPECT_LT(fs::file_size(out / "blobs" / "0.br"), bundle.size() / 10);

  const std::string deps = read_file(out / "deps.d");
  EXPECT_TRUE(deps.starts_with(fs::absolute(out / "embedded_assets.cpp").string() + ":"));
  // Folders are listed beside the files because adding or removing a file changes the folder's
  // timestamp, which none of the files already listed would show.
  for (const fs::path& p : {in, in / "guide", in / "assets" / "app.js", in / "index.html"}) {
    EXPECT_NE(deps.find(" " + fs::absolute(p).string()), std::string::npos) << p;
  }

  // A second run over unchanged input touches nothing, so nothing downstream rebuilds.
  const auto stamp = fs::last_write_time(out / "blobs" / "0.br");
  const auto cpp_stamp = fs::last_write_time(out / "embedded_assets.cpp");
  ASSERT_EQ(pack(in, out).status, 0);
  // Equal timestamps mean that the files were not rewritten, even with identical content.
  EXPECT_EQ(fs::last_write_time(out / "blobs" / "0.br"), stamp);
  EXPECT_EQ(fs::last_write_time(out / "embedded_assets.cpp"), cpp_stamp);

  // A changed file is packed again, under a new symbol.
  write_file(in / "assets" / "app.js", bundle + "//");
  ASSERT_EQ(pack(in, out).status, 0);
  // The two added characters have to be in the expected size as well, since the helper insists on
  // an exact length.
  EXPECT_EQ(decompress(read_file(out / "blobs" / "0.br"), bundle.size() + 2), bundle + "//");
  EXPECT_NE(read_file(out / "embedded_assets.cpp"), cpp);
}

TEST(AssetPack, RefusesABuildWithoutItsBundle) {
  TempDir dir;
  write_file(dir.path() / "dist" / "index.html", "<html></html>");
  const testing::Run run = pack(dir.path() / "dist", dir.path() / "out");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "asset-pack: the script bundle /assets/app.js is not in the build\n");
  // The refusal leaves no generated source behind that a later build step could pick up.
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "embedded_assets.cpp"));

  // A missing input folder has a message of its own but the same exit status. Only part of the
  // text is matched, because the path in it changes with the temporary folder.
  const testing::Run missing = pack(dir.path() / "nothing", dir.path() / "out");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("no front-end build at"), std::string::npos);
}

}  // namespace
}  // namespace orbivel_desktop::context
