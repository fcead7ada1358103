/*
 * Selects conversation messages by substring cues, scrubs and shortens them into snippets, and
 * holds saved snippets in memory. Role and cues are checked on the original text; length and
 * sentence choice work on the scrubbed text. Mining stores nothing: a caller passes a record to
 * Save, which puts it in the map that ListByType reads under the same mutex. Mining and Save draw
 * ids from one atomic counter, so mining takes no lock.
 */
#include "knowledge/miner.hpp"

#include <re2/re2.h>

#include <array>
#include <mutex>

#include "common/text.hpp"

namespace tovarin::knowledge {

namespace {

// Cues must be lower case because they are searched in lower-cased text. They also match inside
// words: "this" contains "is" and so counts as a fact cue.
constexpr std::array<std::string_view, 9> kProcedureCues = {"步骤", "流程", "首先", "然后", "接着",
                                                            "step", "process", "first", "then"};
constexpr std::array<std::string_view, 6> kFactCues = {"是", "等于", "定义为", "is", "equals", "defined as"};
constexpr std::array<std::string_view, 11> kSelfCues = {"我在",   "我用",   "我喜欢", "我的",     "我是",    "我住",
                                                        "我负责", "我擅长", "我从事", "我们公司", "我们团队"};
// The procedure and fact cues without "defined as".
constexpr std::array<std::string_view, 14> kInformativeCues = {"步骤", "流程", "首先",    "然后",  "接着",
                                                               "是",   "等于", "定义为",  "step",  "process",
                                                               "first", "then", "is",     "equals"};

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& cues) {
  for (auto cue : cues) {
    if (text.find(cue) != std::string_view::npos) return true;
  }
  return false;
}

// RE2 objects cannot be copied, so the rule array is constructed in place. In a rewrite, \1 stands
// for the pattern's first group.
struct ScrubRule {
  RE2 re;
  std::string rewrite;
  ScrubRule(const char* pattern, const char* with) : re(pattern), rewrite(with) {}
};

// Compiled once; RE2's \b, \d and \s are the ASCII classes.
const std::array<ScrubRule, 6>& scrubRules() {
  // Rules run in this order, each on the previous one's output. The key-value rule keeps the key's
  // name and drops the value up to the next whitespace: "api_key=abc123 and more" becomes
  // "api_key: [REDACTED] and more". A marker left by the first rule as such a value is simply
  // replaced by itself.
  static const std::array<ScrubRule, 6> rules = {
      ScrubRule(R"((?i)\bsk-[A-Za-z0-9]{8,}\b)", "[REDACTED]"),
      ScrubRule(R"((?i)\b(password|passwd|pwd|token|secret|api[_-]?key|access[_-]?key|private[_-]?key)\b\s*[:=]\s*\S+)",
                R"(\1: [REDACTED])"),
      ScrubRule(R"(\bAKID[A-Za-z0-9]{10,}\b)", "[REDACTED]"),
      ScrubRule(R"(\b[1-9]\d{5}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)", "[REDACTED]"),
      ScrubRule(R"(\b1[3-9]\d{9}\b)", "[REDACTED]"),
      ScrubRule(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", "[REDACTED]"),
  };
  return rules;
}

}  // namespace

std::pair<std::string, double> classifyMessage(std::string_view content) {
  const std::string lower = ToLower(content);
  // Procedure cues win when both kinds occur: "the first step is" gives 0.7, not 0.6.
  if (containsAny(lower, kProcedureCues)) return {"procedure", 0.7};
  if (containsAny(lower, kFactCues)) return {"fact", 0.6};
  return {"", 0};
}

bool isUserSelfStatement(std::string_view content) { return containsAny(ToLower(content), kSelfCues); }

std::string scrubPII(std::string_view content) {
  std::string out(content);
  for (const auto& rule : scrubRules()) RE2::GlobalReplace(&out, rule.re, rule.rewrite);
  return out;
}

std::vector<std::string> splitSentences(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t r = DecodeRune(text, i);
    const bool sep = r == U'.' || r == U'!' || r == U'?' || r == U'。' || r == U'！' || r == U'？' || r == U'\n';
    if (sep) {
      // Adjacent separators add no empty sentence, but a piece of blanks is kept. A dot inside a
      // number also splits: "3.14" gives "3" and "14".
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.append(text.substr(start, i - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool containsDefSymbol(std::string_view text) {
  return Contains(text, "：") || Contains(text, ":") || Contains(text, "＝") || Contains(text, "=");
}

bool isInformative(std::string_view text) { return containsAny(ToLower(text), kInformativeCues); }

std::string extractiveSlice(std::string_view text) {
  std::vector<std::string> sentences;
  for (auto& s : splitSentences(text)) sentences.push_back(TrimSpace(s));
  std::vector<std::string> kept;
  for (const auto& s : sentences) {
    const int64_t n = RuneCount(s);
    // From 40 code points a sentence passes on length alone; from 20 to 39 it needs a definition
    // symbol or a cue.
    if (n >= 20 && (n >= 40 || containsDefSymbol(s) || isInformative(s))) kept.push_back(s);
  }
  // Only sentences of 30 to 39 code points without symbol or cue can be picked up here, since
  // longer ones passed above.
  if (kept.empty()) {
    for (const auto& s : sentences) {
      if (RuneCount(s) >= 30) kept.push_back(s);
    }
  }
  if (kept.empty()) return TrimSpace(text);
  return Join(kept, "。");
}

// fetch_add returns the old value, so a new miner starts at "mk-1".
std::string Miner::nextID() { return "mk-" + std::to_string(id_counter_.fetch_add(1) + 1); }

Result<std::vector<MinedKnowledge>> Miner::MineConversation(const Context&, const std::vector<chat::Message>& messages,
                                                            const std::string& session_id) {
  std::vector<MinedKnowledge> out;
  for (const auto& m : messages) {
    std::string type;
    double confidence = 0;
    if (m.role == "user") {
      // User messages are judged by self-statement cues alone; procedure and fact cues play no
      // part.
      if (!features_.MineUserMessages || !isUserSelfStatement(m.content)) continue;
      type = "fact";
      confidence = 0.6;
    } else if (m.role == "assistant") {
      std::tie(type, confidence) = classifyMessage(m.content);
      if (type.empty()) continue;
    } else {
      continue;
    }
    const std::string scrubbed = scrubPII(m.content);
    // Counted after scrubbing, because the marker can change the length: an 11-digit mobile number
    // shrinks to 10 characters.
    if (RuneCount(scrubbed) < minKGContentLen) continue;
    std::string snippet = extractiveSlice(scrubbed);
    // Slicing can drop too much. A 45-character sentence followed by many short ones yields 45,
    // under the minimum of 60, so the whole scrubbed text is used.
    if (RuneCount(snippet) < minKGContentLen) snippet = scrubbed;
    MinedKnowledge k;
    k.id = nextID();
    k.session_id = session_id;
    k.message_id = m.id;
    k.knowledge_type = std::move(type);
    k.content = std::move(snippet);
    k.confidence = confidence;
    k.source_role = m.role;
    k.created_at = Time::Now();
    out.push_back(std::move(k));
  }
  return out;
}

Status Miner::Save(const Context&, MinedKnowledge* knowledge) {
  // A null record is accepted as success and nothing is stored.
  if (knowledge == nullptr) return {};
  std::unique_lock lock(mu_);
  if (knowledge->id.empty()) knowledge->id = nextID();
  if (knowledge->created_at.IsZero()) knowledge->created_at = Time::Now();
  // A record whose id is already held replaces the earlier one.
  entries_[knowledge->id] = *knowledge;
  return {};
}

Result<std::vector<MinedKnowledge>> Miner::ListByType(const Context&, const std::string& knowledge_type,
                                                      int64_t limit) {
  if (limit <= 0) limit = 50;
  std::shared_lock lock(mu_);
  std::vector<MinedKnowledge> out;
  // Ids are walked in string order, "mk-10" before "mk-2", so the limit cuts by that order and not
  // by age.
  for (const auto& [id, k] : entries_) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (knowledge_type.empty() || k.knowledge_type == knowledge_type) out.push_back(k);
  }
  return out;
}

std::shared_ptr<Miner> NewMiner(const edition::Features& features) { return std::make_shared<Miner>(features); }

}  // namespace tovarin::knowledge
