/*
 * Turns model-call messages into the request records of the Chat Completions wire and reads two
 * things from its answers: token usage and a used-up quota. toOpenAIMessages goes through the
 * messages in order and calls buildContentParts for those that carry images. The functions keep
 * nothing between calls.
 */
#include "llm/openai_wire.hpp"

#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::llm {

openAIUsageInfo openAIUsageInfo::normalized() const {
  openAIUsageInfo u = *this;
  // Both usual counts must be 0 for the swap, so a report that fills just one of them keeps its
  // own numbers.
  if (u.prompt_tokens == 0 && u.completion_tokens == 0 && (u.input_tokens > 0 || u.output_tokens > 0)) {
    u.prompt_tokens = u.input_tokens;
    u.completion_tokens = u.output_tokens;
  }
  // Comes after the swap so that taken-over counts are summed too: input 12 and output 5 give
  // prompt 12, completion 5, total 17. A total other than 0 is kept, even if it differs from the
  // sum.
  if (u.total_tokens == 0 && (u.prompt_tokens > 0 || u.completion_tokens > 0)) {
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
  }
  return u;
}

std::vector<openAIContentPart> buildContentParts(const std::string& text, const std::vector<std::string>& images) {
  std::vector<openAIContentPart> parts;
  parts.reserve(images.size() + 1);
  // Trimming serves only the test; the part keeps the text with its outer blanks.
  if (!TrimSpace(text).empty()) parts.push_back(openAIContentPart{.type = "text", .text = text});
  for (const auto& img : images) {
    parts.push_back(openAIContentPart{.type = "image_url", .image_url = openAIImageURLPart{img}});
  }
  return parts;
}

std::vector<openAIRequestMessage> toOpenAIMessages(const std::vector<ChatMessage>& messages) {
  std::vector<openAIRequestMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    openAIRequestMessage w;
    w.role = m.role;
    w.tool_call_id = m.tool_call_id;
    w.tool_calls = m.tool_calls;
    if (!m.images.empty()) {
      w.content = ToJson(buildContentParts(m.content, m.images));
    } else {
      w.content = Json(m.content);  // also when empty: the key is always sent
    }
    out.push_back(std::move(w));
  }
  return out;
}

bool isQuotaExhaustedError(int status, std::string_view body) {
  if (status == 402) return true;
  if (status != 403) return false;
  // A 403 can have other causes, so the code in the body decides, and a body that does not decode
  // counts as no quota error.
  auto decoded = FromJsonText<openAPIErrorBody>(body);
  if (!decoded) return false;
  const std::string& code = decoded->error.code;
  return code == "insufficient_user_quota" || code == "pre_consume_token_quota_failed";
}

}  // namespace tovarin::llm
