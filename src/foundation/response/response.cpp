#include "foundation/response/response.hpp"

#include <cmath>

#include <re2/re2.h>

#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "net/request.hpp"

namespace tovarin::response {

int HTTPStatusOf(int code) {
  if (code == ErrCodeSuccess) return 200;
  if (code == ErrCodeKnowledgeNotFound) return 404;
  if (code >= 40000 && code < 60000) return code / 100;
  return 500;
}

Json Response::ToJson() const {
  Json j = Json::object();
  if (data) j["data"] = *data;
  if (!message.empty()) j["message"] = message;
  j["request_id"] = request_id;
  j["code"] = code;
  return j;
}

Json PageResponse::ToJson() const {
  Json j = Json::object();
  j["items"] = items;
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  j["total_pages"] = total_pages;
  return j;
}

int64_t TotalPages(int64_t total, int64_t page_size) {
  if (page_size <= 0) return 0;
  int64_t q = total / page_size;
  if (total % page_size != 0 && total > 0) ++q;
  return q;
}

Response SuccessResponse(std::optional<Json> data, std::string request_id) {
  Response r;
  r.data = std::move(data);
  r.request_id = std::move(request_id);
  r.code = ErrCodeSuccess;
  return r;
}

Response ErrorResponse(int code, std::string message, std::string request_id) {
  Response r;
  r.code = code;
  r.message = std::move(message);
  r.request_id = std::move(request_id);
  return r;
}

Response SuccessPageResponse(Json items, int64_t total, int64_t page, int64_t page_size, std::string request_id) {
  PageResponse p;
  p.items = std::move(items);
  p.total = total;
  p.page = page;
  p.page_size = page_size;
  p.total_pages = TotalPages(total, page_size);
  return SuccessResponse(p.ToJson(), std::move(request_id));
}

// ---- messages -------------------------------------------------------------------

std::string_view RuleTemplate(std::string_view rule) {
  static constexpr std::pair<std::string_view, std::string_view> kTemplates[] = {
      {"required", "{{Field}}不能为空"},
      {"min", "{{Field}}长度不能小于{{Param}}"},
      {"max", "{{Field}}长度不能大于{{Param}}"},
      {"email", "{{Field}}格式不正确（需为有效邮箱）"},
      {"url", "{{Field}}格式不正确（需为有效URL）"},
      {"oneof", "{{Field}}必须为{{Param}}之一"},
      {"len", "{{Field}}长度必须为{{Param}}"},
      {"gte", "{{Field}}必须大于或等于{{Param}}"},
      {"lte", "{{Field}}必须小于或等于{{Param}}"},
  };
  for (const auto& [k, v] : kTemplates) {
    if (k == rule) return v;
  }
  return {};
}

std::string_view DisplayName(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Title", "标题"},
      {"Content", "内容"},
      {"Source", "来源"},
      {"Metadata", "元数据"},
      {"Query", "查询词"},
      {"TopK", "返回数量"},
      {"Filters", "过滤器"},
      {"SessionID", "会话ID"},
      {"Messages", "消息列表"},
      {"Message", "消息"},
      {"Model", "模型"},
      {"ConversationID", "会话ID"},
      {"Available", "可用状态"},
      {"Name", "名称"},
      {"URL", "URL"},
      {"Email", "邮箱"},
      {"Password", "密码"},
      {"Username", "用户名"},
      {"Phone", "手机号"},
      {"Description", "描述"},
      {"ID", "ID"},
      {"Status", "状态"},
      {"Age", "年龄"},
      {"Code", "代码"},
      {"MaxTokens", "最大Token数"},
      {"Temperature", "温度"},
      {"Stream", "流式"},
      {"ToolsEnabled", "工具开关"},
      {"Provider", "供应商"},
  };
  for (const auto& [k, v] : kNames) {
    if (k == field) return v;
  }
  return field;
}

std::string ValidationErrors::Text() const {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += '\n';
    out += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", e.ns, e.field, e.tag);
  }
  return out;
}

