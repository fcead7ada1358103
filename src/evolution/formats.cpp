/*
 * Reads and writes skills in two text formats: a YAML mapping with one key for each field, and a
 * Markdown document with fixed headings and optional YAML front matter. SkillFormatAdapter picks
 * the reader or writer by format name. YAML input passes through parseYAML, which bounds nesting
 * and expanded size before a node tree is built; toJson then charges a Budget while it walks the
 * tree. The Markdown reader cuts the body into sections by heading and collects lists, tables and
 * code blocks into the skill's tool definition. Each writer uses the keys or headings its reader
 * looks for, so the two sides must change together.
 */
#include "evolution/formats.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <map>
#include <sstream>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace tovarin::evolution {

namespace {

// ---- bounds -------------------------------------------------------------------------

// A conservative nesting depth of a YAML text, found without parsing it (the
// parser recurses once per level): block levels by indentation, compact
// "- " entries, and flow brackets outside quotes. Literal and folded block
// scalars are skipped.
Status checkYAMLDepth(std::string_view text) {
  // Indentations of the block levels now open, outermost first. Lines indented by 0, 2 and 4 leave
  // {0, 2, 4}, a depth of 3; a following line at 2 pops the 4 and gives 2 again.
  std::vector<size_t> indents;
  // The bracket count and both quote flags live across lines, because flow collections and quoted
  // text may span several of them.
  int flow = 0;
  bool in_single = false, in_double = false;
  std::optional<size_t> block_scalar;  // indentation of the header of a block scalar being skipped
  size_t pos = 0;
  // The bound is inclusive so that the rest after the last line feed is handled as well; pos then
  // becomes size + 1 and ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const std::string_view rest = line.substr(indent);
    const std::string trimmed = TrimSpace(rest);
    if (block_scalar) {
      // Blank or deeper lines belong to the scalar. The first other line ends it and is then
      // examined below like any ordinary line.
      if (trimmed.empty() || indent > *block_scalar) continue;
      block_scalar.reset();
    }
    int depth = flow;
    size_t i = 0;
    if (flow == 0 && !in_single && !in_double) {
      // Blank lines and comments may stand at any indentation without opening or closing a level,
      // so they must not touch the stack.
      if (trimmed.empty() || trimmed[0] == '#') continue;
      while (!indents.empty() && indent < indents.back()) indents.pop_back();
      if (indents.empty() || indent > indents.back()) indents.push_back(indent);
      depth += static_cast<int>(indents.size());
      // Compact nesting on one line: "- - - x", "? - x".
      while (i + 1 < rest.size() && (rest[i] == '-' || rest[i] == '?') && (rest[i + 1] == ' ' || rest[i + 1] == '\t')) {
        // For "- - - x" at the margin this adds 3 to the one indentation level, giving 4.
        ++depth;
        i += 2;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      }
    }
    int line_max = depth;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (in_double) {
        // Steps over the escaped character, so that \" does not end the quoted text.
        if (c == '\\') ++i;
        else if (c == '"') in_double = false;
        continue;
      }
      if (in_single) {
        if (c == '\'') in_single = false;  // '' re-opens on the next character
        continue;
      }
      if (c == '"') in_double = true;
      else if (c == '\'') in_single = true;
      else if (c == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) break;
      else if (c == '[' || c == '{') {
        ++flow;
        ++depth;
        // The maximum is kept apart from depth because brackets can close again on the same line:
        // "[[1]]" goes up by two and ends where it began.
        line_max = std::max(line_max, depth);
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
        --depth;
      }
    }
    // A mapping value on the line is one more level than its key.
    if (line_max + 1 > kYAMLMaxDepth) {
      return Fail(Errorf("yaml: document nested deeper than {} levels", kYAMLMaxDepth));
    }
    if (flow == 0 && !in_single && !in_double) {
      static const std::vector<std::string_view> kHeaders = {"|", "|-", "|+", ">", ">-", ">+"};
      for (auto h : kHeaders) {
        if (HasSuffix(trimmed, std::string(" ") + std::string(h)) || trimmed == h) {
          // For "code: |" at indentation 0, the lines indented deeper than 0 are skipped from here
          // on, so brackets and quotes in the text are not counted.
          block_scalar = indent;
          break;
        }
      }
    }
  }
  return Ok();
}

