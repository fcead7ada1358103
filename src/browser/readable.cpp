/*
 * Produces the title and main text of a page, cut to a configurable number of characters. For a
 * live page a script clones the document, drops navigation and clutter, and takes the first
 * candidate container with more than 200 characters, or else the body; its JSON string is then
 * parsed here. For stored HTML the regular-expression helpers do that work. Both paths end in
 * limitReadable, so cutting and marking are the same.
 */
#include <fmt/format.h>

#include "browser/html_text.hpp"
#include "browser/session.hpp"
#include "browser/session_internal.hpp"
#include "common/env.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::browser {

namespace {

// What the readability script returns.
struct readabilityResult {
  static constexpr std::string_view kRecordName = "readabilityResult";
  std::string title;
  std::string text;
  int64_t length = 0;  // read, not used
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title);
    v("Text", "text", r.text);
    v("Length", "length", r.length);
  }
};

// Runs on a deep copy of the document, so the page itself is left alone.
constexpr std::string_view kReadabilityScript = R"JS((() => {
  const doc = document.cloneNode(true);
  const dropTags = ["script", "style", "noscript", "iframe", "nav", "footer", "header", "aside", "form",
                    "button", "svg", "canvas", "template"];
  for (const tag of dropTags) doc.querySelectorAll(tag).forEach((el) => el.remove());
  const clutter = ["ad-", "ads", "advert", "banner", "sponsor", "popup", "modal", "cookie", "subscribe",
                   "newsletter", "comment", "sidebar", "related", "recommend"];
  for (const el of Array.from(doc.querySelectorAll("*"))) {
    const cls = (typeof el.className === "string" ? el.className : (el.getAttribute("class") || "")).toLowerCase();
    const id = (el.id || "").toLowerCase();
    if (clutter.some((w) => cls.includes(w) || id.includes(w))) el.remove();
  }
  const candidates = ["article", "main", "[role=\"main\"]", "#content", "#main-content", ".content",
                      ".post-content", ".article-body", ".entry-content", ".post-body"];
  let main = null;
  for (const sel of candidates) {
    const el = doc.querySelector(sel);
    if (el && (el.innerText || "").trim().length > 200) { main = el; break; }
  }
  if (!main) main = doc.body;
  if (!main) return JSON.stringify({title: "", text: "", length: 0});
  let text = main.innerText || main.textContent || "";
  text = text.replace(/[ \t]+/g, " ").replace(/\n{3,}/g, "\n\n").trim();
  let title = doc.title || "";
  const og = doc.querySelector("meta[property=\"og:title\"]");
  if (og && og.getAttribute("content")) title = og.getAttribute("content");
  if (!title) {
    const h1 = doc.querySelector("h1");
    title = h1 ? (h1.innerText || h1.textContent || "") : "";
  }
  return JSON.stringify({title: title, text: text, length: text.length});
})())JS";

}  // namespace

// Read from the environment on each call, so a change takes effect at once. Only an empty or unset
// value gives the default; one that cannot be parsed or is out of range gives the hard limit:
// "abc", "0" and "200000" do so, while " 500 " gives 500.
int64_t getMaxChars() {
  const std::string value = Getenv("TOVARIN_BROWSER_MAX_CHARS");
  if (value.empty()) return kDefaultMaxChars;
  auto n = ParseInt(TrimSpace(value));
  if (!n || *n <= 0 || *n > kMaxCharsHardLimit) return kMaxCharsHardLimit;
  return *n;
}

ReadableResult limitReadable(std::string title, std::string text, int64_t limit) {
  ReadableResult out;
  out.Title = std::move(title);
  // Counted in characters, not bytes, so Chinese text gets the same allowance as ASCII.
  const int64_t count = RuneCount(text);
  out.OriginalLength = count;
  if (count <= limit) {
    out.Text = std::move(text);
    return out;
  }
  // The marker is added after the cut, so the result is longer than the limit: 9000 characters
  // with a limit of 8000 give 8000 plus a marker naming 9000.
  out.Text = CutRunes(text, static_cast<size_t>(limit)) + fmt::format("\n\n...[内容已截断，原文 {} 字符]", count);
  out.Truncated = true;
  return out;
}

Result<ReadableResult> cdpSession::ExtractReadable(const Context& ctx) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("ExtractReadable"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  auto value = evaluate(octx, std::string(kReadabilityScript), true);
  // Released before the result is checked, so the failure path does not skip it.
  cancel();
  if (!value) return Fail(Wrap(value.error(), "readability evaluate failed"));
  // The script returns a JSON string, which is used as it is. Another type of value is dumped, and
  // a missing one becomes empty text for the parser to judge.
  const Json* v = FindField(*value, "value");
  const std::string raw = v && v->is_string() ? v->get<std::string>() : (v ? Dump(*v) : "");
  readabilityResult parsed;
  if (auto st = FromJsonText(raw, parsed); !st) {
    return Fail(Error::WithCauses(
        fmt::format("readability parse failed: {} (raw={})", st.error().message(), detail::CutRaw(raw)), {st.error()}));
  }
  return limitReadable(std::move(parsed.title), std::move(parsed.text), getMaxChars());
}

// The selector narrows only the text; the title is still looked for in the whole HTML.
ReadableResult cdpSession::ExtractReadableForFallback(const std::string& html, const std::string& selector) {
  std::string text = selector.empty() ? extractText(html) : extractBySelector(html, selector);
  return limitReadable(extractTitle(html), std::move(text), getMaxChars());
}

}  // namespace tovarin::browser
