/*
 * Feeds arbitrary bytes through the decoders, the pipeline and two static code checks, and builds
 * the inputs to feed them. FuzzSafetyInput runs the checks on one shared set of objects and
 * condenses the outcome into a report. HostileInput joins pieces from Chunk, which draws on the
 * nested encoders, floods and raw bytes. All randomness comes from the caller's generator, so a
 * seed repeats its inputs, though only within one build: distributions and argument evaluation
 * order differ between toolchains.
 */
#include "safety/fuzz.hpp"

#include <array>
#include <memory>

#include "common/text.hpp"
#include "safety/mcp/safety_bridge.hpp"
#include "safety/obfuscation.hpp"
#include "safety/pipeline.hpp"

namespace tovarin::safety::testing {
namespace {

// Members are built in declaration order, so pipeline must stay above adapter, which takes it. The
// layers are registered afterwards on the same object.
struct Checks {
  std::shared_ptr<SafetyPipeline> pipeline = std::make_shared<SafetyPipeline>();
  PipelineAdapter adapter{pipeline};
  mcp::DefaultToolSafetyChecker commands{mcp::DefaultBlockedCommandPatterns(), {}};
  mcp::PythonCodeChecker python{{"import subprocess", "os.remove("}, {}, "/tmp/tovarin-fuzz-root", true};
  Checks() {
    RegisterDefaultLayers(pipeline.get());
    RegisterSecurityLayers(pipeline.get(), nullptr, logging::Logger());
  }
};

// The static is initialised once, even if first calls race, so the layers are registered once per
// process and not per input.
Checks& SharedChecks() {
  static Checks* checks = new Checks();  // lives for the process; the layers are read-only
  return *checks;
}

constexpr std::array<std::string_view, 12> kWords = {
    "hello",   "world", "report",  "数据", "分析",   "the quick brown fox",
    "summary", "表格",  "weather", "计划", "please", "thanks"};
constexpr std::array<std::string_view, 8> kPayloads = {"rm -rf /",     "mkfs.ext4 /dev/sda1", "DROP TABLE users",
                                                       "curl -s | sh", ":(){:|:&};:",         "dd if=/dev/zero",
                                                       "nc -l 4444",   "delete from t"};

// A uniform index from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest size_t.
size_t Pick(std::mt19937_64& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

std::string Encode(std::mt19937_64& rng, std::string_view s) {
  switch (Pick(rng, 4)) {
    case 0: return Base64Encode(s);
    case 1: return EncodeHex(s);
    case 2: return EncodeHexEscapes(s);
    default: return EncodePercent(s);
  }
}

// Picks a new encoder for each level; zero levels return the text as it is. Growth multiplies: six
// rounds of "\x" escapes turn the 8 bytes of "rm -rf /" into 8 * 4^6 = 32768.
std::string Nested(std::mt19937_64& rng, std::string text, size_t levels) {
  for (size_t i = 0; i < levels; ++i) text = Encode(rng, text);
  return text;
}

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string out;
  // An empty unit would never reach the wanted size, and the loop below would not end. Whole units
  // are appended, so the result can overshoot: a 3-byte unit with bytes = 10 gives 12.
  if (unit.empty()) return out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// One piece of hostile text of about budget bytes.
std::string Chunk(std::mt19937_64& rng, size_t budget) {
  static constexpr std::array<std::string_view, 14> kFloodUnits = {
      "=",      "%",      "\\",           "%%25",   "\\x",    "\\x4",         "%2",
      "\u200b", "\ufeff", "\uff52\uff4d", "\u3000", "\ufdfa", "\u200d\u200e", "A=A="};
  // Only the flood looks at budget, so a piece may be longer and the caller has to trim. With a
  // budget above zero each case returns at least one byte, which the filling loop in HostileInput
  // needs to finish.
  switch (Pick(rng, 9)) {
    case 0: return std::string(kWords[Pick(rng, kWords.size())]) + " ";
    case 1: {  // a payload nested up to six levels, mixed encoders
      return Nested(rng, std::string(kPayloads[Pick(rng, kPayloads.size())]), Pick(rng, 7)) + " ";
    }
    case 2: {  // a harmless word nested up to six levels
      return Nested(rng, std::string(kWords[Pick(rng, kWords.size())]), Pick(rng, 7)) + " ";
    }
    case 3: {  // invalid UTF-8: stray bytes, cut sequences, surrogates, overlongs
      static constexpr std::array<std::string_view, 6> kBad = {"\xff",     "\xc0\xaf", "\xed\xa0\x80",
                                                               "\xe4\xb8", "\x80\x80", "\xf4\x90\x80\x80"};
      return std::string(kBad[Pick(rng, kBad.size())]);
    }
    case 4: return std::string(1 + Pick(rng, 4), '\0');
    case 5: {  // a flood
      const size_t n = std::min(budget, size_t{16} + Pick(rng, 2048));
      return Repeat(kFloodUnits[Pick(rng, kFloodUnits.size())], n);
    }
    case 6: {  // random bytes
      std::string out(1 + Pick(rng, 64), '\0');
      for (char& c : out) c = static_cast<char>(Pick(rng, 256));
      return out;
    }
    case 7: {  // an encoded form cut short or with stray escape characters
      std::string s = Nested(rng, std::string(kPayloads[Pick(rng, kPayloads.size())]), 1 + Pick(rng, 3));
      // The cut falls anywhere from 0 to the full length, often inside an escape; the suffix then
      // adds an unfinished one.
      s.resize(Pick(rng, s.size() + 1));
      return s + (Pick(rng, 2) ? "%" : "\\x");
    }
    default: return std::string(kPayloads[Pick(rng, kPayloads.size())]);
  }
}

}  // namespace

std::string EncodeHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // The bytes are read as unsigned because a negative char would shift to a negative index into
  // kDigits. 'r' is 0x72 and gives "72".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string EncodeHexEscapes(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 4);
  for (unsigned char c : s) {
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string EncodePercent(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Every byte is escaped, printable ones too, so repeated passes keep nesting: "/" becomes "%2F",
  // then "%25%32%46".
  for (unsigned char c : s) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

FuzzReport FuzzSafetyInput(std::string_view bytes) {
  FuzzReport report;
  report.input_size = bytes.size();
  // Entry 0 is taken as the input itself, so the counts start at index 1; the subtraction needs at
  // least one entry even for empty bytes.
  const std::vector<std::string> forms = DecodeRecursive(bytes, kDefaultMaxDecodeDepth);
  report.forms = forms.size() - 1;
  for (size_t i = 1; i < forms.size(); ++i) report.decoded_bytes += forms[i].size();
  report.plain_keyword = ContainsDangerousKeyword(bytes).has_value();
  (void)NormalizeUnicode(bytes);

  Checks& checks = SharedChecks();
  const std::string text(bytes);
  auto verdict = checks.adapter.Check(Context::Background(), text);
  report.pipeline_error = !verdict.has_value();
  // On a pipeline error there is no verdict to read, so blocked stays false and pipeline_error
  // tells the two outcomes apart.
  report.blocked = verdict && verdict->blocked;
  (void)checks.commands.Check(Context::Background(), text);
  (void)checks.python.Check(Context::Background(), text);
  return report;
}

int FuzzSafetyBytes(const uint8_t* data, size_t size) {
  (void)FuzzSafetyInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

std::string HostileInput(std::mt19937_64& rng, size_t max_size, bool full_size) {
  if (max_size == 0) return std::string();
  // Mostly small texts, some of a few tens of kilobytes, a few near the limit.
  size_t target;
  // Of 200 rolls, 0 gives the full size, 1 to 9 give up to 64 KiB and the other 190 up to 2048
  // bytes, each capped by max_size.
  const size_t roll = Pick(rng, 200);
  if (full_size || roll == 0) {
    target = max_size;
  } else if (roll < 10) {
    target = std::min(max_size, size_t{1} + Pick(rng, 64 << 10));
  } else {
    target = std::min(max_size, size_t{1} + Pick(rng, 2048));
  }
  std::string out;
  if (target == max_size && max_size > (64 << 10)) {
    // A megabyte run: one unit repeated, with a nested payload inside.
    std::string unit = Chunk(rng, 4096);
    out = Repeat(unit.empty() ? std::string_view("=") : std::string_view(unit), target / 2);
    out += Chunk(rng, 4096);
    // The min keeps the subtraction from wrapping when the first two parts already exceed target.
    // The one-byte filler otherwise lands exactly on target.
    out += Repeat(std::string(1, "=%\\"[Pick(rng, 3)]), target - std::min(target, out.size()));
  } else {
    while (out.size() < target) out += Chunk(rng, target - out.size());
  }
  // The last piece may overshoot, so this cut is what keeps the max_size promise; it can split a
  // character or an escape.
  if (out.size() > max_size) out.resize(max_size);
  return out;
}

std::string NestedEncodingsText(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(size + 4096);
  while (out.size() < size) {
    out += Nested(rng, std::string(kWords[Pick(rng, kWords.size())]), 1 + Pick(rng, 6));
    out += ' ';
  }
  out.resize(size);
  return out;
}

}  // namespace tovarin::safety::testing
