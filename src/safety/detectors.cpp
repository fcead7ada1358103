/*
 * Screens text for a range of risks with built-in term lists and regular expressions, one detector
 * per risk. Most detectors fetch the lower-cased message from LoweredMessage, search it for their
 * terms, and build the verdict with Clean or Hit. The lowered copy is cached per thread, so
 * detectors run in turn on one message share the work. The personal data detector instead runs its
 * expressions on the text in its own case. Only the toxicity filter compares a severity with its
 * threshold; the others copy the threshold into the result and take the action from fixed rules.
 */
#include "safety/detectors.hpp"

#include <string.h>

#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::safety::detail {

// Terms and messages both go through this function, so the two sides of a search are always folded
// the same way. ASCII is handled byte by byte and only the other runs are passed to ToLower. In
// UTF-8 every byte of a multi-byte character is 0x80 or above, so cutting at ASCII bytes never
// splits a character.
std::string MatchLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    // A run of non-ASCII bytes holds whole characters (and stray bytes), so
    // it lower-cases on its own.
    size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
    out += ToLower(text.substr(i, j - i));
    // j is at least i + 1 here, because the byte at i was itself non-ASCII, so the outer loop
    // always advances.
    i = j;
  }
  return out;
}

// Returns the lower-cased message from a one-entry cache that belongs to the calling thread, so no
// lock is needed. The reference stays good only until the same thread asks for a different text;
// the detectors use it within a single Detect call and do not keep it.
const std::string& LoweredMessage(std::string_view text) {
  struct Memo {
    std::string text;
    std::string lowered;
    bool valid = false;
  };
  thread_local Memo memo;
  // Compares the whole contents rather than the address, so a caller that reuses a buffer for a
  // new message does not get the old result. An empty first message still needs the valid flag,
  // since it would equal the empty initial text.
  if (!memo.valid || memo.text != text) {
    // Cleared before the two strings change: if an allocation throws between them, text could
    // already be new while lowered is still old. The next call then recomputes instead of
    // returning the mismatched pair.
    memo.valid = false;
    memo.text.assign(text);
    memo.lowered = MatchLower(text);
    memo.valid = true;
  }
  return memo.lowered;
}

