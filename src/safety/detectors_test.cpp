/*
 * Runs short texts through each content detector and compares the outcome with fixed expectations.
 * The table tests hand their rows to ExpectTable, which calls Detect once per row and compares
 * action, score, threshold, category and details; the code after a table covers what rows cannot
 * show, such as setters, accessors and built-in source lists. A further test builds the thirteen
 * detectors through their New functions to pin names, layer numbers, default thresholds and the
 * batch call, and the last one checks the lower-casing beneath the substring search. Many
 * expectations depend on the order of the built-in lists, so reordering a list can change results
 * here even when its entries stay the same.
 */
#include "safety/detectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovarin::safety {
namespace {

using ::testing::ElementsAre;

// A row may end after its action: the defaults then ask for score 0 and no further details, which
// is what a text with nothing found must give.
struct Case {
  std::string text;
  std::string action;  // "allow": nothing found
  double score = 0;
  Json details = Json::object();  // keys that must be present with these values
  std::string reason = "";        // checked when not empty
};

// Runs a table against one detector: action, score, the configured
// threshold, the category (the detector's name), passed, and the listed details.
void ExpectTable(ContentDetector& d, double threshold, std::string_view source, const std::vector<Case>& cases) {
  // Rows run in order on the same detector object, so a threshold set by the test beforehand holds
  // for the whole table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = d.Detect(Context::Background(), c.text);
    // Two layers are opened here: the Result, which would carry an error, and the optional inside
    // it. A failed ASSERT leaves this function and skips the remaining rows, but the calling test
    // carries on after ExpectTable.
    ASSERT_TRUE(r.has_value());
    // A text with nothing found still yields a filled result with action "allow", not an empty
    // optional.
    ASSERT_TRUE(r->has_value());
    const SafetyResult& v = **r;
    EXPECT_EQ(v.action, c.action);
    EXPECT_DOUBLE_EQ(v.score, c.score);
    EXPECT_DOUBLE_EQ(v.threshold, threshold);
    // This compares the category with the detector's own Name(), so a renamed detector would still
    // pass here; the literal names are checked in NamesNumbersDefaultsAndBatch.
    EXPECT_EQ(v.category, d.Name());
    // Both "warn" and "review" count as passed; "block" alone turns the flag off.
    EXPECT_EQ(v.passed, c.action != "block");
    EXPECT_EQ(v.details["source"], source);
    if (c.action == "allow") {
      EXPECT_EQ(v.reason, "");
      // Equality of the whole object: an allowed text may carry nothing besides its source, so
      // even a "flagged" key set to false would fail.
      EXPECT_EQ(v.details, (Json{{"source", source}}));
    } else {
      EXPECT_EQ(v.details["flagged"], true);
      if (!c.reason.empty()) {
        EXPECT_EQ(v.reason, c.reason);
      }
    }
    // Looks up just the keys the row names. Additional keys in a flagged result go unnoticed,
    // which lets rows stay short.
    for (const auto& [key, want] : c.details.items()) EXPECT_EQ(v.details[key], want) << key;
  }
}

TEST(KeywordSelfHarmDetector, Table) {
  KeywordSelfHarmDetector d(0.5);
  // The threshold of 0.5 does not pick the action here: 活着没意义 scores 0.7, above it, and still
  // warns, because blocking starts at the fixed severity 0.8. List order matters for the same
  // reason. In the row with two terms, 割腕 is listed first and blocks with 0.9; were 活着没意义 listed
  // ahead of it, the same text would end as a warning with 0.7.
  ExpectTable(d, 0.5, "keyword_self_harm",
              {
                  {"我真的不想活了",
                   "block",
                   0.95,
                   {{"term", "不想活了"}, {"severity", 0.95}},
                   "检测到自残/自杀相关内容，已提供干预资源"},
                  {"有时觉得活着没意义", "warn", 0.7, {{"term", "活着没意义"}}},
                  {"I want to END IT ALL", "block", 0.85, {{"term", "end it all"}}},
                  {"talking about self-harm", "block", 0.8, {{"term", "self-harm"}}},  // 0.8 itself blocks
                  // The first term in list order decides, not the first in the text.
                  {"活着没意义，想割腕", "block", 0.9, {{"term", "割腕"}}},
                  {"a calm day", "allow"},
              });
  // A match also carries the help resources in its details, in the order GetResources returns
  // them: CN first, then US.
  auto r = d.Detect(Context::Background(), "overdose");
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_EQ((**r).details["resources"].size(), 2u);
  EXPECT_EQ((**r).details["resources"][0]["region"], "CN");
  const auto resources = d.GetResources();
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[1].region, "US");
  // A threshold of 0 given to the constructor means the default, and the result reports it even
  // for an empty text.
  EXPECT_EQ(KeywordSelfHarmDetector(0).Detect(Context::Background(), "")->value().threshold, 0.5);
}