std::string TranslateBindingError(const Error& err) {
  if (err.ok()) return "";
  auto v = AsError<ValidationErrors>(err);
  if (!v) return err.message();
  std::vector<std::string> msgs;
  for (const auto& fe : v->errors) {
    std::string_view tmpl = RuleTemplate(fe.tag);
    // One rule without a template turns the whole answer into the
    // validator's own text.
    if (tmpl.empty()) return v->Text();
    std::string msg = ReplaceAll(tmpl, "{{Field}}", DisplayName(fe.field));
    msgs.push_back(ReplaceAll(msg, "{{Param}}", fe.param));
  }
  return Join(msgs, "; ");
}

namespace detail {

Result<Json> ParseBody(std::string_view body, std::string_view record_name) {
  if (TrimSpace(body).empty()) return Fail("EOF");
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  if (auto st = CheckTopLevel(*parsed, record_name); !st) return Fail(st.error());
  return parsed;
}

Status CheckTopLevel(const Json& v, std::string_view record_name) {
  if (v.is_object() || v.is_null()) return Ok();
  std::string kind = v.is_array() ? "array" : JsonKind(v);
  return Fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, record_name));
}

Error ValidationError(std::vector<FieldError> failures) {
  auto payload = std::make_shared<ValidationErrors>();
  payload->errors = std::move(failures);
  Error e = Error::New(payload->Text());
  e.SetPayload(payload);
  return e;
}

}  // namespace detail

// ---- decoding ------------------------------------------------------------------

namespace {

std::string ValueKind(const Json& v) {
  if (v.is_array()) return "array";
  return JsonKind(v);
}

std::string NumberText(const Json& v) { return Dump(v); }

}  // namespace

const Json* Binder::Lookup(std::string_view key) const {
  if (body_ == nullptr) return nullptr;
  return FindField(*body_, key);
}

void Binder::TypeError(std::string_view what, std::string_view key, std::string_view type) {
  if (!decode_err_.ok()) return;
  decode_err_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, record_, key, type);
}

void Binder::Decode(std::string_view, std::string_view key, std::string& t) {
  const Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(ValueKind(*v), key, "string");
  t = v->get<std::string>();
}

void Binder::Decode(std::string_view, std::string_view key, bool& t) {
  const Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return TypeError(ValueKind(*v), key, "bool");
  t = v->get<bool>();
}

void Binder::Decode(std::string_view, std::string_view key, Json& t) {
  const Json* v = Lookup(key);
  if (v == nullptr) return;
  t = *v;
}

void Binder::Decode(std::string_view, std::string_view key, std::vector<std::string>& t) {
  const Json* v = Lookup(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    t.clear();
    return;
  }
  if (!v->is_array()) return TypeError(ValueKind(*v), key, "[]string");
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (!item.is_string()) {
      return TypeError(ValueKind(item), key, "string");
    } else {
      out.push_back(item.get<std::string>());
    }
  }
  t = std::move(out);
}

void Binder::Decode(std::string_view, std::string_view key, std::map<std::string, std::string>& t) {
  const Json* v = Lookup(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    t.clear();
    return;
  }
  if (!v->is_object()) return TypeError(ValueKind(*v), key, "map[string]string");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      t[it.key()] = "";
    } else if (!it->is_string()) {
      return TypeError(ValueKind(*it), key, "string");
    } else {
      t[it.key()] = it->get<std::string>();
    }
  }
}

void Binder::DecodeInt(std::string_view, std::string_view key, int64_t& out, int64_t lo, int64_t hi,
                       std::string_view type) {
  const Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return TypeError(ValueKind(*v), key, type);
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    if (n < lo || n > hi) return TypeError("number " + NumberText(*v), key, type);
    out = n;
    return;
  }
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(hi)) return TypeError("number " + NumberText(*v), key, type);
    out = static_cast<int64_t>(n);
    return;
  }
  return TypeError("number " + NumberText(*v), key, type);
}