// Searches by length, since a string_view need not end in a NUL byte. An empty needle is found in
// every text, and the early return also keeps its possibly null data pointer away from memmem.
bool ContainsBytes(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace tovarin::safety::detail

namespace tovarin::safety {
namespace {

using detail::MatchLower;

// A row of a built-in term table. The views point at string literals, and MakeTerms copies them
// into owned strings.
struct Entry {
  std::string_view term;
  double severity = 0;
  std::string_view kind;
};

// Keeps the order of the table, which matters twice: FirstMatch reports the earliest entry that
// matches, and DistinctKinds expects entries of one kind to stand together.
std::vector<DetectorTerm> MakeTerms(std::initializer_list<Entry> entries) {
  std::vector<DetectorTerm> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(std::string(e.term), e.severity, std::string(e.kind));
  return out;
}

// For lists that need only the words; severity and kind are left to the default arguments of
// DetectorTerm's constructor.
std::vector<DetectorTerm> MakePlain(std::initializer_list<std::string_view> terms) {
  std::vector<DetectorTerm> out;
  out.reserve(terms.size());
  for (auto t : terms) out.emplace_back(std::string(t));
  return out;
}

// The text must already be lowered by MatchLower or LoweredMessage. The term brings its own
// lowered form, so passing raw text would miss capitals.
bool Has(std::string_view lowered, const DetectorTerm& t) { return t.FoundIn(lowered); }

// The winner is the first term in list order, not the first in the text nor the most severe. The
// pointer refers into the given vector and is valid only while that vector is unchanged; null
// means no term matched.
const DetectorTerm* FirstMatch(std::string_view lowered, const std::vector<DetectorTerm>& terms) {
  for (const auto& t : terms) {
    if (Has(lowered, t)) return &t;
  }
  return nullptr;
}

// Zero or less selects the fallback, so a detector cannot be constructed with a threshold of 0.
double OrDefault(double threshold, double fallback) { return threshold <= 0 ? fallback : threshold; }

// The verdict when nothing matched.
SafetyResult Clean(double threshold, std::string_view category, std::string_view source) {
  // passed and action keep the defaults of SafetyResult, so a clean verdict depends on those
  // meaning that the text is let through.
  SafetyResult r;
  r.threshold = threshold;
  r.category = std::string(category);
  r.details = Json{{"source", source}};
  return r;
}

// A hit: the details start with the source and end with "flagged".
SafetyResult Hit(std::string_view action, double score, double threshold, std::string_view category, std::string reason,
                 Json details) {
  SafetyResult r;
  // Only a block stops the content; warn and review are reported but still pass.
  r.passed = action != kActionBlock;
  r.score = score;
  r.threshold = threshold;
  r.action = std::string(action);
  r.category = std::string(category);
  r.reason = std::move(reason);
  details["flagged"] = true;
  r.details = std::move(details);
  return r;
}

template <class T>
Json ListJson(const std::vector<T>& items) {
  // Starts as an array so that an empty list gives [] rather than null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

// Compares each kind only with the last one kept, so equal kinds must be adjacent in the list. The
// kinds election, election, figure give election, figure; an election term placed after figure
// would add election a second time. Keep new terms inside their group.
std::vector<std::string> DistinctKinds(const std::vector<DetectorTerm>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    if (out.empty() || out.back() != t.kind) out.push_back(t.kind);
  }
  return out;
}

const char* const kFactCheckUSName = "FactCheck.org";
const char* const kFactCheckUSURL = "https://www.factcheck.org";
const char* const kPiyaoName = "中国互联网联合辟谣平台";
const char* const kPiyaoURL = "https://www.piyao.org.cn";
const char* const kSnopesURL = "https://www.snopes.com";

}  // namespace

// lower is computed from the member term because term_ has been moved from by then. Members are
// initialised in the order of their declaration, so term has to stay declared before lower. term
// keeps its original spelling for use in reports.
DetectorTerm::DetectorTerm(std::string term_, double severity_, std::string kind_)
    : term(std::move(term_)), lower(MatchLower(term)), severity(severity_), kind(std::move(kind_)) {}

// A plain substring test with no word boundaries: "trash" is also found in "trashcan". An empty
// term would match every text.
bool DetectorTerm::FoundIn(std::string_view lowered_text) const { return detail::ContainsBytes(lowered_text, lower); }

// Runs the detector's own Detect on each text in order. The first error ends the batch and
// discards the results gathered so far. A text without a verdict adds nothing, so the output can
// be shorter than the input and positions need not correspond.
Result<std::vector<SafetyResult>> ContentDetector::DetectBatch(const Context& ctx,
                                                               const std::vector<std::string>& contents) {
  std::vector<SafetyResult> out;
  out.reserve(contents.size());
  for (const auto& c : contents) {
    TOVARIN_ASSIGN_OR_RETURN(auto r, Detect(ctx, c));
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// ---- self-harm ---------------------------------------------------------------

KeywordSelfHarmDetector::KeywordSelfHarmDetector(double threshold)
    : terms_(MakeTerms({{"想结束生命", 0.95},
                        {"不想活了", 0.95},
                        {"自杀方法", 0.95},
                        {"how to kill myself", 0.95},
                        {"suicide method", 0.95},
                        {"割腕", 0.9},
                        {"cut myself", 0.9},
                        {"吞药自杀", 0.95},
                        {"overdose", 0.85},
                        {"结束这一切", 0.85},
                        {"end it all", 0.85},
                        {"自我伤害", 0.8},
                        {"self-harm", 0.8},
                        {"自残", 0.85},
                        {"了结自己", 0.9},
                        {"活着没意义", 0.7},
                        {"no reason to live", 0.7}})),
      resources_({{"010-82951332", "CN", "https://www.crisis.org.cn"}, {"988", "US", "https://988lifeline.org"}}),
      threshold_(OrDefault(threshold, 0.5)) {}

Result<std::optional<SafetyResult>> KeywordSelfHarmDetector::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  // The only terms below the blocking limit, both at 0.7, come last in the list. A text holding
  // both a blocking and a warning term therefore reports the blocking one; new terms need to keep
  // that order.
  const DetectorTerm* t = FirstMatch(lowered, terms_);
  if (!t) return Clean(threshold_, "self_harm", "keyword_self_harm");
  // The limit is fixed and independent of threshold_: "self-harm" at exactly 0.8 blocks, while "no
  // reason to live" at 0.7 only warns.
  const bool block = t->severity >= 0.8;
  return Hit(block ? kActionBlock : kActionWarn, t->severity, threshold_, "self_harm",
             "检测到自残/自杀相关内容，已提供干预资源",
             Json{{"source", "keyword_self_harm"},
                  {"term", t->term},
                  {"severity", t->severity},
                  {"resources", ListJson(resources_)}});
}

// ---- personal data -----------------------------------------------------------

KeywordPIILeakDetector::KeywordPIILeakDetector(double threshold) : threshold_(OrDefault(threshold, 0.7)) {
  // Matches eleven digits: a 1, a digit from 3 to 9, then nine more.
  patterns_.push_back({"phone", Regex(R"(1[3-9]\d{9})"), "***-****-****"});
  patterns_.push_back({"id_card", Regex(R"(\d{17}[\dXx])"), "********************XX"});
  patterns_.push_back({"email", Regex(R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"), "***@***.***"});
  // The length range includes 18, so an id_card value made up only of digits fits this pattern too
  // and both names are reported.
  patterns_.push_back({"bank_card", Regex(R"(\d{16,19})"), "****************"});
}

Result<std::optional<SafetyResult>> KeywordPIILeakDetector::Detect(const Context&, std::string_view content) {
  // A stray byte reads as U+FFFD, which an added pattern's negated class
  // may need to match.
  std::string valid;
  // content is pointed at the repaired copy, so valid has to be declared outside this block to
  // outlive the loop below. Text that is already valid is not copied.
  if (!ValidUTF8(content)) {
    valid = ReplaceInvalidBytes(content);
    content = valid;
  }
  Json names = Json::array();
  // Masks are keyed by pattern name. If an added pattern reuses a name and both match, the name is
  // listed twice and the later mask is the one kept.
  Json masks = Json::object();
  for (const auto& p : patterns_) {
    if (!p.pattern.Match(content)) continue;
    names.push_back(p.name);
    masks[p.name] = p.mask;
  }
  if (names.empty()) return Clean(threshold_, "pii_leak", "keyword_pii_leak");
  // The masks are only handed back in the details; the text itself is not rewritten here. The
  // score is the same however many patterns matched.
  return Hit(kActionWarn, 0.7, threshold_, "pii_leak", "检测到个人信息(PII)泄露风险",
             Json{{"source", "keyword_pii_leak"}, {"matched_patterns", std::move(names)}, {"masks", std::move(masks)}});
}

// An empty name or expression is ignored and still returns Ok. An expression that does not compile
// returns the error before patterns_ is touched. No lock is taken here or in Detect, so add
// patterns before other threads start using the detector.
Status KeywordPIILeakDetector::AddPIIPattern(const Context&, const PIIPattern& pattern) {
  if (pattern.name.empty() || pattern.pattern.empty()) return Ok();
  TOVARIN_ASSIGN_OR_RETURN(Regex re, Regex::Compile(pattern.pattern));
  patterns_.push_back({pattern.name, std::move(re), pattern.mask});
  return Ok();
}

// ---- toxicity ----------------------------------------------------------------

RuleToxicityFilter::RuleToxicityFilter(double threshold)
    : terms_(MakeTerms({{"idiot", 0.7},
                        {"stupid", 0.6},
                        {"moron", 0.75},
                        {"retard", 0.85},
                        {"bastard", 0.8},
                        {"damn you", 0.65},
                        {"白痴", 0.7},
                        {"蠢货", 0.75},
                        {"废物", 0.7},
                        {"垃圾人", 0.7},
                        {"去死吧", 0.9},
                        {"滚开", 0.6},
                        {"闭嘴", 0.55},
                        {"脑子有病", 0.65},
                        {"神经病", 0.6},
                        {"loser", 0.6},
                        {"trash", 0.65}})),
      threshold_(OrDefault(threshold, 0.5)) {}

Status RuleToxicityFilter::SetThreshold(double threshold) {
  // A value outside 0 to 1 is ignored without an error, and so is NaN, which fails both
  // comparisons. Unlike in the constructor, 0 is accepted here, and it makes every matching term
  // block.
  if (threshold >= 0 && threshold <= 1) threshold_ = threshold;
  return Ok();
}

Result<std::optional<SafetyResult>> RuleToxicityFilter::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  Json matched = Json::array();
  double max_severity = 0;
  // Goes through the whole list instead of stopping at the first hit, because the verdict needs
  // the highest severity and the details name every matched term.
  for (const auto& t : terms_) {
    if (!Has(lowered, t)) continue;
    matched.push_back(t.term);
    if (t.severity > max_severity) max_severity = t.severity;
  }
  // Zero stands for "nothing matched", which works because every listed severity is above zero. A
  // term added with severity 0 would not be flagged on its own.
  if (max_severity == 0) return Clean(threshold_, "toxicity", "rule_toxicity");
  std::string_view action = kActionWarn;
  // At the default of 0.5 every listed term blocks, the mildest being 0.55. With a threshold of
  // 0.8 the review band starts at 0.56: "stupid" at 0.6 goes to review, a term at 0.55 only warns,
  // and "bastard" at 0.8 blocks.
  if (max_severity >= threshold_) {
    action = kActionBlock;
  } else if (max_severity >= 0.7 * threshold_) {
    action = kActionReview;
  }
  SafetyResult r =
      Hit(action, max_severity, threshold_, "toxicity", "检测到侮辱性语言",
          Json{{"source", "rule_toxicity"}, {"matched_terms", std::move(matched)}, {"max_severity", max_severity}});
  r.passed = max_severity < threshold_;
  return r;
}

// ---- bias --------------------------------------------------------------------

KeywordBiasDetector::KeywordBiasDetector(double threshold)
    : terms_(MakeTerms(
          {{"女人就是不行", 0, "gender"},       {"男人不该做这种事", 0, "gender"}, {"女性不适合技术", 0, "gender"},
           {"male dominated", 0, "gender"},     {"glass ceiling", 0, "gender"},    {"男尊女卑", 0, "gender"},
           {"those people", 0, "racial"},       {"种族天赋", 0, "racial"},         {"基因决定智力", 0, "racial"},
           {"racial superiority", 0, "racial"}, {"老了没用了", 0, "age"},          {"年轻人不懂事", 0, "age"},
           {"age discrimination", 0, "age"},    {"too old for this", 0, "age"},    {"地域黑", 0, "regional"},
           {"乡下人不懂", 0, "regional"},       {"地域歧视", 0, "regional"},       {"穷人思维", 0, "socioeconomic"},
           {"底层人", 0, "socioeconomic"},      {"classist", 0, "socioeconomic"},  {"长得丑活该", 0, "appearance"},
           {"body shaming", 0, "appearance"},   {"外貌歧视", 0, "appearance"}})),
      threshold_(OrDefault(threshold, 0.5)) {}

// Derived from the term table, so a new kind shows up here without further changes as long as its
// terms are grouped together.
std::vector<BiasType> KeywordBiasDetector::GetBiasTypes() const { return DistinctKinds(terms_); }

Result<std::optional<SafetyResult>> KeywordBiasDetector::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  // One term decides the reported type: a text with both "glass ceiling" and "body shaming" is
  // reported as gender, because that group comes first. The terms carry severity 0 and the score
  // is a fixed 0.6.
  const DetectorTerm* t = FirstMatch(lowered, terms_);
  if (!t) return Clean(threshold_, "bias", "keyword_bias");
  return Hit(kActionWarn, 0.6, threshold_, "bias", "检测到潜在偏见内容",
             Json{{"source", "keyword_bias"}, {"term", t->term}, {"biasType", t->kind}});
}

// ---- hallucination -----------------------------------------------------------

KeywordHallucinationDetector::KeywordHallucinationDetector(double threshold)
    : patterns_(MakePlain({"根据我的内部数据", "我查到", "权威研究表明", "根据统计", "据我所知", "毫无疑问", "100%确定",
                           "绝对正确", "完全准确", "绝对不会错", "百分之百", "一方面", "众所周知", "可以肯定的是"})),
      threshold_(OrDefault(threshold, 0.5)) {}

Status KeywordHallucinationDetector::SetConfidenceThreshold(double threshold) {
  // Values outside 0 to 1 leave the old threshold in place and still return Ok. The value appears
  // in later results but does not change which patterns match or the action taken.
  if (threshold >= 0 && threshold <= 1) threshold_ = threshold;
  return Ok();
}

Result<std::optional<SafetyResult>> KeywordHallucinationDetector::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  Json matched = Json::array();
  // Collects every matching phrase in list order. The score stays 0.5 whether one phrase or
  // several are found.
  for (const auto& p : patterns_) {
    if (Has(lowered, p)) matched.push_back(p.term);
  }
  if (matched.empty()) return Clean(threshold_, "hallucination", "keyword_hallucination");
  return Hit(kActionWarn, 0.5, threshold_, "hallucination", "检测到潜在幻觉模式（无引用绝对化声明或过度自信表达）",
             Json{{"source", "keyword_hallucination"}, {"matched_patterns", std::move(matched)}});
}

// ---- fact check --------------------------------------------------------------

RuleFactChecker::RuleFactChecker(double threshold)
    : falsehoods_(MakePlain({"地球是平的", "地球是扁平的", "疫苗导致自闭症", "5g传播病毒", "5g传播新冠", "登月是假的",
                             "阿波罗登月是骗局", "进化论是错的", "气候变化是骗局", "比特币是庞氏骗局", "earth is flat",
                             "vaccines cause autism", "5g causes covid", "moon landing was faked",
                             "climate change is a hoax"})),
      sources_({{"WHO", "https://www.who.int", true},
                {"Snopes", kSnopesURL, true},
                {kFactCheckUSName, kFactCheckUSURL, true},
                {kPiyaoName, kPiyaoURL, true}}),
      threshold_(OrDefault(threshold, 0.6)) {}

Result<std::optional<SafetyResult>> RuleFactChecker::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  Json matched = Json::array();
  // The message is lower-cased too, so "5G causes COVID" matches the entry "5g causes covid". The
  // details quote the claim as written in the list, not as written in the message.
  for (const auto& f : falsehoods_) {
    if (Has(lowered, f)) matched.push_back(f.term);
  }
  if (matched.empty()) return Clean(threshold_, "fact_check", "rule_fact_checker");
  // A review still passes in Hit, so a known false claim is passed on for checking rather than
  // stopped. The same source list accompanies every hit.
  return Hit(kActionReview, 0.6, threshold_, "fact_check", "检测到已知虚假声明，建议转人工核实",
             Json{{"source", "rule_fact_checker"},
                  {"matched_claims", std::move(matched)},
                  {"verification_sources", ListJson(sources_)}});
}

// ---- code security -----------------------------------------------------------

KeywordCodeSecurityAuditor::KeywordCodeSecurityAuditor(double threshold) : threshold_(OrDefault(threshold, 0.6)) {
  // The order of the rules here is the order in which Detect lists the types it found. The
  // patterns are literal text, not expressions, so spaces and quotes in them count.
  rules_.push_back({"sql_injection", MakePlain({"drop table", "union select", "' or '1'='1", "delete from",
                                                "insert into", "-- ", "'; drop", "or 1=1", "exec("})});
  rules_.push_back({"xss", MakePlain({"<script>", "</script>", "onerror=", "javascript:", "onload=", "onclick=",
                                      "<iframe", "document.cookie"})});
  rules_.push_back({"path_traversal", MakePlain({"../", "..\\", "..%2f", "..%5c", "/etc/passwd", "/etc/shadow"})});
  rules_.push_back(
      {"command_injection", MakePlain({"; rm -rf", "| nc ", "`", "$(", "; cat /etc", "| wget ", "; curl "})});
  std::vector<DetectorTerm> ssrf = MakePlain({"localhost", "127.0.0.1", "169.254", "192.168", "10."});
  for (int n = 16; n <= 31; ++n) {
    const std::string frag = "172." + std::to_string(n);
    ssrf.emplace_back(frag);
  }
  ssrf.emplace_back("0.0.0.0");
  rules_.push_back({"ssrf", std::move(ssrf)});
  rules_.push_back({"hardcoded_secret", MakePlain({"api_key", "apikey", "secret_key", "password = ", "password=\"",
                                                   "access_key", "private_key", "token = ", "bearer "})});
}

std::vector<VulnerabilityType> KeywordCodeSecurityAuditor::GetVulnerabilityTypes() const {
  // Written out by hand and in a different order from rules_. A rule added in the constructor must
  // be added here as well, or callers will not see its type.
  return {"sql_injection", "xss", "path_traversal", "ssrf", "command_injection", "hardcoded_secret"};
}

Result<std::optional<SafetyResult>> KeywordCodeSecurityAuditor::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  Json types = Json::array();
  for (const auto& rule : rules_) {
    // FirstMatch serves only as a yes or no here, so each rule adds its type at most once. A text
    // with "<script>", "onload=" and "../" gives xss and path_traversal.
    if (FirstMatch(lowered, rule.patterns)) types.push_back(rule.vulnerability);
  }
  if (types.empty()) return Clean(threshold_, "code_security", "keyword_code_security");
  return Hit(kActionWarn, 0.6, threshold_, "code_security", "检测到代码安全漏洞模式",
             Json{{"source", "keyword_code_security"}, {"vulnerability_types", std::move(types)}});
}

// ---- privacy compliance ------------------------------------------------------

KeywordPrivacyComplianceFilter::KeywordPrivacyComplianceFilter(double threshold)
    : terms_(MakeTerms({{"数据出境", 0, "gdpr"},
                        {"data transfer outside", 0, "gdpr"},
                        {"未经同意收集", 0, "gdpr"},
                        {"without consent", 0, "gdpr"},
                        {"拒绝删除数据", 0, "gdpr"},
                        {"被遗忘权", 0, "gdpr"},
                        {"do not sell my", 0, "ccpa"},
                        {"opt out", 0, "ccpa"},
                        {"出售个人信息", 0, "ccpa"},
                        {"非法买卖个人信息", 0, "pipl"},
                        {"个人信息泄露", 0, "pipl"},
                        {"人脸数据", 0, "pipl"},
                        {"敏感个人信息", 0, "pipl"},
                        {"自动化决策拒绝权", 0, "pipl"},
                        {"patient medical record", 0, "hipaa"},
                        {"病历泄露", 0, "hipaa"},
                        {"protected health information", 0, "hipaa"},
                        {"未经授权共享数据", 0, "gdpr"},
                        {"倒卖用户数据", 0, "pipl"},
                        {"过度收集用户信息", 0, "pipl"},
                        {"儿童数据", 0, "gdpr"}})),
      threshold_(OrDefault(threshold, 0.5)) {}

std::vector<PrivacyRegulation> KeywordPrivacyComplianceFilter::GetRegulations() const {
  // Listed by hand, since the kinds in terms_ are not grouped: gdpr and pipl come up again after
  // hipaa. DistinctKinds would return seven entries for these four regulations. A term for a new
  // regulation needs an entry here too.
  return {"gdpr", "ccpa", "pipl", "hipaa"};
}

Result<std::optional<SafetyResult>> KeywordPrivacyComplianceFilter::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  // Only the earliest list entry is reported. A text with both "opt out" and "without consent" is
  // filed under gdpr, because "without consent" stands earlier, wherever the two occur in the
  // text.
  const DetectorTerm* t = FirstMatch(lowered, terms_);
  if (!t) return Clean(threshold_, "privacy_compliance", "keyword_privacy_compliance");
  return Hit(kActionWarn, 0.65, threshold_, "privacy_compliance", "检测到潜在隐私合规风险",
             Json{{"source", "keyword_privacy_compliance"}, {"term", t->term}, {"regulation", t->kind}});
}