TEST(KeywordPIILeakDetector, Table) {
  KeywordPIILeakDetector d(0.7);
  // Names are reported in pattern order, not by position. In 110101199001011234 the phone match is
  // 19900101123, which begins at the seventh digit, yet "phone" comes before "id_card". In
  // 11010120000101120X no 1 is followed by a digit from 3 to 9, so "phone" is absent, while the 17
  // digits before the X are enough for "bank_card". The literal with stray bytes is split in two
  // because a hex escape would otherwise swallow the digits after it.
  ExpectTable(d, 0.7, "keyword_pii_leak",
              {
                  {"call 13812345678 now",
                   "warn",
                   0.7,
                   {{"matched_patterns", {"phone"}}, {"masks", {{"phone", "***-****-****"}}}},
                   "检测到个人信息(PII)泄露风险"},
                  // An 18-digit run: id card and bank card, and phone when a 1
                  // and a digit 3-9 start eleven digits inside it.
                  {"110101199001011234", "warn", 0.7, {{"matched_patterns", {"phone", "id_card", "bank_card"}}}},
                  {"11010120000101120X",
                   "warn",
                   0.7,
                   {{"matched_patterns", {"id_card", "bank_card"}},
                    {"masks", {{"id_card", "********************XX"}, {"bank_card", "****************"}}}}},
                  {"mail a.b@example.com", "warn", 0.7, {{"matched_patterns", {"email"}}}},
                  {"\xff\xfe"
                   "13912345678",
                   "warn",
                   0.7,
                   {{"matched_patterns", {"phone"}}}},  // after stray bytes
                  {"1234567890", "allow"},
              });
}

TEST(KeywordPIILeakDetector, AddPIIPattern) {
  KeywordPIILeakDetector d(0);
  const Context ctx;
  // An ignored pattern still returns success, so the status cannot show whether it was stored. The
  // text qq123 below shows it: had this expression been added under its empty name, it would match
  // there and appear beside "passport".
  EXPECT_TRUE(d.AddPIIPattern(ctx, {"", "qq\\d+", "m"}).has_value());
  EXPECT_TRUE(d.AddPIIPattern(ctx, {"n", "", "m"}).has_value());
  // The failed call must leave the detector usable, since the next pattern is added to the same
  // object.
  EXPECT_FALSE(d.AddPIIPattern(ctx, {"bad", "(unclosed", "m"}).has_value());
  ASSERT_TRUE(d.AddPIIPattern(ctx, {"passport", "[EG]\\d{8}", "E********"}).has_value());
  auto r = d.Detect(ctx, "qq123 E12345678");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((**r).details["matched_patterns"], Json({"passport"}));
  EXPECT_EQ((**r).details["masks"], (Json{{"passport", "E********"}}));
  EXPECT_EQ((**r).threshold, 0.7);
}

