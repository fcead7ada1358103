// The calculator: a tokenizer that forgives prose around an expression and a
// recursive-descent parser with real arithmetic.
#include <cmath>

#include "common/text.hpp"
#include "tools/builtin_tools.hpp"

namespace tovarin::tools {

namespace {

bool IsDigitOrDot(char c) { return (c >= '0' && c <= '9') || c == '.'; }
bool IsOperator(char c) { return std::string_view("+-*/^%()").find(c) != std::string_view::npos; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Parentheses and unary minus nest the parser's recursion; a bound keeps a
// long run of "(" from exhausting the stack of the thread running the tool.
constexpr int kMaxNesting = 200;

// Grammar, loosest first:
//   expr  := term (("+" | "-") term)*
//   term  := unary (("*" | "/" | "%") unary)*
//   unary := "-" unary | power
//   power := factor ("^" unary)?        right-associative: 2^3^2 = 2^9
//   factor:= "(" expr ")" | number
class arithParser {
 public:
  explicit arithParser(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  Result<double> Parse() {
    TOVARIN_ASSIGN_OR_RETURN(double v, parseExpr());
    if (pos_ < tokens_.size()) return Fail(Errorf("unexpected token {}", GoQuote(tokens_[pos_])));
    return v;
  }

 private:
  bool Peek(std::string_view op) const { return pos_ < tokens_.size() && tokens_[pos_] == op; }

  Result<double> parseExpr() {
    TOVARIN_ASSIGN_OR_RETURN(double left, parseTerm());
    while (Peek("+") || Peek("-")) {
      const bool plus = tokens_[pos_++] == "+";
      TOVARIN_ASSIGN_OR_RETURN(double right, parseTerm());
      left = plus ? left + right : left - right;
    }
    return left;
  }

  Result<double> parseTerm() {
    TOVARIN_ASSIGN_OR_RETURN(double left, parseUnary());
    while (Peek("*") || Peek("/") || Peek("%")) {
      const char op = tokens_[pos_++][0];
      TOVARIN_ASSIGN_OR_RETURN(double right, parseUnary());
      if (op == '*') {
        left *= right;
      } else if (op == '/') {
        if (right == 0) return Fail("division by zero");
        left /= right;
      } else {
        // The remainder of the operands cut toward zero, with the sign of
        // the left one; fmod of the cut values is exact, so huge operands
        // and a right operand of -1 need no special case.
        const double divisor = std::trunc(right);
        if (divisor == 0) return Fail("modulo by zero");
        left = std::fmod(std::trunc(left), divisor);
      }
    }
    return left;
  }

  Result<double> parseUnary() {
    if (Peek("-")) {
      ++pos_;
      if (++depth_ > kMaxNesting) return Fail("expression too deeply nested");
      TOVARIN_ASSIGN_OR_RETURN(double v, parseUnary());
      --depth_;
      return -v;
    }
    return parsePower();
  }

  Result<double> parsePower() {
    TOVARIN_ASSIGN_OR_RETURN(double base, parseFactor());
    if (!Peek("^")) return base;
    ++pos_;
    if (++depth_ > kMaxNesting) return Fail("expression too deeply nested");
    TOVARIN_ASSIGN_OR_RETURN(double exponent, parseUnary());
    --depth_;
    return std::pow(base, exponent);
  }

  Result<double> parseFactor() {
    if (pos_ >= tokens_.size()) return Fail("unexpected end of expression");
    if (Peek("(")) {
      ++pos_;
      if (++depth_ > kMaxNesting) return Fail("expression too deeply nested");
      TOVARIN_ASSIGN_OR_RETURN(double v, parseExpr());
      --depth_;
      if (!Peek(")")) return Fail("missing closing parenthesis");
      ++pos_;
      return v;
    }
    // Anything else must be a number; an operator here fails with the
    // number parser's own message, which quotes it.
    return ParseFloat(tokens_[pos_++]);
  }

  std::vector<std::string> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<std::vector<std::string>> tokenizeArith(std::string_view expr) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < expr.size()) {
    const char c = expr[i];
    if (IsDigitOrDot(c)) {
      size_t j = i;
      while (j < expr.size() && IsDigitOrDot(expr[j])) ++j;
      tokens.emplace_back(expr.substr(i, j - i));
      i = j;
    } else if (IsOperator(c)) {
      tokens.emplace_back(1, c);
      ++i;
    } else if (IsLetter(c)) {
      // Words are prose and dropped ("what is 3*4"), but a word right before
      // "(" is a function this calculator does not have: ignoring the name
      // would answer sqrt(16) with 16.
      size_t j = i;
      while (j < expr.size() && IsLetter(expr[j])) ++j;
      if (j < expr.size() && expr[j] == '(') return Fail(Errorf("unsupported function: {}", expr.substr(i, j - i)));
      i = j;
    } else {
      ++i;
    }
  }
  return tokens;
}

Result<double> evalCalculator(std::string_view expr) {
  TOVARIN_ASSIGN_OR_RETURN(auto tokens, tokenizeArith(expr));
  return arithParser(std::move(tokens)).Parse();
}

std::string FormatCalcResult(double v) {
  if (std::isfinite(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0 && v == std::trunc(v)) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return FormatFloatF(v);
}

Result<std::string> toolCalculator(const Context& /*ctx*/, const SortedJson& args) {
  std::string expr = FirstArgText(args, {"expression", "expr", "formula", "calc", "calculation", "math", "query"});
  if (expr.empty() && args.is_object()) {
    // A model that named the argument otherwise: any text that looks like
    // arithmetic.
    for (const auto& [name, value] : args.items()) {
      if (!value.is_string()) continue;
      const std::string& s = value.get_ref<const std::string&>();
      if (s.size() > 1 && s.find_first_of("+-*/^%(") != std::string::npos) {
        expr = s;
        break;
      }
    }
  }
  if (expr.empty()) return Fail("expression required");
  TOVARIN_ASSIGN_OR_RETURN(double v, evalCalculator(expr));
  return FormatCalcResult(v);
}

}  // namespace tovarin::tools
