// Set-of-marks images: a screenshot with every numbered element of a
// snapshot outlined in the colour of its kind and labelled "#<n> <tag>", so
// the numbers an act by element takes can be seen on the page image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser/session.hpp"
#include "common/error.hpp"

namespace tovarin::browser {

inline constexpr size_t kSomMaxElementsThreshold = 200;
inline constexpr size_t kSomMaxElementsDrawn = 50;
inline constexpr int kSomBorderWidth = 2;
inline constexpr uint8_t kSomBorderColorAlpha = 180;
inline constexpr int kSomLabelHeight = 14;
inline constexpr int kSomLabelPadding = 3;
inline constexpr uint8_t kSomLabelBackgroundAlpha = 220;

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};

// An RGBA raster in memory, straight (not premultiplied) alpha.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
  RGBA At(int x, int y) const;
  void Set(int x, int y, RGBA c);
};

// The screenshot (PNG or JPEG) with the marks, as PNG; the input unchanged
// when there are no elements. At most 200 elements are drawn all; above
// that only the first 50.
Result<std::string> RenderSOM(std::string_view image, const std::vector<InteractiveElement>& elements);
void drawSOMBox(Canvas& canvas, const InteractiveElement& e);
RGBA somColorForElement(const InteractiveElement& e);
// A rectangle outline of the given edge width, x1 and y1 exclusive; pixels
// are replaced, not blended.
void drawRect(Canvas& canvas, int x0, int y0, int x1, int y1, RGBA color, int width);
// The label above the box's top-left corner (or inside its top when there
// is no room above), kept inside the canvas horizontally.
void drawLabel(Canvas& canvas, int x0, int y0, std::string_view label);

}  // namespace tovarin::browser