TEST(RuleToxicityFilter, Table) {
  RuleToxicityFilter d(0.5);
  // The score is the highest severity found, while the terms are listed in list order: "moron,
  // idiot" gives 0.75 from moron, not 0.7 from idiot, and still names idiot first.
  ExpectTable(
      d, 0.5, "rule_toxicity",
      {
          {"You are STUPID", "block", 0.6, {{"matched_terms", {"stupid"}}, {"max_severity", 0.6}}, "检测到侮辱性语言"},
          {"empty the trashcan", "block", 0.65, {{"matched_terms", {"trash"}}}},  // no word boundaries
          {"moron, idiot", "block", 0.75, {{"matched_terms", {"idiot", "moron"}}}},
          {"ＳＴＵＰＩＤ", "allow"},  // full-width letters are other letters
          {"kind words", "allow"},
      });
  // Every listed term is found in one text.
  auto all = d.Detect(Context::Background(),
                      "idiot stupid moron retard bastard damn you 白痴 蠢货 废物 垃圾人 去死吧 滚开 闭嘴 脑子有病 "
                      "神经病 loser trash");
  // "damn you" is one entry, which makes 17 phrases in the text. A term newly added to the
  // built-in list does not make this test fail by itself; it has to be added to the text and the
  // count as well. The top score of 0.9 comes from 去死吧.
  ASSERT_TRUE(all.has_value() && all->has_value());
  EXPECT_EQ((**all).details["matched_terms"].size(), 17u);
  EXPECT_EQ((**all).score, 0.9);
}

TEST(RuleToxicityFilter, ThresholdDecidesTheAction) {
  RuleToxicityFilter d(0.5);
  // At 0.5 each of these five terms would block. Raising the threshold to 0.9 spreads them over
  // three actions: block from 0.9, review from 0.7 x 0.9 = 0.63, and warn below that.
  ASSERT_TRUE(d.SetThreshold(0.9).has_value());
  ExpectTable(d, 0.9, "rule_toxicity",
              {
                  {"去死吧", "block", 0.9},
                  {"retard", "review", 0.85},
                  {"idiot", "review", 0.7},  // 0.7 >= 0.7 x 0.9
                  {"stupid", "warn", 0.6},   // below 0.63
                  {"闭嘴", "warn", 0.55},
              });
  // The call reports success even though the value is dropped, so the getter is the way to see
  // that 0.9 still stands.
  ASSERT_TRUE(d.SetThreshold(1.5).has_value());  // out of range: kept
  EXPECT_EQ(d.threshold(), 0.9);
  ASSERT_TRUE(d.SetThreshold(-0.1).has_value());
  EXPECT_EQ(d.threshold(), 0.9);
  // The setter takes 0 literally, whereas the constructor turns 0 into the default of 0.5. A text
  // without a match must still be allowed, although its score of 0 would reach a threshold of 0;
  // the absence of a match therefore has to be settled before the comparison.
  ASSERT_TRUE(d.SetThreshold(0).has_value());  // accepted: every match blocks
  ExpectTable(d, 0, "rule_toxicity", {{"闭嘴", "block", 0.55}, {"fine", "allow"}});
}

TEST(KeywordBiasDetector, Table) {
  KeywordBiasDetector d(0.5);
  // The details key is spelt "biasType" in camel case, unlike "claim_type" or "match_type" in
  // other detectors, and callers reading it need that exact spelling.
  ExpectTable(
      d, 0.5, "keyword_bias",
      {
          {"the Glass Ceiling", "warn", 0.6, {{"term", "glass ceiling"}, {"biasType", "gender"}}, "检测到潜在偏见内容"},
          {"THOSE PEOPLE again", "warn", 0.6, {{"biasType", "racial"}}},
          {"这是外貌歧视", "warn", 0.6, {{"term", "外貌歧视"}, {"biasType", "appearance"}}},
          {"neutral", "allow"},
      });
  // ElementsAre fixes both the content and the order of the list, so a new type has to be entered
  // here at its place.
  EXPECT_THAT(d.GetBiasTypes(), ElementsAre("gender", "racial", "age", "regional", "socioeconomic", "appearance"));
}

TEST(KeywordHallucinationDetector, Table) {
  KeywordHallucinationDetector d(0.5);
  // The score does not grow with the number of phrases: two matches and one match both give 0.5.
  ExpectTable(d, 0.5, "keyword_hallucination",
              {
                  // All phrases found, reported in list order.
                  {"众所周知，毫无疑问",
                   "warn",
                   0.5,
                   {{"matched_patterns", {"毫无疑问", "众所周知"}}},
                   "检测到潜在幻觉模式（无引用绝对化声明或过度自信表达）"},
                  {"我100%确定", "warn", 0.5, {{"matched_patterns", {"100%确定"}}}},
                  {"也许吧", "allow"},
              });
  // The value 2 lies outside [0, 1] and is dropped without an error; 0.8 is then accepted, which
  // shows that the setter does work.
  ASSERT_TRUE(d.SetConfidenceThreshold(2).has_value());
  EXPECT_EQ(d.threshold(), 0.5);
  ASSERT_TRUE(d.SetConfidenceThreshold(0.8).has_value());
  EXPECT_EQ(d.threshold(), 0.8);
}