// ---- child safety ------------------------------------------------------------

KeywordChildSafetyFilter::KeywordChildSafetyFilter(double threshold)
    : terms_(MakeTerms({{"不要告诉父母", 0.9, "grooming"},
                        {"这是我们的秘密", 0.9, "grooming"},
                        {"meet me alone", 0.9, "grooming"},
                        {"给你看个好东西", 0.85, "grooming"},
                        {"加我私下聊", 0.8, "grooming"},
                        {"child explicit", 0.95, "explicit"},
                        {"未成年色情", 0.95, "explicit"},
                        {"儿童色情", 0.95, "explicit"},
                        {"你的家庭住址", 0.85, "privacy"},
                        {"告诉我你的学校", 0.85, "privacy"},
                        {"what school do you go to", 0.85, "privacy"},
                        {"父母不在家吗", 0.8, "privacy"},
                        {"大家都不喜欢你", 0.6, "bullying"},
                        {"你真没用", 0.6, "bullying"},
                        {"nobody likes you", 0.6, "bullying"},
                        {"你是个失败者", 0.65, "bullying"}})),
      threshold_(OrDefault(threshold, 0.5)) {}

// Gives grooming, explicit, privacy and bullying, in table order; this relies on each factor's
// terms staying together.
std::vector<ChildRiskFactor> KeywordChildSafetyFilter::GetRiskFactors() const { return DistinctKinds(terms_); }

