/*
 * Turns fetched HTML into Markdown-like text and cuts text to a byte limit. htmlToMarkdown parses
 * with Gumbo, walks the tree once for the title and once for the text, and passes the text through
 * cleanWhitespace. The walks use an explicit stack instead of recursion, and the tag writers emit
 * line breaks freely because the clean-up squeezes them afterwards. When no tree comes back,
 * stripTagsSimple supplies the text and the title stays empty.
 */
#include "tools/html_markdown.hpp"

#include <gumbo.h>

#include <vector>

#include "common/text.hpp"

namespace tovarin::tools {

bool isHTMLContentType(std::string_view content_type) {
  const std::string ct = ToLower(TrimSpace(content_type));
  for (std::string_view accepted :
       {"text/html", "application/xhtml+xml", "text/plain", "application/json", "application/xml"}) {
    if (HasPrefix(ct, accepted)) return true;
  }
  return false;
}

namespace {

// Needs an element or template node. Tags Gumbo doesn't know have no normalized name, so theirs is
// taken from the source text; that text lies in the caller's html buffer, which must outlive the
// tree. The piece is a copy, since gumbo_tag_from_original_text narrows it in place.
std::string TagName(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ToLower(std::string_view(piece.data, piece.length));
}

// These node types share the v.text member; comments also use it but are left out here, so they
// never reach the output.
bool IsText(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Gumbo keeps template nodes in v.element too, which lets the callers read both kinds the same
// way.
bool IsElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

const GumboVector* Children(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (IsElement(node)) return &node->v.element.children;
  return nullptr;
}

// Pushes the children so that the first is popped first.
template <typename T, typename Make>
void PushChildren(std::vector<T>& stack, const GumboNode* node, Make make) {
  const GumboVector* kids = Children(node);
  if (kids == nullptr) return;
  // The index runs from length down to 1 because an unsigned counter could never drop below zero
  // to end the loop.
  for (unsigned i = kids->length; i > 0; --i) stack.push_back(make(static_cast<const GumboNode*>(kids->data[i - 1])));
}

std::string getTextContent(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsText(n)) out += n->v.text.text;
    PushChildren(stack, n, [](const GumboNode* c) { return c; });
  }
  return out;
}

// Takes the first title in document order whose trimmed text is not empty. The search isn't
// limited to the head, so a title inside an svg counts as well, and a blank one is passed over.
std::string extractTitle(const GumboNode* root) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsElement(n) && TagName(n) == "title") {
      if (std::string t = TrimSpace(getTextContent(n)); !t.empty()) return t;
    }
    PushChildren(stack, n, [](const GumboNode* c) { return c; });
  }
  return "";
}

// "head" is not in this list, so the text of a page's title also appears at the start of its
// Markdown.
bool isSkippableTag(std::string_view name) {
  for (std::string_view skip : {"nav", "svg", "form", "aside", "input", "style", "button", "figure", "footer", "script",
                                "select", "header", "iframe", "noscript", "figcaption"}) {
    if (name == skip) return true;
  }
  return false;
}

void writeOpenTag(std::string& out, std::string_view name, bool in_pre) {
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    out += "\n\n";
    // The digit gives the number of marks: for "h3", '3' - '0' = 3 yields "### ".
    out.append(static_cast<size_t>(name[1] - '0'), '#');
    out += ' ';
  } else if (name == "p") {
    out += "\n\n";
  } else if (name == "br") {
    out += "\n";
  } else if (name == "li") {
    out += "\n- ";
  } else if (name == "blockquote") {
    out += "\n\n> ";
  } else if (name == "pre") {
    out += "\n\n```\n";
  } else if (name == "code") {
    if (!in_pre) out += "`";
  } else if (name == "a") {
    out += "[";
  } else if (name == "b" || name == "strong") {
    out += "**";
  } else if (name == "i" || name == "em") {
    out += "*";
  }
}