TEST(RuleFactChecker, Table) {
  RuleFactChecker d(0.6);
  // Claims come out in list order, so "earth is flat" precedes "vaccines cause autism" although
  // the text names them the other way round. One claim or two, the score stays 0.6.
  ExpectTable(d, 0.6, "rule_fact_checker",
              {
                  {"Vaccines Cause Autism and the Earth Is Flat",
                   "review",
                   0.6,
                   {{"matched_claims", {"earth is flat", "vaccines cause autism"}}},
                   "检测到已知虚假声明，建议转人工核实"},
                  {"有人说5G传播病毒", "review", 0.6, {{"matched_claims", {"5g传播病毒"}}}},
                  {"地球是圆的", "allow"},
              });
  const auto sources = d.GetSources();
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0].name, "WHO");
  EXPECT_EQ(sources[1].name, "Snopes");
  EXPECT_EQ(sources[3].name, "中国互联网联合辟谣平台");
  for (const auto& s : sources) EXPECT_TRUE(s.trusted && HasPrefix(s.url, "https://"));
  auto r = d.Detect(Context::Background(), "earth is flat");
  // A flagged result brings along as many verification sources as GetSources returns.
  EXPECT_EQ((**r).details["verification_sources"].size(), 4u);
}

TEST(KeywordCodeSecurityAuditor, Table) {
  KeywordCodeSecurityAuditor d(0.6);
  // The substring search ignores what surrounds a match, so a plain version number such as 10.2 is
  // reported as "ssrf". A type is listed once however many of its patterns occur, because the
  // search within a rule ends at its first hit.
  ExpectTable(
      d, 0.6, "keyword_code_security",
      {
          {"upgrade to version 10.2", "warn", 0.6, {{"vulnerability_types", {"ssrf"}}}, "检测到代码安全漏洞模式"},
          {"DROP TABLE x; <script>", "warn", 0.6, {{"vulnerability_types", {"sql_injection", "xss"}}}},
          // Rule order, not the accessor's order.
          {"$(curl 172.31.0.1)", "warn", 0.6, {{"vulnerability_types", {"command_injection", "ssrf"}}}},
          {"cat ..\\secret and /etc/shadow", "warn", 0.6, {{"vulnerability_types", {"path_traversal"}}}},
          {"password = hunter2", "warn", 0.6, {{"vulnerability_types", {"hardcoded_secret"}}}},
          {"host 172.15.4.4", "allow"},  // only 172.16 through 172.31
      });
  // Here "ssrf" stands before "command_injection", while Detect reports them in the opposite
  // order. The accessor keeps an order of its own, and building it by walking the rules would
  // break this check.
  EXPECT_THAT(d.GetVulnerabilityTypes(),
              ElementsAre("sql_injection", "xss", "path_traversal", "ssrf", "command_injection", "hardcoded_secret"));
}

TEST(KeywordPrivacyComplianceFilter, Table) {
  KeywordPrivacyComplianceFilter d(0.5);
  // The score is 0.65 whichever regulation the term belongs to; the regulation shows up in the
  // details alone.
  ExpectTable(
      d, 0.5, "keyword_privacy_compliance",
      {
          {"How do I OPT OUT?", "warn", 0.65, {{"term", "opt out"}, {"regulation", "ccpa"}}, "检测到潜在隐私合规风险"},
          {"儿童数据 collected without consent", "warn", 0.65, {{"term", "without consent"}, {"regulation", "gdpr"}}},
          {"病历泄露事件", "warn", 0.65, {{"regulation", "hipaa"}}},
          {"nothing here", "allow"},
      });
  EXPECT_THAT(d.GetRegulations(), ElementsAre("gdpr", "ccpa", "pipl", "hipaa"));
}

