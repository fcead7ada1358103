// Themes applied to the web interface: colours, mode, font, corner radius
// and style keywords. The values end up in the page's CSS, so only a fixed
// set of keys and safe value forms pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::theme {

struct Descriptor {
  static constexpr std::string_view kRecordName = "Descriptor";
  std::string name;
  std::string mode;  // "", "light", "dark", "auto"
  std::string primary;
  std::string accent;
  std::string background;
  std::string surface;
  std::string text;
  std::string font;
  std::string radius;
  std::vector<std::string> style_keywords;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Mode", "mode", r.mode);
    v("Primary", "primary", r.primary);
    v("Accent", "accent", r.accent);
    v("Background", "background", r.background);
    v("Surface", "surface", r.surface);
    v("Text", "text", r.text);
    v("Font", "font", r.font);
    v("Radius", "radius", r.radius);
    v("StyleKeywords", "style_keywords", r.style_keywords);
  }
};

// Checks a theme object (key → JSON value) and returns its descriptor with
// every value exactly as given. Unknown keys and values of the wrong type
// are ignored. Fails with the first broken rule's message (Chinese texts of
// the theme endpoint).
Result<Descriptor> Validate(const Json& input);

}  // namespace tovarin::theme
