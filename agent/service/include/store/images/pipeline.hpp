// The image pipeline of attachment publication: what the content is, how large its header
// says it is, and its preview. Each step opens the file itself, so a step never trusts what an
// earlier one read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/images/decode_gate.hpp"
#include "store/images/image.hpp"

namespace orbivel_agent::store::images {

// Whether the format is one the pipeline decodes (PNG, JPEG, GIF, WebP).
bool decodable(Format format);

// The format named by the file's leading bytes, or none.
ImageResult<std::optional<Format>> sniff_file(const std::filesystem::path& path);

// The size the header of a decodable format declares; no pixel is decoded.
ImageResult<Dimensions> read_dimensions(const std::filesystem::path& path, Format format);

// The first image of the file, decoded under `limits`. The file must still be of `format`.
ImageResult<RgbaImage> decode_first_image(const std::filesystem::path& path, Format format,
                                          const DecodeLimits& limits);

// The PNG bytes of the preview: the first image, decoded no larger than `header` (a JPEG
// possibly scaled down while it decodes, never below the preview) and within the decoder's
// allocation limit, scaled to preview_size(header). The decode holds a permit of
// `gate` until the preview is encoded, since the decoded pixels live until then.
ImageResult<std::string> make_preview(const std::filesystem::path& path, Format format,
                                      Dimensions header, DecodeGate& gate = process_decode_gate());

}  // namespace orbivel_agent::store::images