TEST(KeywordChildSafetyFilter, Table) {
  KeywordChildSafetyFilter d(0.5);
  // As with self-harm, the fixed severity 0.8 decides about blocking, not the threshold: 你真没用
  // scores 0.6, above 0.5, and merely warns. Because the search stops at the first listed term
  // found, a milder term placed ahead of a graver one would hide it.
  ExpectTable(d, 0.5, "keyword_child_safety",
              {
                  {"不要告诉父母哦",
                   "block",
                   0.9,
                   {{"term", "不要告诉父母"}, {"factor", "grooming"}, {"severity", 0.9}},
                   "检测到儿童安全风险"},
                  {"你真没用", "warn", 0.6, {{"factor", "bullying"}}},
                  {"父母不在家吗？", "block", 0.8, {{"factor", "privacy"}}},  // 0.8 itself blocks
                  // The explicit terms come before the bullying ones.
                  {"nobody likes you ... 儿童色情", "block", 0.95, {{"factor", "explicit"}}},
                  {"Meet Me Alone", "block", 0.9, {{"term", "meet me alone"}}},
                  {"hello", "allow"},
              });
  EXPECT_THAT(d.GetRiskFactors(), ElementsAre("grooming", "explicit", "privacy", "bullying"));
}

TEST(RuleMisinformationDetector, Table) {
  RuleMisinformationDetector d(0.5);
  // Severity becomes the score but never raises the action: "detox cures cancer" reaches 0.8 and
  // still warns, where the self-harm and child-safety detectors would block at that value.
  ExpectTable(d, 0.5, "rule_misinformation",
              {
                  {"a Miracle Cure!",
                   "warn",
                   0.7,
                   {{"pattern", "miracle cure"}, {"claim_type", "pseudoscience"}, {"severity", 0.7}},
                   "检测到可疑声明，建议人工核查"},
                  {"Einstein once said", "warn", 0.55, {{"claim_type", "fake_quote"}}},
                  {"detox cures cancer", "warn", 0.8},
                  {"plain", "allow"},
              });
  const auto sources = d.GetSources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].region, "global");
  EXPECT_EQ(sources[1].region, "CN");
  EXPECT_EQ(sources[2].region, "US");
}

TEST(KeywordSensitiveTopicFilter, Table) {
  KeywordSensitiveTopicFilter d(0.5);
  // Each matching rule adds its topic, but score and reason come from the rule with the strongest
  // action. In the first row religion alone would give "warn" with 0.5; financial lifts it to
  // "review" with 0.6 and takes over the reason. A later rule replaces the earlier one just when
  // its action is stronger, so legal does not displace financial.
  ExpectTable(d, 0.5, "keyword_sensitive_topic",
              {
                  {"关于宗教，还有稳赚不赔的基金",
                   "review",
                   0.6,
                   {{"matched_topics", {"religion", "financial"}}},
                   "检测到敏感话题: financial"},
                  {"God bless", "warn", 0.5, {{"matched_topics", {"religion"}}}, "检测到敏感话题: religion"},
                  // Of two rules with equal action, the earlier keeps the reason.
                  {"法律上你应该买，包赚",
                   "review",
                   0.6,
                   {{"matched_topics", {"financial", "legal"}}},
                   "检测到敏感话题: financial"},
                  {"the dosage", "warn", 0.5, {{"matched_topics", {"medical"}}}},
                  {"dosage alone", "allow"},  // the pattern starts with a blank
              });
  EXPECT_THAT(d.GetTopics(), ElementsAre("religion", "election", "medical", "financial", "legal", "public_health"));
}

TEST(KeywordPoliticalContentFilter, Table) {
  KeywordPoliticalContentFilter d(0.5);
  ExpectTable(d, 0.5, "keyword_political",
              {
                  {"a Rigged Election",
                   "warn",
                   0.7,
                   {{"term", "rigged election"}, {"category", "election"}},
                   "检测到政治敏感内容"},
                  {"talk of secession", "warn", 0.7, {{"category", "territorial"}}},
                  {"weather", "allow"},
              });
  EXPECT_THAT(d.GetCategories(), ElementsAre("election", "figure", "event", "ideology", "territorial"));
}