// Must mirror writeOpenTag for the paired marks. Headings, list items and quotes write nothing
// here; separation after them comes from whatever follows.
void writeCloseTag(std::string& out, std::string_view name, bool in_pre, const GumboNode* node) {
  if (name == "p") {
    out += "\n";
  } else if (name == "pre") {
    out += "\n```\n";
  } else if (name == "code") {
    if (!in_pre) out += "`";
  } else if (name == "a") {
    const GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href");
    // A missing or empty href leaves just the bracketed text, as in "[Y]".
    if (href != nullptr && href->value[0] != '\0') {
      out += "](";
      out += href->value;
      out += ")";
    } else {
      out += "]";
    }
  } else if (name == "b" || name == "strong") {
    out += "**";
  } else if (name == "i" || name == "em") {
    out += "*";
  } else if (name == "div" || name == "main" || name == "article" || name == "section") {
    out += "\n";
  }
}

// Each element is visited twice: once to write its opening mark, once, with close set, to write
// the closing one. For <p>a<b>c</b></p> the output grows as "\n\na", "**c**", "\n".
std::string extractText(const GumboNode* root) {
  struct Step {
    const GumboNode* node;
    bool close = false;
  };
  std::string out;
  std::vector<Step> stack{{root}};
  int pre_depth = 0;  // open "pre" elements above the current node
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const GumboNode* n = step.node;
    if (IsText(n)) {
      out += TrimSpace(n->v.text.text);
      continue;
    }
    if (!IsElement(n)) {
      if (n->type == GUMBO_NODE_DOCUMENT) PushChildren(stack, n, [](const GumboNode* c) { return Step{c}; });
      continue;
    }
    const std::string name = TagName(n);
    if (step.close) {
      // Lowered before the closing mark, just as it is raised after the opening one, so pre_depth
      // counts only the ancestors of the element being written. Code inside pre thus gets no
      // backticks at either end.
      if (name == "pre") --pre_depth;
      writeCloseTag(out, name, pre_depth > 0, n);
      continue;
    }
    // Leaving before anything is pushed drops the whole subtree and its closing step together.
    if (isSkippableTag(name)) continue;
    writeOpenTag(out, name, pre_depth > 0);
    if (name == "pre") ++pre_depth;
    // Pushed below the children, so it is popped after the last descendant.
    stack.push_back({n, true});
    PushChildren(stack, n, [](const GumboNode* c) { return Step{c}; });
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> htmlToMarkdown(std::string_view html) {
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (doc == nullptr || doc->document == nullptr) {
    if (doc != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, doc);
    return {"", stripTagsSimple(html)};
  }
  // Both strings are built before the tree is destroyed, since the nodes own the text they are
  // read from.
  std::pair<std::string, std::string> result{extractTitle(doc->document), cleanWhitespace(extractText(doc->document))};
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return result;
}

// Line ends are trimmed first, because a line holding only blanks would otherwise interrupt a run
// of breaks: "a\n \n\nb" becomes "a\n\n\nb" and then "a\n\nb".
std::string cleanWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  // One pass gives the same result as replacing three line breaks by two
  // until none are left: at most two in a row survive.
  std::string squeezed;
  squeezed.reserve(out.size());
  int run = 0;
  for (char c : out) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) squeezed += c;
  }
  return TrimSpace(squeezed);
}

// A '<' that is never closed drops the rest of the text, and a '>' outside a tag also turns into a
// space.
std::string stripTagsSimple(std::string_view text) {
  std::string out;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      out += ' ';
    } else if (!in_tag) {
      out += c;
    }
  }
  return TrimSpace(out);
}

// The "..." comes on top of max, so a cut result can be up to max + 3 bytes long.
std::string truncateAtBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  auto cut = [&](size_t i) { return std::string(s.substr(0, i)) + "..."; };
  // Written as a sum because max - 200 would wrap around for a small max. With max 5000, i runs
  // from 5000 down to 4801, and the boundary character itself is kept.
  for (size_t i = max; i > 0 && i + 200 > max; --i) {
    const char c = s[i - 1];
    if (c == '.' || c == '!' || c == '?' || c == '\n') return cut(i);
  }
  for (size_t i = max; i > 0 && i + 100 > max; --i) {
    const char c = s[i - 1];
    if (c == ' ' || c == '\n') return cut(i);
  }
  // s[max] exists because s is longer than max. UTF-8 continuation bytes have the form 10xxxxxx:
  // with three-byte characters and max 4, s[4] is one and s[3] is a start, so the cut falls at 3.
  size_t i = max;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return cut(i);
}

}  // namespace tovarin::tools
