#include "split/find_photos.h"
#include "common/numeric.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "image/resize.h"

namespace lumaret {
namespace {

constexpr float kMaxReducedSide = 1000.0f;
constexpr int kForegroundThreshold = 40;
constexpr float kMinAreaFraction = 0.04f;
constexpr float kMinFill = 0.6f;
constexpr float kQuarterPi = 0.7853982f;
constexpr float kHalfPi = 1.5707964f;
constexpr int64_t kBandHeight = 200;

uint32_t reduced_side(uint32_t side, float f) {
  const float v = static_cast<float>(side) / f;
  // v is finite, non-negative and at most 1000 here.
  return std::max(static_cast<uint32_t>(v), 1u);
}

// Median per channel over the border samples: both edges of every column,
// then both edges of every row, corners and single rows counted twice.
// A histogram gives the value at sorted index n/2 without sorting.
std::array<uint8_t, 3> border_background(const RgbBuffer& img) {
  std::array<std::array<uint32_t, 256>, 3> hist{};
  const uint32_t w = img.width, h = img.height;
  auto add = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = img.at(x, y);
    for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
  };
  for (uint32_t x = 0; x < w; ++x) {
    add(x, 0);
    add(x, h - 1);
  }
  for (uint32_t y = 0; y < h; ++y) {
    add(0, y);
    add(w - 1, y);
  }
  const uint64_t n = 2 * uint64_t(w) + 2 * uint64_t(h);
  const uint64_t target = n / 2;
  std::array<uint8_t, 3> bg{};
  for (int c = 0; c < 3; ++c) {
    uint64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += hist[c][v];
      if (seen > target) {
        bg[c] = static_cast<uint8_t>(v);
        break;
      }
    }
  }
  return bg;
}

std::vector<uint8_t> foreground_mask(const RgbBuffer& img, const std::array<uint8_t, 3>& bg) {
  const size_t count = img.pixel_count();
  std::vector<uint8_t> mask(count);
  const uint8_t* p = img.pixels.data();
  const int br = bg[0], bgc = bg[1], bb = bg[2];
  for (size_t i = 0; i < count; ++i) {
    const int dr = std::abs(int(p[3 * i]) - br);
    const int dg = std::abs(int(p[3 * i + 1]) - bgc);
    const int db = std::abs(int(p[3 * i + 2]) - bb);
    mask[i] = std::max({dr, dg, db}) > kForegroundThreshold ? 1 : 0;
  }
  return mask;
}

// Oriented rectangle of one component in reduced pixels, or nothing when the
// component is too thin or too sparse to be a photo.
bool measure_component(const std::vector<float>& xs, const std::vector<float>& ys, PhotoRect& out) {
  const size_t m = xs.size();
  const float n = static_cast<float>(m);

  float sx = 0.0f, sy = 0.0f;
  for (size_t i = 0; i < m; ++i) {
    sx += xs[i];
    sy += ys[i];
  }
  const float mx = sx / n, my = sy / n;

  float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
  for (size_t i = 0; i < m; ++i) {
    const float dx = xs[i] - mx, dy = ys[i] - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  const float cxx = sxx / n, cxy = sxy / n, cyy = syy / n;

  float angle = atan2f(cxy + cxy, cxx - cyy) * 0.5f;
  // Keep the first axis the more horizontal one.
  if (angle > kQuarterPi) {
    angle = angle - kHalfPi;
  } else if (angle < -kQuarterPi) {
    angle = angle + kHalfPi;
  }
  const float s = sinf(angle), c = cosf(angle);

  float umin = std::numeric_limits<float>::infinity(), umax = -umin;
  float vmin = umin, vmax = -umin;
  for (size_t i = 0; i < m; ++i) {
    const float dx = xs[i] - mx, dy = ys[i] - my;
    const float u = c * dx + s * dy;
    const float v = c * dy - s * dx;
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  const float ew = umax - umin, eh = vmax - vmin;
  if (!(ew >= 2.0f && eh >= 2.0f && n / (ew * eh) > kMinFill)) return false;

  const float mu = (umin + umax) * 0.5f, mv = (vmin + vmax) * 0.5f;
  out.cx = (mx + mu * c) - mv * s;
  out.cy = (my + mu * s) + mv * c;
  out.w = ew;
  out.h = eh;
  out.angle = angle;
  return true;
}

}  // namespace

std::vector<uint8_t> binary_morph3x3(const std::vector<uint8_t>& mask, size_t width, size_t height, bool dilate) {
  // A mask of another size than width x height has no pixels we could trust.
  if (width == 0 || height == 0 || mask.size() / width != height || mask.size() % width != 0) return {};
  // The clipped 3x3 block is the product of a clipped row span and a clipped
  // column span, so a row pass then a column pass gives the same result.
  std::vector<uint8_t> rows(width * height);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* in = mask.data() + y * width;
    uint8_t* out = rows.data() + y * width;
    if (width == 1) {
      out[0] = in[0];
      continue;
    }
    if (dilate) {
      out[0] = in[0] | in[1];
      for (size_t x = 1; x + 1 < width; ++x) out[x] = in[x - 1] | in[x] | in[x + 1];
      out[width - 1] = in[width - 2] | in[width - 1];
    } else {
      out[0] = in[0] & in[1];
      for (size_t x = 1; x + 1 < width; ++x) out[x] = in[x - 1] & in[x] & in[x + 1];
      out[width - 1] = in[width - 2] & in[width - 1];
    }
  }

  std::vector<uint8_t> result(width * height);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* up = rows.data() + (y > 0 ? y - 1 : y) * width;
    const uint8_t* mid = rows.data() + y * width;
    const uint8_t* down = rows.data() + (y + 1 < height ? y + 1 : y) * width;
    uint8_t* out = result.data() + y * width;
    if (dilate) {
      for (size_t x = 0; x < width; ++x) out[x] = up[x] | mid[x] | down[x];
    } else {
      for (size_t x = 0; x < width; ++x) out[x] = up[x] & mid[x] & down[x];
    }
  }
  return result;
}

