/*
 * Lists the visible interactive elements of a live page under numbers and acts on an element by
 * its number. A page script builds the list as JSON, which Snapshot parses into elements for the
 * caller. The numbers are not stored: ActByRef has lookupRef run the script again, takes a handle
 * on the element now at that number, and passes it to actOnRef. A number therefore holds only
 * while the page lists its elements in the same order. Snapshot, lookupRef and actOnRef take the
 * operation lock themselves, so a caller must not already hold it.
 */
#include <algorithm>

#include <fmt/format.h>

#include "browser/session.hpp"
#include "browser/session_internal.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::browser {

namespace {

// The page script's element: every key present, type before selector.
struct snapshotElement {
  static constexpr std::string_view kRecordName = "snapshotElement";
  // Position in the list, counted from 1. Skipped elements (zero size or hidden) use up no number.
  int64_t ref = 0;
  std::string tag;
  std::string role;
  std::string text;
  std::string name;
  std::string type;
  std::string selector;
  Rect bounds;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // The second argument is the key the page script writes. A key renamed there must be renamed
    // here too, or parsing no longer matches.
    v("Ref", "ref", r.ref);
    v("Tag", "tag", r.tag);
    v("Role", "role", r.role);
    v("Text", "text", r.text);
    v("Name", "name", r.name);
    v("Type", "type", r.type);
    v("Selector", "selector", r.selector);
    v("Bounds", "bounds", r.bounds);
  }
};

// {MAX} is replaced by the limit, {RETURN} by what the script gives back.
constexpr std::string_view kSnapshotScript = R"JS((() => {
  const max = {MAX};
  const all = document.querySelectorAll("a, button, input, select, textarea, [role], [contenteditable=\"true\"]");
  const out = [];
  const handles = [];
  for (const el of all) {
    if (out.length >= max) break;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const style = getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden") continue;
    let text = (el.innerText || el.textContent || "").trim();
    if (text.length > 100) {
      // Never half a surrogate pair: the JSON would not be valid text.
      const end = /[\uD800-\uDBFF]/.test(text.charAt(99)) ? 99 : 100;
      text = text.substring(0, end);
    }
    const label = el.getAttribute("aria-label") || "";
    const name = label || el.getAttribute("title") || el.getAttribute("placeholder") || "";
    const tag = el.tagName.toLowerCase();
    let selector;
    if (el.id) selector = "#" + CSS.escape(el.id);
    else if (label) selector = "[aria-label=\"" + label + "\"]";
    else if (typeof el.name === "string" && el.name) selector = tag + "[name=\"" + el.name + "\"]";
    else selector = tag;
    out.push({ref: out.length + 1, tag: tag, role: el.getAttribute("role") || "", text: text, name: name,
              type: el.getAttribute("type") || "", selector: selector,
              bounds: {x: r.x, y: r.y, width: r.width, height: r.height}});
    handles.push(el);
  }
  return {RETURN};
})())JS";

// Takes its argument by value so that the strings can be moved out of it.
InteractiveElement ToElement(snapshotElement s) {
  InteractiveElement e;
  e.Ref = s.ref;
  e.Tag = std::move(s.tag);
  e.Role = std::move(s.role);
  e.Text = std::move(s.text);
  e.Name = std::move(s.name);
  e.Selector = std::move(s.selector);
  e.Type = std::move(s.type);
  e.Bounds = s.bounds;
  return e;
}

// Zero and negative limits mean the default, not an empty list; larger requests are cut to the
// hard limit.
int EffectiveMax(int max) {
  if (max < 1) return kSnapshotMaxElementsDefault;
  return std::min(max, kSnapshotMaxElementsHardLimit);
}

}  // namespace