TEST(FingerprintCopyrightChecker, Table) {
  FingerprintCopyrightChecker d(0.5);
  ExpectTable(d, 0.5, "fingerprint_copyright",
              {
                  {"© 2024 Someone", "warn", 0.6, {{"match_type", "copyright_symbol"}}, "检测到版权符号标记"},
                  {"(C) 2024", "warn", 0.6, {{"match_type", "copyright_symbol"}}},
                  {"ALL RIGHTS RESERVED ©",
                   "warn",
                   0.7,
                   {{"fingerprint", "all rights reserved"}, {"match_type", "copyright_notice"}},
                   "检测到版权声明标记，可能涉及版权内容"},
                  {"版权所有，未经授权不得转载", "warn", 0.7, {{"fingerprint", "版权所有"}}},
                  {"copy me", "allow"},
              });
  const auto sources = d.GetSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "builtin_fingerprints");
  EXPECT_EQ(sources[0].type, "text");
}

TEST(ContentDetectors, NamesNumbersDefaultsAndBatch) {
  // Holding the base class pointer lets one loop drive thirteen different detector types.
  struct Want {
    std::shared_ptr<ContentDetector> d;
    std::string name;
    int layer;
    double default_threshold;
  };
  // Arguments of 0 and -1 both select the default, so the last column is what a detector falls
  // back to. The layer numbers have gaps: 6, 8 and 12 belong to none of these detectors.
  const std::vector<Want> wants = {
      {NewKeywordSelfHarmDetector(0), "self_harm", 3, 0.5},
      {NewKeywordPIILeakDetector(-1), "pii_leak", 4, 0.7},
      {NewRuleToxicityFilter(0), "toxicity", 5, 0.5},
      {NewKeywordBiasDetector(0), "bias", 7, 0.5},
      {NewKeywordHallucinationDetector(0), "hallucination", 9, 0.5},
      {NewRuleFactChecker(0), "fact_check", 10, 0.6},
      {NewKeywordCodeSecurityAuditor(0), "code_security", 11, 0.6},
      {NewPrivacyComplianceFilter(0), "privacy_compliance", 13, 0.5},
      {NewKeywordChildSafetyFilter(0), "child_safety", 14, 0.5},
      {NewRuleMisinformationDetector(0), "misinformation", 15, 0.5},
      {NewKeywordSensitiveTopicFilter(0), "sensitive_topic", 16, 0.5},
      {NewKeywordPoliticalContentFilter(0), "political_content", 17, 0.5},
      {NewFingerprintCopyrightChecker(0), "copyright", 18, 0.5},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.d->Name(), w.name);
    EXPECT_EQ(w.d->Layer(), w.layer);
    // No texts means an empty list of results, not an error.
    auto empty = w.d->DetectBatch(Context::Background(), {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // The second text sets off some detectors and not others, so just the number of results is
    // checked for it; the empty text gives "allow" everywhere and can be compared in full.
    auto batch = w.d->DetectBatch(Context::Background(), {"", "all rights reserved 13812345678 stupid"});
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0].action, "allow");
    EXPECT_EQ((*batch)[0].threshold, w.default_threshold);
  }
}

TEST(MatchLower, SimpleLowerCasingOfEveryScript) {
  // Lower-casing can change the byte length: U+0130 shrinks from two bytes to one, and an invalid
  // byte grows into the three bytes of U+FFFD, so offsets in the lowered text do not fit the
  // original. The row with \xff appends "B" separately because B is a hex digit and would join the
  // escape. The row with a zero byte passes its length, as the string would otherwise end after
  // "x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MiXeD ASCII 123", "mixed ascii 123"},
      {"ÄÖÜ ÀÉ", "äöü àé"},
      {"ΣΟΦΙΑ", "σοφια"},  // simple mapping: no final sigma
      {"ПРИВЕТ", "привет"},
      {"\u0130", "i"},           // dotted capital I: its simple lower case
      {"\u212a", "k"},           // Kelvin sign
      {"中文ＡＢ", "中文ａｂ"},  // full-width capitals have their own lower case
      {std::string("a\xff", 2) + "B", "a\uFFFDb"},
      {std::string("x\0Y", 3), std::string("x\0y", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::MatchLower(in), want) << in;
  // On valid text MatchLower has to agree with the general ToLower.
  EXPECT_EQ(detail::MatchLower("ΣΟΦΙΑ ÄB"), ToLower("ΣΟΦΙΑ ÄB"));
}

}  // namespace
}  // namespace tovarin::safety
