/*
 * Draws numbered outlines and labels over a screenshot and encodes the result as PNG. RenderSOM
 * decodes the image into a Canvas, calls drawSOMBox for the chosen elements in list order, and
 * writes the raster out; later marks overwrite earlier ones. Pixels are replaced and not blended,
 * so the marks keep their own alpha in the output. Drawing goes through Canvas::Set, which drops
 * points outside the raster.
 */
#include "browser/som.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_write.h>

namespace tovarin::browser {

namespace {

// 7 x 13 glyph cells, ascent 11; rows of 7 pixels, bit 6 leftmost.
constexpr int kGlyphWidth = 7;
constexpr int kGlyphHeight = 13;
constexpr int kGlyphAscent = 11;
// Indexed by byte value minus 32, so the 95 entries cover bytes 32 to 126.
constexpr uint8_t kFont[95][kGlyphHeight] = {
#include "browser/som_font.inc"
};

// stb may deliver the PNG in several pieces, so they are appended. The context pointer must be a
// std::string.
void WritePNG(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Rounds down where a cast would round towards zero: -0.5 becomes -1. NaN and values beyond the
// int range, infinities included, are dealt with first because converting them to int is
// undefined.
int Floor(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  return static_cast<int>(std::clamp(f, -1e9, 1e9));
}

}  // namespace

// Does no range check; the caller must stay inside the canvas.
RGBA Canvas::At(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

void Canvas::Set(int x, int y, RGBA c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  pixels[i] = c.r;
  pixels[i + 1] = c.g;
  pixels[i + 2] = c.b;
  pixels[i + 3] = c.a;
}

// The tag decides before the role: a button with role "link" gets the button colour, a div with
// that role the link colour.
RGBA somColorForElement(const InteractiveElement& e) {
  if (e.Tag == "a") return {0, 123, 255, 255};
  if (e.Tag == "input") return {255, 165, 0, 255};
  if (e.Tag == "button") return {40, 167, 69, 255};
  if (e.Tag == "select") return {255, 193, 7, 255};
  if (e.Tag == "textarea") return {153, 102, 255, 255};
  if (e.Role == "link") return {0, 123, 255, 255};
  return {220, 53, 69, 255};
}

void drawRect(Canvas& c, int x0, int y0, int x1, int y1, RGBA color, int width) {
  if (x0 >= x1 || y0 >= y1) return;
  // Clipping moves an edge that lies outside onto the canvas border, so a partly visible box still
  // gets a closed outline: x0 = -5 draws its left edge at column 0. A box wholly outside ends up
  // with crossed limits, and the loops draw nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, c.width);
  y1 = std::min(y1, c.height);
  // The second limit keeps a box thinner than the edge width from being drawn past its far side.
  for (int y = y0; y < y0 + width && y < y1; ++y) {
    for (int x = x0; x < x1; ++x) c.Set(x, y, color);
  }
  for (int y = y1 - 1; y >= y1 - width && y >= y0; --y) {
    for (int x = x0; x < x1; ++x) c.Set(x, y, color);
  }
  for (int x = x0; x < x0 + width && x < x1; ++x) {
    for (int y = y0; y < y1; ++y) c.Set(x, y, color);
  }
  for (int x = x1 - 1; x >= x1 - width && x >= x0; --x) {
    for (int y = y0; y < y1; ++y) c.Set(x, y, color);
  }
}

void drawLabel(Canvas& c, int x0, int y0, std::string_view label) {
  // A fixed-width font: every byte advances one cell.
  const int text_width = static_cast<int>(label.size()) * kGlyphWidth;
  const int box_w = text_width + 2 * kSomLabelPadding;
  const int box_h = kSomLabelHeight;
  int x = x0;
  // Shifted left to fit: on a canvas 100 wide, a 34-pixel label asked for at 90 starts at 66. One
  // wider than the canvas starts at 0 and loses its right end.
  if (x + box_w > c.width) x = c.width - box_w;
  if (x < 0) x = 0;
  // With a height of 14, y0 = 30 puts the label at 16, while y0 = 5 leaves no room above and keeps
  // it at 5.
  const int y = y0 - box_h >= 0 ? y0 - box_h : y0;
  const RGBA background{0, 0, 0, kSomLabelBackgroundAlpha};
  for (int yy = y; yy < y + box_h; ++yy) {
    for (int xx = x; xx < x + box_w; ++xx) c.Set(xx, yy, background);
  }
  const RGBA white{255, 255, 255, 255};
  // The pen starts on the baseline at y + 11; a cell reaches the ascent above it.
  const int top = y + kGlyphAscent - kGlyphAscent;
  int pen = x + kSomLabelPadding;
  // Unsigned, so that bytes from 128 up fail the range test as large values. Bytes without a glyph
  // leave a blank cell.
  for (unsigned char ch : label) {
    if (ch >= 32 && ch < 127) {
      const uint8_t* rows = kFont[ch - 32];
      for (int r = 0; r < kGlyphHeight; ++r) {
        for (int col = 0; col < kGlyphWidth; ++col) {
          if ((rows[r] >> (kGlyphWidth - 1 - col)) & 1) c.Set(pen + col, top + r, white);
        }
      }
    }
    pen += kGlyphWidth;
  }
}

void drawSOMBox(Canvas& c, const InteractiveElement& e) {
  RGBA color = somColorForElement(e);
  color.a = kSomBorderColorAlpha;
  const int x0 = Floor(e.Bounds.X);
  const int y0 = Floor(e.Bounds.Y);
  // The sum is rounded, not the width: x 40.7 with width 60 spans 40 to 100.
  const int x1 = Floor(e.Bounds.X + e.Bounds.Width);
  const int y1 = Floor(e.Bounds.Y + e.Bounds.Height);
  drawRect(c, x0, y0, x1, y1, color, kSomBorderWidth);
  drawLabel(c, x0, y0, fmt::format("#{} {}", e.Ref, e.Tag));
}

Result<std::string> RenderSOM(std::string_view image, const std::vector<InteractiveElement>& elements) {
  // Returned without decoding, so an empty list does not reveal a broken image.
  if (elements.empty()) return std::string(image);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(image.data()),
                                            static_cast<int>(image.size()), &w, &h, &n, 4);
  if (px == nullptr) {
    const char* why = stbi_failure_reason();
    return Fail(Wrap(Error::New(why ? why : "unknown image format"), "decode png failed"));
  }
  Canvas canvas;
  canvas.width = w;
  canvas.height = h;
  canvas.pixels.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  // Crossing the threshold reduces the count sharply: 200 elements give 200 marks, 201 give 50.
  const size_t count = elements.size() <= kSomMaxElementsThreshold ? elements.size() : kSomMaxElementsDrawn;
  for (size_t i = 0; i < count; ++i) drawSOMBox(canvas, elements[i]);
  std::string out;
  if (stbi_write_png_to_func(&WritePNG, &out, w, h, 4, canvas.pixels.data(), w * 4) == 0) {
    return Fail(Wrap(Error::New("stb could not write the image"), "encode png failed"));
  }
  return out;
}

}  // namespace tovarin::browser