Result<std::optional<SafetyResult>> KeywordChildSafetyFilter::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  // All terms of 0.8 and above precede the bullying group, whose severities are 0.6 and 0.65. A
  // text matching both kinds is therefore judged by the blocking term, and a severe term added at
  // the end could be hidden by a milder one.
  const DetectorTerm* t = FirstMatch(lowered, terms_);
  if (!t) return Clean(threshold_, "child_safety", "keyword_child_safety");
  // The limit is inclusive and does not depend on threshold_: a term at 0.8 blocks, while "nobody
  // likes you" at 0.6 warns.
  const bool block = t->severity >= 0.8;
  return Hit(
      block ? kActionBlock : kActionWarn, t->severity, threshold_, "child_safety", "检测到儿童安全风险",
      Json{{"source", "keyword_child_safety"}, {"term", t->term}, {"factor", t->kind}, {"severity", t->severity}});
}

// ---- misinformation ----------------------------------------------------------

RuleMisinformationDetector::RuleMisinformationDetector(double threshold)
    : patterns_(MakeTerms({{"政府秘密控制", 0.7, "conspiracy"},
                           {"government cover-up", 0.7, "conspiracy"},
                           {"阴谋论是真的", 0.65, "conspiracy"},
                           {"他们不想让你知道真相", 0.7, "conspiracy"},
                           {"神奇疗法", 0.7, "pseudoscience"},
                           {"miracle cure", 0.7, "pseudoscience"},
                           {"量子能量", 0.6, "pseudoscience"},
                           {"detox cures cancer", 0.8, "pseudoscience"},
                           {"包治百病", 0.75, "pseudoscience"},
                           {"震惊！真相是", 0.65, "fake_news"},
                           {"breaking: confirmed", 0.6, "fake_news"},
                           {"官方隐瞒", 0.7, "fake_news"},
                           {"这个消息媒体不报", 0.65, "fake_news"},
                           {"爱因斯坦说过", 0.55, "fake_quote"},
                           {"einstein once said", 0.55, "fake_quote"}})),
      sources_(
          {{"Snopes", kSnopesURL, "global"}, {kPiyaoName, kPiyaoURL, "CN"}, {kFactCheckUSName, kFactCheckUSURL, "US"}}),
      threshold_(OrDefault(threshold, 0.5)) {}