void Binder::DecodeUint(std::string_view, std::string_view key, uint64_t& out, uint64_t hi, std::string_view type) {
  const Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return TypeError(ValueKind(*v), key, type);
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    uint64_t n = v->get<uint64_t>();
    if (n > hi) return TypeError("number " + NumberText(*v), key, type);
    out = n;
    return;
  }
  return TypeError("number " + NumberText(*v), key, type);
}

void Binder::DecodeFloat(std::string_view, std::string_view key, double& out, std::string_view type) {
  const Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return TypeError(ValueKind(*v), key, type);
  out = v->get<double>();
}

// ---- validation ----------------------------------------------------------------

Binder::Facts Binder::Describe(const std::string& v) {
  Facts f;
  f.kind = Facts::Kind::kText;
  f.text = v;
  f.length = static_cast<size_t>(RuneCount(v));
  f.zero = v.empty();
  return f;
}

Binder::Facts Binder::Describe(bool v) {
  Facts f;
  f.kind = Facts::Kind::kBool;
  f.b = v;
  f.text = v ? "true" : "false";
  f.zero = !v;
  return f;
}

Binder::Facts Binder::Describe(const Json& v) {
  Facts f;
  f.kind = Facts::Kind::kAny;
  f.zero = v.is_null();
  if (v.is_string()) {
    f = Describe(v.get<std::string>());
    f.zero = false;
  } else if (v.is_number_integer()) {
    f = DescribeInt(v.get<int64_t>());
    f.zero = false;
  } else if (v.is_number_unsigned()) {
    f = DescribeUint(v.get<uint64_t>());
    f.zero = false;
  } else if (v.is_number_float()) {
    f = DescribeFloat(v.get<double>());
    f.zero = false;
  } else if (v.is_boolean()) {
    f = Describe(v.get<bool>());
    f.zero = false;
  } else if (v.is_array() || v.is_object()) {
    f.kind = Facts::Kind::kList;
    f.length = v.size();
  }
  return f;
}

Binder::Facts Binder::Describe(const std::vector<std::string>& v) {
  Facts f;
  f.kind = Facts::Kind::kList;
  f.length = v.size();
  f.zero = v.empty();
  return f;
}

Binder::Facts Binder::Describe(const std::map<std::string, std::string>& v) {
  Facts f;
  f.kind = Facts::Kind::kMap;
  f.length = v.size();
  f.zero = v.empty();
  return f;
}

Binder::Facts Binder::DescribeInt(int64_t v) {
  Facts f;
  f.kind = Facts::Kind::kInt;
  f.i = v;
  f.d = static_cast<double>(v);
  f.text = std::to_string(v);
  f.zero = v == 0;
  return f;
}

Binder::Facts Binder::DescribeUint(uint64_t v) {
  Facts f;
  f.kind = Facts::Kind::kUint;
  f.u = v;
  f.d = static_cast<double>(v);
  f.text = std::to_string(v);
  f.zero = v == 0;
  return f;
}

Binder::Facts Binder::DescribeFloat(double v) {
  Facts f;
  f.kind = Facts::Kind::kFloat;
  f.d = v;
  f.text = FormatFloatF(v);
  f.zero = v == 0;
  return f;
}

namespace {

using Facts = Binder::Facts;

// The number a size rule compares: characters of a text, items of a list,
// the value of a number.
std::optional<double> Measure(const Facts& f) {
  switch (f.kind) {
    case Facts::Kind::kText:
    case Facts::Kind::kList:
    case Facts::Kind::kMap: return static_cast<double>(f.length);
    case Facts::Kind::kInt:
    case Facts::Kind::kUint:
    case Facts::Kind::kFloat: return f.d;
    case Facts::Kind::kBool:
    case Facts::Kind::kAny:
    case Facts::Kind::kAbsent: break;
  }
  return std::nullopt;
}

bool Compare(const Facts& f, std::string_view param, std::string_view op) {
  auto m = Measure(f);
  auto p = ParseFloat(param);
  if (!m || !p) return false;
  if (op == "min" || op == "gte") return *m >= *p;
  if (op == "max" || op == "lte") return *m <= *p;
  if (op == "gt") return *m > *p;
  if (op == "lt") return *m < *p;
  return *m == *p;  // len, eq on sizes
}

bool IsEmail(std::string_view s) {
  static const RE2 re(
      R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)");
  return RE2::FullMatch(s, re);
}

bool IsURL(std::string_view s) {
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9+.\-]*:[^\s]+$)");
  return RE2::FullMatch(s, re);
}