// Plain token replacement leaves the script's many other braces alone, which a format string would
// require to be doubled. With handles the script returns a pair: the JSON text at index 0 and the
// DOM elements, in the same order, at index 1. Those elements can't travel as JSON, so that form
// has to be fetched as a remote object.
std::string snapshotScript(int max, bool with_handles) {
  std::string script = ReplaceAll(kSnapshotScript, "{MAX}", std::to_string(max));
  return ReplaceAll(script, "{RETURN}", with_handles ? "[JSON.stringify(out), handles]" : "JSON.stringify(out)");
}

Result<std::vector<InteractiveElement>> cdpSession::Snapshot(const Context& ctx, int max_elements) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("Snapshot"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  // With true as the last argument the answer is read from "value"; lookupRef passes false and
  // reads an "objectId" instead.
  auto value = evaluate(octx, snapshotScript(EffectiveMax(max_elements), false), true);
  // Called before the result is examined, so the error returns below need no cleanup of their own.
  cancel();
  if (!value) return Fail(Wrap(value.error(), "snapshot evaluate failed"));
  const Json* v = FindField(*value, "value");
  // The script returns JSON as a string. Anything else is dumped to text, so that a parse error
  // can quote what actually arrived.
  const std::string raw = v && v->is_string() ? v->get<std::string>() : (v ? Dump(*v) : "");
  std::vector<snapshotElement> parsed;
  if (auto st = FromJsonText(raw, parsed); !st) {
    return Fail(Error::WithCauses(
        fmt::format("snapshot parse failed: {} (raw={})", st.error().message(), detail::CutRaw(raw)), {st.error()}));
  }
  std::vector<InteractiveElement> out;
  out.reserve(parsed.size());
  // Keeps the script's order, so the element at index i carries the number i + 1.
  for (auto& s : parsed) out.push_back(ToElement(std::move(s)));
  return out;
}

// Finds the element that currently has this number and returns its selector together with a handle
// on the element itself. The listing applies the same filters as Snapshot, which is what makes the
// numbers agree on an unchanged page.
Result<cdpSession::RefTarget> cdpSession::lookupRef(const Context& ctx, int64_t ref) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("ActByRef"));
  // Lists little more than needed: for ref 3 the script stops at 8 elements. The minimum is taken
  // in 64 bits before narrowing to int. A ref above the hard limit is never listed and ends as
  // "not found".
  const int max = static_cast<int>(std::min<int64_t>(ref + 5, kSnapshotMaxElementsHardLimit));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  // A lambda, so that its many early returns all pass through the single cancel() below.
  auto run = [&]() -> Result<RefTarget> {
    auto listed = evaluate(octx, snapshotScript(max, true), false);
    if (!listed) return Fail(Wrap(listed.error(), "selectorByRef evaluate failed"));
    const std::string list_id = FieldString(*listed, "objectId");
    if (list_id.empty()) return Fail(Error::New("selectorByRef evaluate failed: the listing gave no value"));
    // Runs with the returned pair as "this"; index 0 is the JSON text.
    auto text = callOn(octx, list_id, "function(){return this[0];}");
    if (!text) return Fail(Wrap(text.error(), "selectorByRef evaluate failed"));
    std::vector<snapshotElement> parsed;
    const std::string raw = text->is_string() ? text->get<std::string>() : Dump(*text);
    if (auto st = FromJsonText(raw, parsed); !st) return Fail(Wrap(st.error(), "selectorByRef parse failed"));
    auto it = std::find_if(parsed.begin(), parsed.end(), [&](const snapshotElement& e) { return e.ref == ref; });
    if (it == parsed.end()) {
      return Fail(Errorf("element ref={} not found (page may have changed, retry Snapshot)", ref));
    }
    if (it->selector.empty()) return Fail(Errorf("element ref={} has empty selector", ref));
    // The session may have lost its tab by now, hence the null check. The call below turns the
    // 1-based ref into a 0-based index into the handles: ref 3 reads index 2.
    std::shared_ptr<CdpTab> tab = Tab();
    if (!tab) return Fail(errNotStarted());
    // A handle on the listed element itself: its selector may match an
    // earlier element of the page (two anonymous buttons are both "button").
    TOVARIN_ASSIGN_OR_RETURN(
        Json handle, tab->Send(octx, "Runtime.callFunctionOn",
                               Json{{"functionDeclaration", "function(i){return this[1][i];}"},
                                    {"objectId", list_id},
                                    {"arguments", Json::array({Json{{"value", ref - 1}}})}}));
    // Must come after the call above, which uses the list as its "this" object.
    releaseObject(octx, list_id);  // the element's own handle stays
    const Json* obj = FindField(handle, "result");
    const std::string element_id = obj ? FieldString(*obj, "objectId") : "";
    // An index without an element yields a result with no objectId, which is reported like a
    // missing ref.
    if (element_id.empty()) return Fail(Errorf("element ref={} not found (page may have changed, retry Snapshot)", ref));
    return RefTarget{it->selector, element_id};
  };
  auto out = run();
  cancel();
  return out;
}