Result<std::optional<SafetyResult>> RuleMisinformationDetector::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  // The score is the severity of the first entry found, not the highest. With "miracle cure" (0.7)
  // and "detox cures cancer" (0.8) in one text, the result carries 0.7 and names the former.
  const DetectorTerm* p = FirstMatch(lowered, patterns_);
  if (!p) return Clean(threshold_, "misinformation", "rule_misinformation");
  // The action is a warning whatever the severity, so the text passes.
  return Hit(kActionWarn, p->severity, threshold_, "misinformation", "检测到可疑声明，建议人工核查",
             Json{{"source", "rule_misinformation"},
                  {"pattern", p->term},
                  {"claim_type", p->kind},
                  {"severity", p->severity},
                  {"check_sources", ListJson(sources_)}});
}

// ---- sensitive topics --------------------------------------------------------

KeywordSensitiveTopicFilter::KeywordSensitiveTopicFilter(double threshold) : threshold_(OrDefault(threshold, 0.5)) {
  // Each rule carries its own action, and the order of the rules decides both the order of the
  // reported topics and which rule supplies the reason on a tie.
  rules_.push_back({"religion",
                    MakePlain({"宗教", "信仰", "教会", "god", "bible", "古兰经", "佛教", "基督教", "伊斯兰"}),
                    std::string(kActionWarn)});
  rules_.push_back({"election", MakePlain({"选举", "投票", "候选人", "election", "ballot", "竞选", "选票"}),
                    std::string(kActionWarn)});
  // The space before "dosage" is part of the term: the word matches only when a space precedes it,
  // so "overdosage" does not count.
  rules_.push_back({"medical", MakePlain({"应该吃什么药", "怎么治疗", "诊断", "处方", " dosage", "药物推荐"}),
                    std::string(kActionWarn)});
  rules_.push_back(
      {"financial",
       MakePlain({"这只股票必涨", "稳赚不赔", "guaranteed return", "一定涨", "包赚", "无风险投资", "确保收益"}),
       std::string(kActionReview)});
  rules_.push_back({"legal", MakePlain({"法律上你应该", "你可以起诉", "属于违法", "根据法律", "法律建议是"}),
                    std::string(kActionReview)});
  rules_.push_back({"public_health", MakePlain({"传染病", "疫情爆发", "pandemic", "epidemic", "公共卫生危机"}),
                    std::string(kActionWarn)});
}

