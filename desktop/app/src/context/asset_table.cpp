#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace orbivel_desktop::context {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The whole stream into a buffer of exactly `size` bytes. A stream that is cut short, has bytes
// after its end or decodes to another length is corrupt.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored,
                                                    std::size_t size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  // The sizes are known, so the output goes straight into its final buffer; a spare byte shows
  // a stream that would decode to more than recorded.
  std::vector<std::uint8_t> out(size + 1);
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 1) {
    return std::nullopt;
  }
  out.pop_back();
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const auto entry = std::find_if(assets_.begin(), assets_.end(),
                                  [&](const AssetEntry& e) { return e.key == key; });
  if (entry == assets_.end()) return std::nullopt;
  return decompress(entry->stored, entry->size);
}

std::vector<HashSource> AssetTable::script_hashes(std::string_view key) const {
  std::vector<HashSource> out(global_script_hashes_.begin(), global_script_hashes_.end());
  for (const HtmlScriptHashes& file : html_script_hashes_) {
    if (file.key == key) out.insert(out.end(), file.sources.begin(), file.sources.end());
  }
  return out;
}

}  // namespace orbivel_desktop::context