// The selector alone need not be unique on the page, so actions go through the handle instead.
Result<std::string> cdpSession::selectorByRef(const Context& ctx, int64_t ref) {
  TOVARIN_ASSIGN_OR_RETURN(RefTarget target, lookupRef(ctx, ref));
  return target.selector;
}

// Expects an action already lower-cased and checked by ActByRef: whatever matches none of the
// names below is treated as "submit".
Status cdpSession::actOnRef(const Context& ctx, const std::string& action, const RefTarget& target,
                            const std::string& text) {
  TOVARIN_BROWSER_ENTER(mode, ctx);
  if (mode == Mode::kFallback) return Fail(errFallbackNotSupported("ActByRef"));
  auto [octx, cancel] = operationCtx(ctx, kDefaultOperationTimeout);
  auto act = [&]() -> Status {
    const std::string& id = target.object_id;
    if (action == "click") {
      TOVARIN_TRY(waitObjectVisible(octx, id));
      return clickObject(octx, id);
    }
    // The flag selects the gesture: true for a double click, false for a right click. Unlike the
    // other actions, these two do not call waitObjectVisible here.
    if (action == "double_click") return scriptedMouseOn(octx, id, true);
    if (action == "right_click") return scriptedMouseOn(octx, id, false);
    if (action == "type") {
      TOVARIN_TRY(waitObjectVisible(octx, id));
      return typeInto(octx, id, text);
    }
    // submit
    TOVARIN_TRY(waitObjectVisible(octx, id));
    TOVARIN_TRY(clickObject(octx, id));
    // The click may load another page, so submit waits until a body is present. If that wait
    // fails, an error is returned although the click has already happened.
    auto body = waitElement(octx, "body", WaitMode::kPresent);
    if (!body) return Fail(body.error());
    return Ok();
  };
  Status st = act();
  cancel();
  return st;
}

Status cdpSession::ActByRef(const Context& ctx, const std::string& action, int64_t ref, const std::string& text) {
  {
    // Checked first so that a session not started is reported ahead of a bad ref. The block ends
    // the hold on mu_ before the lookup begins.
    std::lock_guard lock(mu_);
    if (!started_) return Fail(errNotStarted());
  }
  if (ref < 1) return Fail(Errorf("invalid ref: {} (must be >= 1)", ref));
  // The lock is taken for the lookup and again for the action, not between.
  TOVARIN_ASSIGN_OR_RETURN(RefTarget target, lookupRef(ctx, ref));
  // Checked after the lookup: an unknown action on a missing ref reports the missing ref. The
  // error below quotes the action as the caller wrote it.
  const std::string lowered = ASCIILower(action);
  static const std::vector<std::string> kActions = {"click", "double_click", "right_click", "type", "submit"};
  if (std::find(kActions.begin(), kActions.end(), lowered) == kActions.end()) {
    return Fail(Errorf("unsupported ActByRef action: {} (click/double_click/right_click/type/submit)", action));
  }
  // If the page changed since the lookup, the handle still means the element found then, not
  // whichever one has the number now.
  return actOnRef(ctx, lowered, target, text);
}

}  // namespace tovarin::browser