std::vector<PhotoRect> find_photos(const RgbBuffer& scan) {
  // A scan without pixels reduces to a black image whose border is its whole
  // content, so nothing can stand out from it.
  if (scan.empty()) return {};

  const float f = std::max(static_cast<float>(std::max(scan.width, scan.height)) / kMaxReducedSide, 1.0f);
  const uint32_t sw = reduced_side(scan.width, f);
  const uint32_t sh = reduced_side(scan.height, f);

  // At the scan's own size the resize is an exact copy, so work on the scan.
  RgbBuffer resized;
  const RgbBuffer* reduced = &scan;
  if (sw != scan.width || sh != scan.height) {
    resized = resize_image(scan, sw, sh, ResizeFilter::Triangle);
    reduced = &resized;
  }

  const auto bg = border_background(*reduced);
  std::vector<uint8_t> closed;
  {
    const auto fg = foreground_mask(*reduced, bg);
    closed = binary_morph3x3(binary_morph3x3(fg, sw, sh, true), sw, sh, false);
  }
  resized = RgbBuffer();

  const float side = static_cast<float>(std::max(sw, sh)) * kMinAreaFraction;
  const uint64_t min_area = static_cast<uint64_t>(side * side);

  std::vector<PhotoRect> rects;
  const size_t count = size_t(sw) * sh;
  std::vector<uint8_t> visited(count, 0);
  std::vector<uint64_t> stack;
  std::vector<float> xs, ys;
  for (size_t seed = 0; seed < count; ++seed) {
    if (!closed[seed] || visited[seed]) continue;

    // Explicit LIFO flood fill: one component may cover the whole image.
    stack.clear();
    xs.clear();
    ys.clear();
    stack.push_back(seed);
    visited[seed] = 1;
    auto visit = [&](uint64_t q) {
      if (closed[q] && !visited[q]) {
        visited[q] = 1;
        stack.push_back(q);
      }
    };
    while (!stack.empty()) {
      const uint64_t p = stack.back();
      stack.pop_back();
      const uint32_t x = static_cast<uint32_t>(p % sw);
      const uint32_t y = static_cast<uint32_t>(p / sw);
      xs.push_back(static_cast<float>(x));
      ys.push_back(static_cast<float>(y));
      if (x > 0) visit(p - 1);
      if (x + 1 < sw) visit(p + 1);
      if (y > 0) visit(p - sw);
      if (y + 1 < sh) visit(p + sw);
    }

    if (xs.size() < min_area) continue;
    PhotoRect r;
    if (!measure_component(xs, ys, r)) continue;
    r.cx *= f;
    r.cy *= f;
    r.w *= f;
    r.h *= f;
    rects.push_back(r);
  }

  if (rects.size() >= 2) {
    auto key = [](const PhotoRect& r) {
      return std::pair<int64_t, int64_t>{saturate_i64(r.cy) / kBandHeight, saturate_i64(r.cx)};
    };
    std::stable_sort(rects.begin(), rects.end(),
                     [&](const PhotoRect& a, const PhotoRect& b) { return key(a) < key(b); });
  }
  return rects;
}

}  // namespace lumaret