// Nodes charged so far by one conversion. importTovarin passes the same Budget for each field it
// converts, so the limit holds for them together.
struct Budget {
  int64_t nodes = 0;
};

// Charges one node at the given depth. The counter is raised before the comparison, so exactly
// kYAMLMaxNodes nodes pass and the next one fails.
Status spend(Budget& b, int depth) {
  if (depth > kYAMLMaxDepth) return Fail(Errorf("yaml: document nested deeper than {} levels", kYAMLMaxDepth));
  if (++b.nodes > kYAMLMaxNodes) return Fail(Errorf("yaml: document expands to more than {} nodes", kYAMLMaxNodes));
  return Ok();
}

// Counts the nodes a document becomes with every alias expanded, from the
// parser's events: an anchored node's size is kept, and each alias adds it
// again. Linear in the text, whatever the expansion.
class expandedSize final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(1, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = sizes_.find(anchor);
    // An alias inside the collection it names finds no size yet, as that is stored only on
    // closing, and counts as 1. The 0 says that the alias carries no anchor of its own.
    add(it == sizes_.end() ? 1 : it->second, 0);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    add(1, anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // A collection starts at 1 for itself and grows as its children are added. An anchored [x, y]
    // is 3, so [*a, *a] becomes 1 + 3 + 3 = 7.
    open_.push_back({1, anchor});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back({1, anchor});
  }
  void OnMapEnd() override { close(); }

  int64_t total() const { return total_; }

 private:
  // Stops at one above the limit: still enough to be refused, while aliases that double the size
  // at each level cannot overflow the counter.
  static int64_t capped(int64_t a, int64_t b) { return std::min<int64_t>(a + b, kYAMLMaxNodes + 1); }
  // Takes in a finished node: remembers its size if it has an anchor, then adds it to the
  // innermost open collection, or to the total at the top of a document.
  void add(int64_t n, YAML::anchor_t anchor) {
    if (anchor != 0) sizes_[anchor] = n;
    if (open_.empty()) {
      total_ = capped(total_, n);
    } else {
      open_.back().first = capped(open_.back().first, n);
    }
  }
  void close() {
    if (open_.empty()) return;
    // The entry is copied and popped before add runs, so that the finished size goes to the parent
    // collection and not back into itself.
    auto [n, anchor] = open_.back();
    open_.pop_back();
    add(n, anchor);
  }
  // Collections not yet closed, innermost last, each with its size so far and its anchor, 0 for
  // none.
  std::vector<std::pair<int64_t, YAML::anchor_t>> open_;
  std::map<YAML::anchor_t, int64_t> sizes_;
  int64_t total_ = 0;
};