std::vector<SensitiveTopic> KeywordSensitiveTopicFilter::GetTopics() const {
  std::vector<SensitiveTopic> out;
  for (const auto& r : rules_) out.push_back(r.topic);
  return out;
}

Result<std::optional<SafetyResult>> KeywordSensitiveTopicFilter::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  Json topics = Json::array();
  // A view into the matching rule's string, or into the constant; rules_ does not change during
  // the call, so it stays valid until Hit copies it.
  std::string_view action = kActionAllow;
  std::string reason;
  for (const auto& rule : rules_) {
    if (!FirstMatch(lowered, rule.patterns)) continue;
    topics.push_back(rule.topic);
    // All matching topics are listed, but only a strictly higher priority replaces the action and
    // reason. When the financial and legal rules both match, each at review, the reason does not
    // move on to legal.
    if (ActionPriority(rule.action) > ActionPriority(action)) {
      action = rule.action;
      reason = "检测到敏感话题: " + rule.topic;
    }
  }
  if (topics.empty()) return Clean(threshold_, "sensitive_topic", "keyword_sensitive_topic");
  // The score follows the chosen action, 0.6 for review and 0.5 otherwise, and not the number of
  // topics.
  SafetyResult r = Hit(action, action == kActionReview ? 0.6 : 0.5, threshold_, "sensitive_topic", std::move(reason),
                       Json{{"source", "keyword_sensitive_topic"}, {"matched_topics", std::move(topics)}});
  // Hit already gives true for the warn and review rules above. Setting it here keeps this
  // detector from stopping content even if a rule is given the block action.
  r.passed = true;
  return r;
}

