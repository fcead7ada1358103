/*
 * Tests the marks drawn over screenshots, from single primitives up to whole rendered images. The
 * primitives are drawn on blank canvases, where an untouched pixel equals a default RGBA, and are
 * checked at corner pixels and by counting colours. The rendering tests make a grey JPEG, decode
 * the PNG that comes back and tell marks from picture by alpha: 180 for edges, 220 for label
 * backgrounds, 255 for the picture and the label text.
 */
#include "browser/som.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "common/text.hpp"

namespace tovarin::browser {
namespace {

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // RGBA
  RGBA At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * w + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
};

// Bytes that can't be decoded leave px empty; At must not be called on such an image.
Image Decode(const std::string& bytes) {
  Image img;
  int n = 0;
  unsigned char* p = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size()), &img.w, &img.h, &n, 4);
  if (p) {
    img.px.assign(p, p + static_cast<size_t>(img.w) * img.h * 4);
    stbi_image_free(p);
  }
  return img;
}

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A flat grey JPEG (at quality 100 the colour survives within a step or two).
std::string GreyJPEG(int w, int h) {
  // One value for the three channels gives the grey.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 128);
  std::string out;
  stbi_write_jpg_to_func(&Append, &out, w, h, 3, rgb.data(), 100);
  return out;
}

InteractiveElement El(int64_t ref, std::string tag, Rect b, std::string role = "") {
  InteractiveElement e;
  e.Ref = ref;
  e.Tag = std::move(tag);
  e.Role = std::move(role);
  e.Bounds = b;
  return e;
}

// Zero in each byte, alpha included, is what lets the tests recognise pixels that were not drawn.
Canvas Blank(int w, int h) { return Canvas{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)}; }

int CountColour(const Canvas& c, RGBA colour) {
  int n = 0;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) n += c.At(x, y) == colour;
  }
  return n;
}

TEST(SetOfMarks, NoElementsReturnsTheInputAndBadBytesFail) {
  const std::string jpeg = GreyJPEG(8, 8);
  // The result is the JPEG itself, byte for byte: without elements nothing is converted to PNG.
  EXPECT_EQ(RenderSOM(jpeg, {}).value_or(""), jpeg);
  auto bad = RenderSOM("not an image", {El(1, "a", {0, 0, 4, 4})});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "decode png failed: ")) << bad.error().message();
}