// The order of the steps matters: the depth check runs before yaml-cpp may recurse, the event pass
// counts nodes without building any, and only then is a tree loaded. The count covers each
// document in the text, while the result is the first one. yaml-cpp reports syntax errors by
// exception, which become a failed Result here.
Result<YAML::Node> parseYAML(std::string_view text) {
  TOVARIN_TRY(checkYAMLDepth(text));
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    expandedSize size;
    while (parser.HandleNextDocument(size)) {
    }
    if (size.total() > kYAMLMaxNodes) {
      return Fail(Errorf("yaml: document expands to more than {} nodes", kYAMLMaxNodes));
    }
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

// ---- YAML to JSON ------------------------------------------------------------------

bool isPlainNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The value a plain scalar resolves to (YAML 1.2 core schema).
Json resolvePlain(const std::string& s) {
  if (isPlainNull(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // The extra test keeps text with blanks or underscores from becoming an integer, so 1_000 stays
  // a string.
  if (auto n = ParseInt(s); n && s.find_first_of(" _") == std::string::npos) return *n;
  // ParseFloat is tried only on text with a digit and no characters beyond those of a decimal
  // number; words such as "nan" or "infinity" never get there. If it refuses the text, the scalar
  // stays a string.
  if (s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("0123456789+-.eE") == std::string::npos) {
    if (auto f = ParseFloat(s)) return *f;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  return s;
}

// Walks the tree recursively and charges each node to the budget, also when it is reached again
// through an alias. The first failure is passed up and the partial result dropped.
Result<Json> toJson(const YAML::Node& n, Budget& b, int depth) {
  TOVARIN_TRY(spend(b, depth));
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Json(nullptr);
    case YAML::NodeType::Scalar:
      // yaml-cpp gives a plain scalar without a tag the tag "?". Only such a scalar is resolved by
      // its looks: 42 becomes a number, "42" in quotes stays text.
      if (n.Tag() == "?") return resolvePlain(n.Scalar());
      return Json(n.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : n) {
        TOVARIN_ASSIGN_OR_RETURN(auto v, toJson(item, b, depth + 1));
        out.push_back(std::move(v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) {
        // The key is charged here and the value by the recursive call, so an entry costs at least
        // two nodes.
        TOVARIN_TRY(spend(b, depth + 1));
        // A sequence or mapping used as a key has no text form and is stored under the empty key.
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        TOVARIN_ASSIGN_OR_RETURN(auto v, toJson(kv.second, b, depth + 1));
        out[key] = std::move(v);
      }
      return out;
    }
  }
  return Json(nullptr);
}

// A scalar field's text: a missing or null value is empty; a collection fails.
Result<std::string> scalarText(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return Fail(Errorf("yaml: cannot unmarshal a collection into the text field {}", key));
  // The text is returned as written and not resolved, so an unquoted 007 keeps its zeros in a text
  // field.
  return n.Scalar();
}

// ---- JSON to YAML ------------------------------------------------------------------

void emitText(YAML::Emitter& out, const std::string& s) {
  if (s.empty()) {
    out << YAML::DoubleQuoted << s;
  } else if (s.find('\n') != std::string::npos && s.find('\r') == std::string::npos && s[0] != ' ' && s[0] != '\t' &&
             ValidUTF8(s)) {
    out << YAML::Literal << s;
  } else if (!resolvePlain(s).is_string()) {
    out << YAML::DoubleQuoted << s;  // would read back as a number, a boolean or null
  } else {
    out << s;
  }
}

// to_chars without a precision gives the shortest text that reads back as the same double, such as
// 0.1; 64 bytes are ample for that. A whole value has no point: 1.0 becomes "1".
std::string shortestFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

void emitJson(YAML::Emitter& out, const Json& v) {
  if (v.is_object()) {
    if (v.empty()) {
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    std::map<std::string, const Json*> sorted;
    // Sorting makes the output independent of the order in the object. The map holds pointers into
    // v, so v must outlive it.
    for (const auto& [k, item] : v.items()) sorted[k] = &item;
    out << YAML::BeginMap;
    for (const auto& [k, item] : sorted) {
      out << YAML::Key;
      emitText(out, k);
      out << YAML::Value;
      emitJson(out, *item);
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    if (v.empty()) {
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out << YAML::BeginSeq;
    for (const auto& item : v) emitJson(out, item);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    emitText(out, v.get<std::string>());
  } else if (v.is_boolean()) {
    out << (v.get<bool>() ? "true" : "false");
  } else if (v.is_number_float()) {
    // The order of the number tests counts: is_number_integer is also true for unsigned values,
    // and reading one above the int64_t maximum as signed would change it.
    out << shortestFloat(v.get<double>());
  } else if (v.is_number_unsigned()) {
    out << v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    out << v.get<int64_t>();
  } else {
    out << YAML::Null;
  }
}

// ---- "tovarin" ---------------------------------------------------------------------

Result<std::string> exportTovarin(const Skill& s) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  auto text = [&](const char* key, const std::string& v) {
    out << YAML::Key << key << YAML::Value;
    emitText(out, v);
  };
  auto time = [&](const char* key, const Time& t) { out << YAML::Key << key << YAML::Value << FormatRFC3339Nano(t); };
  text("id", s.id);
  text("name", s.name);
  text("type", s.type);
  text("description", s.description);
  text("pattern", s.pattern);
  text("patterntype", s.pattern_type);
  text("code", s.code);
  out << YAML::Key << "tooldefinition" << YAML::Value;
  // A missing definition is written as an empty mapping, so the key is present in each document.
  Json def = Json::object();
  if (s.tool_definition) {
    for (const auto& [k, v] : *s.tool_definition) def[k] = v;
  }
  emitJson(out, def);
  out << YAML::Key << "confidence" << YAML::Value << shortestFloat(s.confidence);
  out << YAML::Key << "autoapprove" << YAML::Value << (s.auto_approve ? "true" : "false");
  text("status", s.status);
  text("reviewstatus", s.review_status);
  out << YAML::Key << "usagecount" << YAML::Value << s.usage_count;
  text("tenantid", s.tenant_id);
  time("createdat", s.created_at);
  time("updatedat", s.updated_at);
  time("lastusedat", s.last_used_at);
  out << YAML::Key << "tags" << YAML::Value;
  Json tags = Json::array();
  for (const auto& t : s.tags) tags.push_back(t);
  emitJson(out, tags);
  text("parentid", s.parent_id);
  text("rawcontent", s.raw_content);
  out << YAML::EndMap;
  // The emitter records a misuse in its state instead of throwing, so the state has to be checked
  // before the text is used.
  if (!out.good()) return Fail(std::string("yaml: ") + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// A missing, null or empty value gives the zero time. RFC 3339, the form exportTovarin writes, is
// tried first and the more lenient parser only after it.
Result<Time> timeField(const YAML::Node& n, std::string_view key) {
  TOVARIN_ASSIGN_OR_RETURN(auto text, scalarText(n, key));
  if (text.empty()) return Time();
  if (auto t = ParseRFC3339(text)) return *t;
  if (auto t = ParseTimeFlexible(text)) return *t;
  return Fail(Errorf("yaml: cannot read {} as a time in {}", GoQuote(text), key));
}

// Fills a default Skill from the mapping's entries. Keys that match no field are passed over,
// absent keys leave the default, and an empty document gives a plain default Skill. A value of the
// wrong kind fails the whole import.
Result<Skill> importTovarin(std::string_view data) {
  TOVARIN_ASSIGN_OR_RETURN(auto root, parseYAML(data));
  Skill s;
  if (root.IsNull()) return s;
  if (!root.IsMap()) return Fail("yaml: cannot unmarshal a non-mapping document into a skill");
  Budget budget;
  for (const auto& kv : root) {
    TOVARIN_TRY(spend(budget, 1));
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    // Stays null unless the key names a plain text field; those fields share the one assignment
    // below.
    std::string* text_field = nullptr;
    if (key == "id") text_field = &s.id;
    else if (key == "name") text_field = &s.name;
    else if (key == "type") text_field = &s.type;
    else if (key == "description") text_field = &s.description;
    else if (key == "pattern") text_field = &s.pattern;
    else if (key == "patterntype") text_field = &s.pattern_type;
    else if (key == "code") text_field = &s.code;
    else if (key == "status") text_field = &s.status;
    else if (key == "reviewstatus") text_field = &s.review_status;
    else if (key == "tenantid") text_field = &s.tenant_id;
    else if (key == "parentid") text_field = &s.parent_id;
    else if (key == "rawcontent") text_field = &s.raw_content;
    if (text_field) {
      TOVARIN_ASSIGN_OR_RETURN(*text_field, scalarText(v, key));
      continue;
    }
    if (key == "tooldefinition") {
      TOVARIN_ASSIGN_OR_RETURN(auto j, toJson(v, budget, 1));
      if (j.is_null()) continue;
      if (!j.is_object()) return Fail("yaml: cannot unmarshal tooldefinition: not a mapping");
      std::map<std::string, Json> def;
      for (auto& [k, item] : j.items()) def[k] = item;
      s.tool_definition = std::move(def);
    } else if (key == "confidence" || key == "usagecount" || key == "autoapprove") {
      TOVARIN_ASSIGN_OR_RETURN(auto text, scalarText(v, key));
      if (text.empty()) continue;
      // The text is resolved whether or not it was quoted. For confidence both 1 and 0.9 will do,
      // since an integer is a number too; usagecount takes 3 but refuses 3.5.
      const Json parsed = resolvePlain(text);
      if (key == "confidence" && parsed.is_number()) {
        s.confidence = parsed.get<double>();
      } else if (key == "usagecount" && parsed.is_number_integer()) {
        s.usage_count = parsed.get<int64_t>();
      } else if (key == "autoapprove" && parsed.is_boolean()) {
        s.auto_approve = parsed.get<bool>();
      } else {
        return Fail(Errorf("yaml: cannot unmarshal {} into {}", GoQuote(text), key));
      }
    } else if (key == "createdat") {
      TOVARIN_ASSIGN_OR_RETURN(s.created_at, timeField(v, key));
    } else if (key == "updatedat") {
      TOVARIN_ASSIGN_OR_RETURN(s.updated_at, timeField(v, key));
    } else if (key == "lastusedat") {
      TOVARIN_ASSIGN_OR_RETURN(s.last_used_at, timeField(v, key));
    } else if (key == "tags") {
      // This conversion serves to charge the budget and check the shape. The tags themselves are
      // read from the nodes, so a tag written 007 stays "007" instead of becoming the number 7.
      TOVARIN_ASSIGN_OR_RETURN(auto j, toJson(v, budget, 1));
      if (j.is_null()) continue;
      if (!j.is_array()) return Fail("yaml: cannot unmarshal tags: not a sequence");
      s.tags.clear();
      for (std::size_t i = 0; i < v.size(); ++i) {
        TOVARIN_ASSIGN_OR_RETURN(auto t, scalarText(v[i], key));
        s.tags.push_back(std::move(t));
      }
    }
  }
  return s;
}

// ---- "agentskills" -----------------------------------------------------------------

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t end = s.find('\n', pos);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool isFence(std::string_view trimmed) { return HasPrefix(trimmed, "```"); }

// The section's lines, unaltered: after the first line equal to the heading,
// up to the next "## " or "# " line outside fenced blocks.
std::vector<std::string_view> sectionLines(std::string_view body, std::string_view heading) {
  std::vector<std::string_view> out;
  const auto lines = splitLines(body);
  size_t i = 0;
  while (i < lines.size() && TrimSpace(lines[i]) != heading) ++i;
  // A missing heading gives the same empty result as a section without lines.
  if (i == lines.size()) return out;
  bool fenced = false;
  for (++i; i < lines.size(); ++i) {
    const std::string t = TrimSpace(lines[i]);
    if (isFence(t)) {
      fenced = !fenced;
    } else if (!fenced && (HasPrefix(t, "## ") || HasPrefix(t, "# "))) {
      break;
    }
    out.push_back(lines[i]);
  }
  return out;
}

std::string headingName(std::string_view body) {
  for (auto line : splitLines(body)) {
    const std::string t = TrimSpace(line);
    // The 8 is the length of "# Skill:".
    if (HasPrefix(t, "# Skill:")) return TrimSpace(std::string_view(t).substr(8));
  }
  return "";
}

// Every non-null entry in its default text form; nullopt when not a list.
std::optional<std::vector<std::string>> textList(const std::map<std::string, Json>& def, const std::string& key) {
  auto it = def.find(key);
  if (it == def.end() || !it->second.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : it->second) {
    if (!item.is_null()) out.push_back(GoV(item));
  }
  return out;
}

// Each record gets an entry for each requested field, empty if missing or null, so callers can use
// at() without a throw. Items that are not objects are skipped, and anything but a list gives no
// records.
std::vector<std::map<std::string, std::string>> recordList(const std::map<std::string, Json>& def,
                                                           const std::string& key,
                                                           const std::vector<std::string>& fields) {
  std::vector<std::map<std::string, std::string>> out;
  auto it = def.find(key);
  if (it == def.end() || !it->second.is_array()) return out;
  for (const auto& item : it->second) {
    if (!item.is_object()) continue;
    std::map<std::string, std::string> rec;
    for (const auto& f : fields) {
      auto v = item.find(f);
      rec[f] = v == item.end() || v->is_null() ? "" : GoV(*v);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The writer adds its own line feeds after a text; without the trimming, those the text already
// ends with would add blank lines.
std::string trimTrailingLF(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Writes the title and the description in any case, and each further section only if the
// definition has entries for it. The headings are the ones readBody searches for.
Result<std::string> exportAgentSkills(const Skill& s) {
  if (TrimSpace(s.name).empty()) return Fail("agentskills 导出失败: skill.Name 为空");
  std::string out = "# Skill: " + s.name + "\n\n";
  out += "## Description\n\n" + trimTrailingLF(s.description) + "\n\n";
  const std::map<std::string, Json> def = s.tool_definition.value_or(std::map<std::string, Json>{});
  auto bullets = [&](const char* heading, const std::optional<std::vector<std::string>>& items) {
    if (!items || items->empty()) return;
    out += std::string(heading) + "\n\n";
    for (const auto& item : *items) out += "- " + item + "\n";
    out += "\n";
  };
  bullets("## Capabilities", textList(def, "capabilities"));
  const auto params = recordList(def, "params", {"name", "type", "required", "description"});
  if (!params.empty()) {
    // The column names are also the keys by which extractParams picks the cells of each row.
    out += "## Parameters\n\n| name | type | required | description |\n|------|------|----------|-------------|\n";
    for (const auto& p : params) {
      out +=
          "| " + p.at("name") + " | " + p.at("type") + " | " + p.at("required") + " | " + p.at("description") + " |\n";
    }
    out += "\n";
  }
  const auto examples = recordList(def, "examples", {"language", "code"});
  if (!examples.empty()) {
    out += "## Examples\n\n";
    for (const auto& e : examples) {
      out += "```" + (e.at("language").empty() ? std::string("text") : e.at("language")) + "\n" +
             trimTrailingLF(e.at("code")) + "\n```\n\n";
    }
  }
  bullets("## Constraints", textList(def, "constraints"));
  return out;
}

struct frontMatter {
  std::string text;
  std::string body;
};

// Cuts a document into its YAML head and the rest. A byte-order mark and leading white space are
// allowed before the opening line. Without an opening or a closing line the result is nullopt, and
// the caller reads the whole text as body.
std::optional<frontMatter> splitFrontMatter(std::string_view doc) {
  if (HasPrefix(doc, "\xEF\xBB\xBF")) doc.remove_prefix(3);
  const size_t start = doc.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  doc.remove_prefix(start);
  // The size test comes first because doc[3] is read. That character must end the line, so "----"
  // or "--- x" opens nothing.
  if (doc.size() < 4 || !HasPrefix(doc, "---") || (doc[3] != '\n' && doc[3] != '\r')) return std::nullopt;
  const auto lines = splitLines(doc);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]) != "---") continue;
    frontMatter fm;
    // Line feeds are put back between the lines but not after the last one.
    for (size_t j = 1; j < i; ++j) fm.text += std::string(lines[j]) + (j + 1 < i ? "\n" : "");
    for (size_t j = i + 1; j < lines.size(); ++j) fm.body += std::string(lines[j]) + (j + 1 < lines.size() ? "\n" : "");
    return fm;
  }
  return std::nullopt;
}

// Steps shared by both readers: everything the body gives.
void readBody(Skill& s, std::string_view body, const Json& openclaw) {
  // A description from the front matter wins; the section is read only when there was none.
  if (s.description.empty()) s.description = extractSection(body, "## Description");
  std::map<std::string, Json> def;
  auto put_list = [&](const char* key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    Json arr = Json::array();
    for (const auto& i : items) arr.push_back(i);
    def[key] = std::move(arr);
  };
  put_list("capabilities", extractList(body, "## Capabilities"));
  if (auto params = extractParams(body); !params.empty()) {
    Json arr = Json::array();
    for (const auto& p : params) arr.push_back(ToJson(p));
    def["params"] = std::move(arr);
  }
  if (auto examples = extractCodeBlocks(body); !examples.empty()) {
    Json arr = Json::array();
    for (const auto& e : examples) arr.push_back(ToJson(e));
    def["examples"] = std::move(arr);
  }
  auto constraints = extractList(body, "## Constraints");
  // Rules are appended to the constraints, so both sections end up in one list under
  // "constraints".
  for (auto& rule : extractList(body, "## Rules")) constraints.push_back(std::move(rule));
  put_list("constraints", constraints);
  if (!openclaw.is_null()) def["openclaw_metadata"] = openclaw;
  // A body with none of these sections, and no metadata, leaves tool_definition unset rather than
  // empty.
  if (!def.empty()) s.tool_definition = std::move(def);
}

Result<Skill> importAgentSkills(std::string_view data) {
  Skill s;
  s.type = std::string(storage::evolution::kSkillTypeLLMGenerated);
  s.status = std::string(storage::evolution::kSkillStatusDraft);
  // The input is kept whole, front matter and byte-order mark included, before anything is cut
  // off.
  s.raw_content = std::string(data);
  auto fm = splitFrontMatter(data);
  if (!fm) {
    // A byte-order mark in front of the heading would hide it.
    std::string_view body = data;
    if (HasPrefix(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
    s.name = headingName(body);
    if (s.name.empty()) return Fail("agentskills 导入失败: 缺少 '# Skill: {name}' 标题");
    readBody(s, body, nullptr);
    return s;
  }
  Json openclaw = nullptr;
  // The lambda gathers each way the head can fail into one Status, so the message prefix is added
  // in a single place below.
  Status parsed = [&]() -> Status {
    TOVARIN_ASSIGN_OR_RETURN(auto root, parseYAML(fm->text));
    if (root.IsNull()) return Ok();
    if (!root.IsMap()) return Fail("yaml: cannot unmarshal the front matter: not a mapping");
    // A key that is absent gives an undefined node, which scalarText turns into empty text, so
    // neither field is required here.
    TOVARIN_ASSIGN_OR_RETURN(auto name, scalarText(root["name"], "name"));
    TOVARIN_ASSIGN_OR_RETURN(auto description, scalarText(root["description"], "description"));
    s.name = TrimSpace(name);
    s.description = TrimSpace(description);
    const YAML::Node meta = root["metadata"];
    if (meta && !meta.IsNull()) {
      if (!meta.IsMap()) return Fail("yaml: cannot unmarshal metadata: not a mapping");
      Budget budget;
      // The whole metadata mapping is converted and charged to the budget, though only its
      // "openclaw" entry is kept.
      TOVARIN_ASSIGN_OR_RETURN(auto j, toJson(meta, budget, 1));
      if (auto it = j.find("openclaw"); it != j.end()) openclaw = *it;
    }
    return Ok();
  }();
  if (!parsed) return Fail(Wrap(parsed.error(), "agentskills 导入失败: YAML front-matter 解析错误"));
  // The name from the front matter comes first and the body's title is the fallback; only if both
  // are empty does the import fail.
  if (s.name.empty()) s.name = headingName(fm->body);
  if (s.name.empty()) return Fail("agentskills 导入失败: front-matter 和正文均缺少 name");
  readBody(s, fm->body, openclaw);
  return s;
}

}  // namespace

// Removes at most one pipe at each end, so that an empty outer cell survives: "| a | |" gives "a"
// and an empty cell.
std::vector<std::string> parseTableRow(std::string_view line) {
  std::string t = TrimSpace(line);
  std::string_view v = t;
  if (HasPrefix(v, "|")) v.remove_prefix(1);
  if (HasSuffix(v, "|")) v.remove_suffix(1);
  std::vector<std::string> cells;
  for (const auto& c : Split(v, "|")) cells.push_back(TrimSpace(c));
  return cells;
}

// True when each cell that is not empty contains a hyphen and there is at least one such cell, as
// in "|---|:--:|". A row of blank cells is not a separator.
bool isSeparatorCells(const std::vector<std::string>& cells) {
  bool any = false;
  for (const auto& c : cells) {
    if (c.empty()) continue;
    any = true;
    if (c.find('-') == std::string::npos) return false;
  }
  return any;
}

std::vector<std::string> extractList(std::string_view body, std::string_view heading) {
  std::vector<std::string> out;
  bool fenced = false;
  for (auto line : sectionLines(body, heading)) {
    const std::string t = TrimSpace(line);
    if (isFence(t)) {
      fenced = !fenced;
      continue;
    }
    // The line is already trimmed, so indented bullets join the same flat list as the outer ones.
    if (!fenced && (HasPrefix(t, "- ") || HasPrefix(t, "* "))) out.push_back(TrimSpace(std::string_view(t).substr(2)));
  }
  return out;
}

// Has two phases: up to the first line with a leading pipe, outside fences, it looks for the
// header; after that each line is a row until one does not start with a pipe. A blank line
// therefore ends the table.
std::vector<std::map<std::string, std::string>> extractTable(std::string_view body, std::string_view heading) {
  std::vector<std::map<std::string, std::string>> out;
  std::vector<std::string> header;
  bool fenced = false, have_header = false;
  for (auto line : sectionLines(body, heading)) {
    const std::string t = TrimSpace(line);
    if (!have_header) {
      if (isFence(t)) {
        fenced = !fenced;
        continue;
      }
      if (!fenced && HasPrefix(t, "|")) {
        header = parseTableRow(t);
        have_header = true;
      }
      continue;
    }
    if (!HasPrefix(t, "|")) break;
    const auto cells = parseTableRow(t);
    if (isSeparatorCells(cells)) continue;
    std::map<std::string, std::string> row;
    // Cells are matched to columns by position. A short row lacks the remaining keys, and cells
    // beyond the header are dropped.
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<ParamSpec> extractParams(std::string_view body) {
  std::vector<ParamSpec> out;
  for (const auto& row : extractTable(body, "## Parameters")) {
    // Columns are found by exact name, so their order in the table is free; one that is missing
    // gives empty text.
    auto get = [&](const char* k) {
      auto it = row.find(k);
      return it == row.end() ? std::string() : it->second;
    };
    out.push_back(ParamSpec{
        .name = get("name"), .type = get("type"), .required = get("required"), .description = get("description")});
  }
  return out;
}

std::vector<ExampleSpec> extractCodeBlocks(std::string_view body) {
  std::vector<ExampleSpec> out;
  // Holds a value exactly while the loop is inside a block, which is how one fence line is told to
  // open and the next to close. A block still open at the end of the section is not returned.
  std::optional<ExampleSpec> open;
  std::vector<std::string_view> code;
  for (auto line : sectionLines(body, "## Examples")) {
    const std::string t = TrimSpace(line);
    if (!isFence(t)) {
      if (open) code.push_back(line);
      continue;
    }
    if (!open) {
      open = ExampleSpec{.language = TrimSpace(std::string_view(t).substr(3)), .code = ""};
      code.clear();
      continue;
    }
    for (size_t i = 0; i < code.size(); ++i) open->code += std::string(code[i]) + (i + 1 < code.size() ? "\n" : "");
    out.push_back(std::move(*open));
    // Moving from an optional does not empty it, so without the reset the next fence would again
    // be taken for a closing one.
    open.reset();
  }
  return out;
}

// Drops blank lines at both ends but keeps those in between, along with the indentation of each
// line. A section of blank lines only gives empty text.
std::string extractSection(std::string_view body, std::string_view heading) {
  auto lines = sectionLines(body, heading);
  size_t b = 0, e = lines.size();
  while (b < e && TrimSpace(lines[b]).empty()) ++b;
  while (e > b && TrimSpace(lines[e - 1]).empty()) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += std::string(lines[i]) + (i + 1 < e ? "\n" : "");
  return out;
}

Result<Skill> SkillFormatAdapter::Import(std::string_view data, std::string_view format) const {
  if (format == kFormatTovarin) {
    if (data.empty()) return Fail("tovarin 导入失败: 输入为空");
    auto s = importTovarin(data);
    // The prefix is added here because the errors of importTovarin do not carry one;
    // importAgentSkills puts its own into its messages.
    if (!s) return Fail(Wrap(s.error(), "tovarin 导入失败"));
    return s;
  }
  if (format == kFormatAgentSkills) {
    if (data.empty()) return Fail("agentskills 导入失败: 输入为空");
    return importAgentSkills(data);
  }
  return Fail(Errorf("unsupported format: {}", format));
}

Result<std::string> SkillFormatAdapter::Export(const Skill* skill, std::string_view format) const {
  if (format == kFormatTovarin) {
    // The null test sits inside each format's branch, so an unknown format is reported as such
    // even when there is no skill.
    if (!skill) return Fail("tovarin 导出失败: skill 为 nil");
    auto doc = exportTovarin(*skill);
    if (!doc) return Fail(Wrap(doc.error(), "tovarin 导出失败"));
    return doc;
  }
  if (format == kFormatAgentSkills) {
    if (!skill) return Fail("agentskills 导出失败: skill 为 nil");
    return exportAgentSkills(*skill);
  }
  return Fail(Errorf("unsupported format: {}", format));
}

}  // namespace tovarin::evolution
