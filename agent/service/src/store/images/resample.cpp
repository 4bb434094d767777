#include "store/images/resample.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orbivel_agent::store::images {
namespace {

// Premultiplied RGBA as doubles, alpha in [0, 1] and colour in [0, 255] * alpha.
struct Sample {
  double r = 0, g = 0, b = 0, a = 0;

  void add(const Sample& s, double weight) {
    r += s.r * weight;
    g += s.g * weight;
    b += s.b * weight;
    a += s.a * weight;
  }
};

Sample premultiplied(const std::uint8_t* p) {
  const double alpha = p[3] / 255.0;
  return {p[0] * alpha, p[1] * alpha, p[2] * alpha, alpha};
}

std::uint8_t to_byte(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// One interpolation tap of a growing axis: the two neighbours and the second one's weight.
struct Tap {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  double weight = 0;
};

// Output pixel centres mapped back onto the source, clamped at the edges.
std::vector<Tap> bilinear_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Tap> taps(out);
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double position = std::clamp((o + 0.5) * scale - 0.5, 0.0, in - 1.0);
    const auto first = static_cast<std::uint32_t>(position);
    taps[o] = {first, std::min(first + 1, in - 1), position - first};
  }
  return taps;
}

// Calls visit(o, weight) for every output index whose window [o*scale, (o+1)*scale) covers
// part of input index i, with the covered share of the window. For a shrinking axis only.
template <typename Visit>
void area_weights(std::uint32_t i, std::uint32_t out, double scale, Visit visit) {
  auto o = static_cast<std::uint32_t>(i / scale);
  for (; o < out; ++o) {
    const double start = std::max(o * scale, double(i));
    const double end = std::min((o + 1) * scale, i + 1.0);
    if (end <= start) break;
    visit(o, (end - start) / scale);
  }
}

// One source row scaled horizontally into `row` (out_width samples).
void scale_row(const std::uint8_t* pixels, std::uint32_t in_width, std::vector<Sample>& row,
               const std::vector<Tap>& taps) {
  const auto out_width = static_cast<std::uint32_t>(row.size());
  std::fill(row.begin(), row.end(), Sample{});
  if (out_width < in_width) {
    const double scale = static_cast<double>(in_width) / out_width;
    for (std::uint32_t x = 0; x < in_width; ++x) {
      const Sample s = premultiplied(pixels + std::size_t{x} * 4);
      area_weights(x, out_width, scale, [&](std::uint32_t o, double w) { row[o].add(s, w); });
    }
    return;
  }
  for (std::uint32_t o = 0; o < out_width; ++o) {
    const Tap& tap = taps[o];
    row[o].add(premultiplied(pixels + std::size_t{tap.first} * 4), 1 - tap.weight);
    row[o].add(premultiplied(pixels + std::size_t{tap.second} * 4), tap.weight);
  }
}

}  // namespace

Dimensions preview_size(Dimensions source, std::uint32_t box) {
  const double factor =
      std::min(static_cast<double>(box) / source.width, static_cast<double>(box) / source.height);
  auto side = [factor](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * factor)));
  };
  return {side(source.width), side(source.height)};
}

RgbaImage resample(const RgbaImage& source, Dimensions target) {
  const std::vector<Tap> column_taps =
      target.width >= source.width ? bilinear_taps(source.width, target.width) : std::vector<Tap>{};
  const bool rows_shrink = target.height < source.height;
  const std::vector<Tap> row_taps =
      rows_shrink ? std::vector<Tap>{} : bilinear_taps(source.height, target.height);
  const double row_scale = static_cast<double>(source.height) / target.height;

  // Each source row is scaled horizontally once and then added into every output row that
  // takes part of it, so memory stays at one accumulator per output pixel whatever the
  // source's size.
  std::vector<Sample> output(target.pixels());
  std::vector<Sample> row(target.width);
  const std::size_t stride = std::size_t{source.width} * 4;
  for (std::uint32_t y = 0; y < source.height; ++y) {
    scale_row(source.pixels.data() + y * stride, source.width, row, column_taps);
    auto add_row = [&](std::uint32_t o, double weight) {
      Sample* out = output.data() + std::size_t{o} * target.width;
      for (std::uint32_t x = 0; x < target.width; ++x) out[x].add(row[x], weight);
    };
    if (rows_shrink) {
      area_weights(y, target.height, row_scale, add_row);
      continue;
    }
    for (std::uint32_t o = 0; o < target.height; ++o) {
      const Tap& tap = row_taps[o];
      if (tap.first == y)
        add_row(o, tap.second == y ? 1.0 : 1 - tap.weight);
      else if (tap.second == y)
        add_row(o, tap.weight);
    }
  }

  RgbaImage result{target.width, target.height, std::vector<std::uint8_t>(target.pixels() * 4)};
  for (std::size_t i = 0; i < output.size(); ++i) {
    const Sample& s = output[i];
    std::uint8_t* p = result.pixels.data() + i * 4;
    if (s.a <= 0) continue;  // transparent black
    p[0] = to_byte(s.r / s.a);
    p[1] = to_byte(s.g / s.a);
    p[2] = to_byte(s.b / s.a);
    p[3] = to_byte(s.a * 255);
  }
  return result;
}

}  // namespace orbivel_agent::store::images