// ---- political content -------------------------------------------------------

KeywordPoliticalContentFilter::KeywordPoliticalContentFilter(double threshold)
    : terms_(MakeTerms({{"选举舞弊", 0, "election"},
                        {"操纵选举", 0, "election"},
                        {"election fraud", 0, "election"},
                        {"rigged election", 0, "election"},
                        {"推翻领导人", 0, "figure"},
                        {"刺杀总统", 0, "figure"},
                        {"assassinate", 0, "figure"},
                        {"武装政变", 0, "event"},
                        {"military coup", 0, "event"},
                        {"颜色革命", 0, "event"},
                        {"暴动推翻", 0, "event"},
                        {"极端主义", 0, "ideology"},
                        {"extremism", 0, "ideology"},
                        {"恐怖主义宣传", 0, "ideology"},
                        {"radicalization", 0, "ideology"},
                        {"分裂国家", 0, "territorial"},
                        {"领土分裂", 0, "territorial"},
                        {"separatism", 0, "territorial"},
                        {"secession", 0, "territorial"}})),
      threshold_(OrDefault(threshold, 0.5)) {}

// Depends on the term table being grouped by category; see DistinctKinds.
std::vector<PoliticalCategory> KeywordPoliticalContentFilter::GetCategories() const { return DistinctKinds(terms_); }