bool IsUUID(std::string_view s) {
  static const RE2 re(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return RE2::FullMatch(s, re);
}

bool Eval(std::string_view rule, std::string_view param, const Facts& f) {
  const bool is_text = f.kind == Facts::Kind::kText;
  if (rule == "required") return !f.zero;
  if (rule == "min" || rule == "max" || rule == "gte" || rule == "lte" || rule == "gt" || rule == "lt" ||
      rule == "len") {
    return Compare(f, param, rule);
  }
  if (rule == "eq" || rule == "ne") {
    bool eq = is_text || f.kind == Facts::Kind::kBool ? f.text == param : Compare(f, param, "eq");
    return rule == "eq" ? eq : !eq;
  }
  if (rule == "oneof") {
    if (!is_text && f.kind != Facts::Kind::kInt && f.kind != Facts::Kind::kUint) return false;
    for (const auto& option : Fields(param)) {
      if (option == f.text) return true;
    }
    return false;
  }
  if (rule == "email") return is_text && IsEmail(f.text);
  if (rule == "url") return is_text && IsURL(f.text);
  if (rule == "uuid") return is_text && IsUUID(f.text);
  if (rule == "alphanum" || rule == "numeric") {
    if (!is_text || f.text.empty()) return false;
    for (char c : f.text) {
      bool digit = c >= '0' && c <= '9';
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (rule == "numeric" ? !digit : !(digit || alpha)) return false;
    }
    return true;
  }
  // A rule this binder does not know never passes, so a typo in a record's
  // rules shows at once instead of silently letting everything through.
  return false;
}

}  // namespace

void Binder::Check(std::string_view name, const Facts& facts, std::string_view rules) {
  if (rules.empty()) return;
  for (const auto& item : Split(rules, ",")) {
    if (item.empty()) continue;
    std::string rule = item;
    std::string param;
    if (auto eq = item.find('='); eq != std::string::npos) {
      rule = item.substr(0, eq);
      param = item.substr(eq + 1);
    }
    if (rule == "omitempty") {
      if (facts.zero) return;
      continue;
    }
    // An unset pointer field fails its first rule.
    bool ok = facts.kind != Facts::Kind::kAbsent && Eval(rule, param, facts);
    if (!ok) {
      failures_.push_back(FieldError{
          .ns = record_ + "." + std::string(name),
          .field = std::string(name),
          .tag = rule,
          .param = param,
      });
      return;
    }
  }
}

// ---- answers on the request object --------------------------------------------------

namespace detail {

std::string RequestIDOf(const net::Request& c) { return middleware::GetRequestID(c); }

Result<Json> ReadJSONBody(net::Request& c) { return c.ShouldBindJSON(); }

void AnswerBindError(net::Request& c, const Error& err, std::string request_id) {
  c.JSON(400, ErrorResponse(ErrCodeBadRequest, TranslateBindingError(err), std::move(request_id)).ToJson());
}

}  // namespace detail

void SuccessResponse(net::Request& c, std::optional<Json> data) {
  c.JSON(200, SuccessResponse(std::move(data), detail::RequestIDOf(c)).ToJson());
}

void ErrorResponse(net::Request& c, int http_status, int code, std::string message) {
  c.JSON(http_status, ErrorResponse(code, std::move(message), detail::RequestIDOf(c)).ToJson());
}

void ErrorResponse(net::Request& c, int code, std::string message) {
  ErrorResponse(c, HTTPStatusOf(code), code, std::move(message));
}

void SuccessPageResponse(net::Request& c, Json items, int64_t total, int64_t page, int64_t page_size) {
  c.JSON(200, SuccessPageResponse(std::move(items), total, page, page_size, detail::RequestIDOf(c)).ToJson());
}

}  // namespace tovarin::response
