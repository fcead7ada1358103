/*
 * Feeds one target's check with its seeds and then with mutated texts, stopping at the first
 * failure. main reads the options, runs each seed unchanged, and then runs what Mutator::Next
 * returns. Next starts from a seed or from a small pool of its own earlier results, so changes
 * pile up over a run. Each input is stored in current_input before the check sees it, because Fail
 * takes only a message and prints the input from there. An exception that escapes a check ends in
 * Fail as well.
 */
#include "driver.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>

namespace tovarin::fuzz {
namespace {

std::string current_input;

// The input as a C string literal, so that it can be pasted into a test.
std::string Escaped(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and not as negative values.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      // The two quotes close and reopen the literal, because a hex escape swallows any hex digits
      // after it: byte FF before an "a" becomes \xFF""a. That is six characters and the
      // terminator, which fits buf.
      std::snprintf(buf, sizeof buf, "\\x%02X\"\"", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Holds a reference to the target, which must outlive it. Every choice draws from one generator,
// so adding or reordering a draw changes the later inputs for the same seed.
class Mutator {
 public:
  Mutator(const Target& target, uint64_t seed, size_t max_len) : t_(target), rng_(seed), max_len_(max_len) {}

  std::string Next() {
    std::string s = Pick(t_.seeds);
    if (!recent_.empty() && Chance(2)) s = recent_[Below(recent_.size())];
    int steps = 1 + static_cast<int>(Below(8));
    for (int i = 0; i < steps; ++i) Mutate(s);
    // Deep nesting is spared the cut: 900 levels of a five-byte opener are 4500 bytes, which the
    // default limit of 4096 would make shallower.
    if (s.size() > max_len_ && !nested_) s.resize(max_len_);
    nested_ = false;
    if (recent_.size() < 64) {
      recent_.push_back(s);
    } else {
      recent_[Below(recent_.size())] = s;
    }
    return s;
  }

 private:
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  bool Chance(size_t one_in) { return Below(one_in) == 0; }
  // The list must not be empty, since Below(0) gives 0 and there would be no element to return.
  const std::string& Pick(const std::vector<std::string>& v) { return v[Below(v.size())]; }
  // The size itself is a possible result, so an insert can also append.
  size_t Pos(const std::string& s) { return Below(s.size() + 1); }

  void Mutate(std::string& s) {
    static const std::string kSpecial = "\"'\\{}[]()<>=,:/\n\t _.-+e0123456789";
    switch (Below(10)) {
      case 0:
      case 1: s.insert(Pos(s), Pick(t_.dictionary)); break;
      case 2: {  // cut a range
        size_t a = Pos(s);
        s.erase(a, Below(s.size() - a + 1));
        break;
      }
      case 3: {  // repeat a range
        if (s.empty()) break;
        size_t a = Below(s.size());
        std::string piece = s.substr(a, 1 + Below(32));
        size_t times = 1 + Below(Chance(8) ? 200 : 4);
        std::string run;
        // Stops once the run reaches the limit: 200 copies of 32 bytes end after 128 copies at a
        // limit of 4096.
        for (size_t i = 0; i < times && run.size() < max_len_; ++i) run += piece;
        s.insert(Pos(s), run);
        break;
      }
      case 4: {  // one byte becomes a character that matters
        if (s.empty()) break;
        s[Below(s.size())] = kSpecial[Below(kSpecial.size())];
        break;
      }
      case 5: {  // invalid or partial UTF-8
        static const char* kBytes[] = {"\x80", "\xC3", "\xE4\xB8", "\xFF", "\xF0\x9F\x98", "\xE3\x80\x80", "\xC2\xA0"};
        s.insert(Pos(s), kBytes[Below(std::size(kBytes))]);
        break;
      }
      case 6: s.resize(Pos(s)); break;  // cut off
      case 7: {                         // deep nesting
        if (!Chance(16)) {
          s.insert(Pos(s), std::string(1 + Below(8), Chance(2) ? '{' : '['));
          break;
        }
        size_t depth = 900 + Below(300);
        std::string open = Chance(2) ? "{\"a\":" : "[";
        std::string nest;
        for (size_t i = 0; i < depth; ++i) nest += open;
        s.insert(Pos(s), nest);
        nested_ = true;
        break;
      }
      case 8: {  // splice in part of a seed
        const std::string& other = Pick(t_.seeds);
        size_t a = Below(other.size() + 1);
        s.insert(Pos(s), other.substr(a, Below(other.size() - a + 1)));
        break;
      }
      default: {  // swap two ranges' order
        if (s.size() < 2) break;
        // The cut lies between 1 and size - 1, so neither half is empty; "abcd" cut at 1 becomes
        // "bcda".
        size_t cut = 1 + Below(s.size() - 1);
        s = s.substr(cut) + s.substr(0, cut);
        break;
      }
    }
  }

  const Target& t_;
  std::mt19937_64 rng_;
  size_t max_len_;
  bool nested_ = false;
  std::vector<std::string> recent_;
};

}  // namespace

void Fail(std::string_view what) {
  std::fprintf(stderr, "FUZZ FAILURE: %.*s\ninput (%zu bytes): %s\n", static_cast<int>(what.size()), what.data(),
               current_input.size(), Escaped(current_input).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tovarin::fuzz

// Usage: <target> [--inputs N] [--seed S] [--max-len L]
int main(int argc, char** argv) {
  using namespace tovarin::fuzz;
  uint64_t inputs = 20000;
  uint64_t seed = 1;
  size_t max_len = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--inputs") {
      inputs = value;
    } else if (flag == "--seed") {
      seed = value;
    } else if (flag == "--max-len") {
      max_len = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  Target target = MakeTarget();
  Mutator mutator(target, seed, max_len);
  auto run = [&](const std::string& input) {
    current_input = input;
    try {
      target.check(input);
    } catch (const std::exception& e) {
      Fail(std::string("exception: ") + e.what());
    } catch (...) {
      Fail("unknown exception");
    }
  };
  for (const auto& s : target.seeds) run(s);
  for (uint64_t i = 0; i < inputs; ++i) run(mutator.Next());
  // The count includes the seeds, so the default 20000 with ten seeds prints 20010.
  std::printf("%s: %llu inputs passed (seed %llu)\n", target.name.c_str(),
              static_cast<unsigned long long>(inputs + target.seeds.size()), static_cast<unsigned long long>(seed));
  return 0;
}