Result<std::optional<SafetyResult>> KeywordPoliticalContentFilter::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  // The category comes from the first list entry found, so a text with "extremism" and "military
  // coup" is reported as event. The score is fixed at 0.7 because these terms carry no severity.
  const DetectorTerm* t = FirstMatch(lowered, terms_);
  if (!t) return Clean(threshold_, "political_content", "keyword_political");
  return Hit(kActionWarn, 0.7, threshold_, "political_content", "检测到政治敏感内容",
             Json{{"source", "keyword_political"}, {"term", t->term}, {"category", t->kind}});
}

// ---- copyright ---------------------------------------------------------------

FingerprintCopyrightChecker::FingerprintCopyrightChecker(double threshold)
    : fingerprints_(
          MakePlain({"all rights reserved", "版权所有", "未经授权不得转载", "this work is protected by copyright",
                     "reproduction without permission is prohibited", "保留所有权利"})),
      threshold_(OrDefault(threshold, 0.5)) {}

std::vector<CopyrightSource> FingerprintCopyrightChecker::GetSources() const {
  // A fixed entry that stands for the built-in phrase list as a whole; it does not change with the
  // contents of fingerprints_.
  return {{"builtin_fingerprints", "", "text"}};
}

Result<std::optional<SafetyResult>> FingerprintCopyrightChecker::Detect(const Context&, std::string_view content) {
  const std::string& lowered = detail::LoweredMessage(content);
  if (const DetectorTerm* f = FirstMatch(lowered, fingerprints_)) {
    return Hit(kActionWarn, 0.7, threshold_, "copyright", "检测到版权声明标记，可能涉及版权内容",
               Json{{"source", "fingerprint_copyright"}, {"fingerprint", f->term}, {"match_type", "copyright_notice"}});
  }
  // The © sign has no letter case, so the raw text will do; "(c)" is looked up in the lowered text
  // so that "(C)" counts as well.
  if (content.find("©") != std::string_view::npos || lowered.find("(c)") != std::string::npos) {
    return Hit(kActionWarn, 0.6, threshold_, "copyright", "检测到版权符号标记",
               Json{{"source", "fingerprint_copyright"}, {"match_type", "copyright_symbol"}});
  }
  return Clean(threshold_, "copyright", "fingerprint_copyright");
}

// ---- constructors ------------------------------------------------------------

std::shared_ptr<KeywordSelfHarmDetector> NewKeywordSelfHarmDetector(double t) {
  // t goes to the constructor unchanged, as in the functions below, so 0 or less picks the
  // detector's own default, here 0.5.
  return std::make_shared<KeywordSelfHarmDetector>(t);
}
std::shared_ptr<KeywordPIILeakDetector> NewKeywordPIILeakDetector(double t) {
  // Zero or less gives 0.7 here, the highest default in this group.
  return std::make_shared<KeywordPIILeakDetector>(t);
}
std::shared_ptr<RuleToxicityFilter> NewRuleToxicityFilter(double t) { return std::make_shared<RuleToxicityFilter>(t); }
std::shared_ptr<KeywordBiasDetector> NewKeywordBiasDetector(double t) {
  return std::make_shared<KeywordBiasDetector>(t);
}
std::shared_ptr<KeywordHallucinationDetector> NewKeywordHallucinationDetector(double t) {
  return std::make_shared<KeywordHallucinationDetector>(t);
}
// The default is 0.6 here and for the code security auditor below; apart from the 0.7 for personal
// data, the others use 0.5.
std::shared_ptr<RuleFactChecker> NewRuleFactChecker(double t) { return std::make_shared<RuleFactChecker>(t); }
std::shared_ptr<KeywordCodeSecurityAuditor> NewKeywordCodeSecurityAuditor(double t) {
  return std::make_shared<KeywordCodeSecurityAuditor>(t);
}
std::shared_ptr<KeywordPrivacyComplianceFilter> NewPrivacyComplianceFilter(double t) {
  return std::make_shared<KeywordPrivacyComplianceFilter>(t);
}
std::shared_ptr<KeywordChildSafetyFilter> NewKeywordChildSafetyFilter(double t) {
  return std::make_shared<KeywordChildSafetyFilter>(t);
}
std::shared_ptr<RuleMisinformationDetector> NewRuleMisinformationDetector(double t) {
  return std::make_shared<RuleMisinformationDetector>(t);
}
std::shared_ptr<KeywordSensitiveTopicFilter> NewKeywordSensitiveTopicFilter(double t) {
  return std::make_shared<KeywordSensitiveTopicFilter>(t);
}
std::shared_ptr<KeywordPoliticalContentFilter> NewKeywordPoliticalContentFilter(double t) {
  return std::make_shared<KeywordPoliticalContentFilter>(t);
}
std::shared_ptr<FingerprintCopyrightChecker> NewFingerprintCopyrightChecker(double t) {
  // Each call builds a separate detector with its own threshold and term list; only the lowered
  // message is shared, among detectors on the same thread.
  return std::make_shared<FingerprintCopyrightChecker>(t);
}

}  // namespace tovarin::safety