TEST(SetOfMarks, ColoursByKind) {
  // Two cases carry the role "link": the div takes its colour from the role, while the button
  // keeps the colour of its tag.
  const std::pair<InteractiveElement, RGBA> cases[] = {
      {El(1, "a", {}), {0, 123, 255, 255}},
      {El(1, "div", {}, "link"), {0, 123, 255, 255}},
      {El(1, "input", {}), {255, 165, 0, 255}},
      {El(1, "button", {}, "link"), {40, 167, 69, 255}},
      {El(1, "select", {}), {255, 193, 7, 255}},
      {El(1, "textarea", {}), {153, 102, 255, 255}},
      {El(1, "li", {}), {220, 53, 69, 255}},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(somColorForElement(e), want) << e.Tag << "/" << e.Role;
}

TEST(SetOfMarks, RectEdgesAreSetAndClipped) {
  Canvas c = Blank(20, 10);
  const RGBA red{255, 0, 0, 180};
  drawRect(c, 2, 2, 12, 8, red, 2);
  EXPECT_EQ(c.At(2, 2), red);
  EXPECT_EQ(c.At(11, 7), red);
  EXPECT_EQ(c.At(3, 3), red);
  EXPECT_EQ(c.At(4, 4), (RGBA{}));  // inside stays
  // The box is 10 by 6. Edges of 2 pixels on both sides leave 6 by 2 inside, so 60 - 12 = 48
  // pixels are coloured.
  EXPECT_EQ(CountColour(c, red), 10 * 6 - 6 * 2);

  Canvas one = Blank(20, 10);
  drawRect(one, 2, 5, 12, 6, red, 2);  // one pixel high: a single row
  // The top and bottom bands fall on the same row and the sides lie within it, so 10 pixels are
  // coloured and none is drawn outside the box.
  EXPECT_EQ(CountColour(one, red), 10);
  Canvas none = Blank(20, 10);
  // First a box of zero width, then one entirely off the canvas; neither may leave a mark.
  drawRect(none, 5, 5, 5, 9, red, 2);
  drawRect(none, -50, -50, -40, -40, red, 2);
  EXPECT_EQ(CountColour(none, red), 0);
  drawRect(none, -5, -5, 100, 100, red, 2);  // clipped to the canvas
  // Opposite corners are coloured because the clipped outline runs along the canvas border.
  EXPECT_EQ(none.At(0, 0), red);
  EXPECT_EQ(none.At(19, 9), red);
}

TEST(SetOfMarks, LabelPlacement) {
  const RGBA bg{0, 0, 0, 220};
  // Room above: the label sits on top of the box.
  Canvas c = Blank(100, 60);
  drawLabel(c, 10, 30, "#1 a");  // 4 glyphs: 28 + 6 = 34 wide, 14 high
  // The label covers columns 10 to 43 and rows 16 to 29. The checks hit its first and last pixel,
  // then the first column to its right and the first row below.
  EXPECT_EQ(c.At(10, 16).a, 220);
  EXPECT_EQ(c.At(43, 29).a, 220);
  EXPECT_EQ(c.At(44, 20), (RGBA{}));
  EXPECT_EQ(c.At(10, 30), (RGBA{}));
  // At the top edge: inside the box's top.
  Canvas top = Blank(100, 60);
  drawLabel(top, 10, 5, "#1 a");
  // Going up 14 rows from 5 would leave the canvas, so the label fills rows 5 to 18 instead.
  EXPECT_EQ(top.At(10, 5).a, 220);
  EXPECT_EQ(top.At(10, 18).a, 220);
  EXPECT_EQ(top.At(10, 4), (RGBA{}));
  // At the right edge: moved left to end at the canvas's edge.
  Canvas right = Blank(100, 60);
  drawLabel(right, 90, 30, "#1 a");
  // 100 - 34 = 66 is the first column of the shifted label, and 65 must stay untouched.
  EXPECT_EQ(right.At(99, 20).a, 220);
  EXPECT_EQ(right.At(66, 20).a, 220);
  EXPECT_EQ(right.At(65, 20), (RGBA{}));
  // The text is opaque white on the background.
  EXPECT_GT(CountColour(c, {255, 255, 255, 255}), 10);
  // Background and text together fill the whole label, 34 * 14 = 476 pixels, so no pixel has a
  // third, blended colour.
  EXPECT_EQ(CountColour(c, bg) + CountColour(c, {255, 255, 255, 255}), 34 * 14);
}

TEST(SetOfMarks, AJpegBecomesAPngWithTranslucentMarksOnly) {
  const std::string jpeg = GreyJPEG(200, 120);
  const Image before = Decode(jpeg);
  // Fractional bounds show the rounding: 40.7 and 50.2 become 40 and 50, and the far sides 100.7
  // and 80.2 become 100 and 80.
  auto png = RenderSOM(jpeg, {El(3, "button", {40.7, 50.2, 60, 30})});
  ASSERT_TRUE(png) << png.error().message();
  ASSERT_TRUE(HasPrefix(*png, "\x89PNG"));
  const Image after = Decode(*png);
  ASSERT_EQ(after.w, 200);
  ASSERT_EQ(after.h, 120);
  // The edge total must be 1800 - 1456 = 344. The label sits above the box, in rows 36 to 49, so
  // it hides none of the edge pixels.
  int edges = 0, labels = 0;
  for (int y = 0; y < after.h; ++y) {
    for (int x = 0; x < after.w; ++x) {
      const RGBA p = after.At(x, y);
      if (p.a == 180) {
        EXPECT_EQ(p, (RGBA{40, 167, 69, 180}));
        ++edges;
      } else if (p.a == 220) {
        EXPECT_EQ(p, (RGBA{0, 0, 0, 220}));
        ++labels;
      } else if (p == RGBA{255, 255, 255, 255} && y >= 36 && y < 50) {
        // label text
      } else {
        // Outside the marks the output must match the decoded JPEG exactly, which is why the
        // comparison uses that image and not the nominal grey.
        EXPECT_EQ(p, before.At(x, y)) << x << "," << y;
        EXPECT_EQ(p.a, 255);
      }
    }
  }
  // The box runs from (40,50) to (100,80), exclusive: 60 x 30 with 2-pixel edges.
  EXPECT_EQ(edges, 60 * 30 - 56 * 26);
  EXPECT_GT(labels, 0);
}

TEST(SetOfMarks, AtMost200AreDrawnAllElseTheFirst50) {
  const std::string jpeg = GreyJPEG(1000, 420);
  auto count_boxes = [&](size_t n) {
    std::vector<InteractiveElement> els;
    // 6-pixel boxes in a grid wide enough that no label covers another
    // box's bottom-right pixel, which is then an edge pixel exactly when
    // the box was drawn.
    for (size_t i = 0; i < n; ++i) {
      // Sixteen boxes to a row, 60 pixels apart, with rows 30 apart. The first row starts at y =
      // 14, just enough for a label above it. The longest label, such as "#200 li", is 7 * 7 + 6 =
      // 55 wide and so ends before the next column.
      els.push_back(El(static_cast<int64_t>(i + 1), "li",
                       {static_cast<double>(60 * (i % 16)), static_cast<double>(14 + 30 * (i / 16)), 6, 6}));
    }
    const Image img = Decode(*RenderSOM(jpeg, els));
    int drawn = 0;
    for (const auto& e : els) {
      // An offset of 5 is the last pixel of a 6-pixel box; its alpha is 180 only if the box was
      // drawn.
      const RGBA p = img.At(static_cast<int>(e.Bounds.X + 5), static_cast<int>(e.Bounds.Y + 5));
      drawn += p.a == 180;
    }
    return drawn;
  };
  EXPECT_EQ(count_boxes(200), 200);
  // One element over the threshold already drops the count to the first 50.
  EXPECT_EQ(count_boxes(201), 50);
}

}  // namespace
}  // namespace tovarin::browser
