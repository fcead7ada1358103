/*
 * Turns texts into vectors through an OpenAI-style embeddings endpoint, with the model, address
 * and key taken from the model router's list. EmbeddingRouter::GetClient narrows that list to
 * embedding models, builds a client for the chosen one and caches it by model name. The client
 * splits the texts into batches, posts them one after another and returns the vectors in text
 * order. Clients for gateway models share the router's key state and read it at each call, so
 * SetUserKey also reaches clients already handed out; other clients keep the key they were built
 * with.
 */
#include "llm/embedding.hpp"

#include <algorithm>
#include <optional>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/config/config.hpp"
#include "foundation/edition/edition.hpp"
#include "llm/adapter_http.hpp"
#include "llm/builtin_models.hpp"
#include "llm/endpoints.hpp"

namespace tovarin::llm {

namespace {

// ---- wire records ----------------------------------------------------------------------

struct openAIEmbeddingRequest {
  static constexpr std::string_view kRecordName = "openAIEmbeddingRequest";
  std::string model;
  std::vector<std::string> input;
  int64_t dimensions = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Input", "input", r.input);
    v("Dimensions", "dimensions,omitempty", r.dimensions);
  }
};

struct openAIEmbeddingItem {
  static constexpr std::string_view kRecordName = "openAIEmbeddingItem";
  // Optional, so that a missing index is told apart from 0. indexesArePermutation refuses an item
  // without one instead of reading it as the first position.
  std::optional<int64_t> index;
  std::vector<double> embedding;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Index", "index", r.index);
    v("Embedding", "embedding", r.embedding);
  }
};

struct openAIEmbeddingError {
  static constexpr std::string_view kRecordName = "openAIEmbeddingError";
  std::string message;
  std::string type;
  // Services send a text, a number or null here.
  Json code;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message);
    v("Type", "type", r.type);
    v("Code", "code", r.code);
  }
};

struct openAIEmbeddingUsage {
  static constexpr std::string_view kRecordName = "openAIEmbeddingUsage";
  int64_t prompt_tokens = 0;
  int64_t total_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("TotalTokens", "total_tokens", r.total_tokens);
  }
};

struct openAIEmbeddingResponse {
  static constexpr std::string_view kRecordName = "openAIEmbeddingResponse";
  std::vector<openAIEmbeddingItem> data;
  std::string model;
  openAIEmbeddingUsage usage;
  std::optional<openAIEmbeddingError> error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Data", "data", r.data);
    v("Model", "model", r.model);
    v("Usage", "usage", r.usage);
    v("Error", "error,omitempty", r.error);
  }
};

// A text code is returned as it is, because dumping it would put JSON quotes around it. Other
// values are dumped, so the number 400 becomes "400", and null becomes an empty text.
std::string codeText(const Json& code) {
  if (code.is_null()) return "";
  if (code.is_string()) return code.get<std::string>();
  return Dump(code);
}

// Whether every item names a distinct position below n (so the answer may
// list them in any order).
bool indexesArePermutation(const std::vector<openAIEmbeddingItem>& items, size_t n) {
  // With equal counts, n distinct positions below n fill every slot, so no vector is left empty by
  // the reordering. For two items, indexes 1 and 0 pass; 0 and 0, or 1 and 2, do not.
  if (items.size() != n) return false;
  std::vector<bool> seen(n, false);
  for (const auto& it : items) {
    if (!it.index || *it.index < 0 || static_cast<size_t>(*it.index) >= n) return false;
    auto i = static_cast<size_t>(*it.index);
    if (seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

bool isGatewayRouted(const ModelInfo& m) { return m.routing_method == "newapi" || m.routing_method.empty(); }

// A category, when set, decides alone: a model of category "chat" is refused even if it lists the
// "embedding" capability. Capabilities are read only when the category is empty, and they ignore
// letter case while the category does not.
bool isEmbeddingModel(const ModelInfo& m) {
  if (!m.available) return false;
  if (m.category == "embedding") return true;
  if (!m.category.empty()) return false;
  return std::any_of(m.capabilities.begin(), m.capabilities.end(),
                     [](const std::string& c) { return EqualFold(c, "embedding"); });
}

// The model's base, or DashScope's compatible mode; without trailing "/"
// and without one trailing "/v1" (the client appends "/v1/embeddings").
std::string embeddingBase(const ModelInfo& m) {
  // A base ending in "/api/v1/" becomes "/api/v1" and then "/api", so the client's address ends in
  // "/api/v1/embeddings". Without the cut it would hold "/v1" twice.
  std::string base = TrimTrailingSlashes(m.api_base.empty() ? DashScopeRoot() + "/compatible-mode" : m.api_base);
  if (HasSuffix(base, "/v1")) base.resize(base.size() - 3);
  return base;
}

}  // namespace

// ---- OpenAIEmbeddingClient ----------------------------------------------------------------

OpenAIEmbeddingClient::OpenAIEmbeddingClient(EmbeddingKeySource key, std::string baseURL, std::string model, int dim,
                                             std::chrono::milliseconds timeout)
    : key_(std::move(key)),
      baseURL_(std::move(baseURL)),
      model_(std::move(model)),
      dimensions_(dim > 0 ? dim : openAIEmbeddingDefaultDim),
      httpClient_(std::make_unique<net::Client>(net::ClientOptions{.timeout = timeout})) {
  // Only slashes are cut here, not "/v1". Whoever builds a client directly has to pass the base
  // without it, as embeddingBase does, because request() adds "/v1/embeddings" to whatever is
  // stored.
  baseURL_ = TrimTrailingSlashes(baseURL_);
}

OpenAIEmbeddingClient::~OpenAIEmbeddingClient() = default;

std::shared_ptr<OpenAIEmbeddingClient> NewOpenAIEmbeddingClient(std::string apiKey, std::string baseURL,
                                                                std::string model, int dim) {
  return std::make_shared<OpenAIEmbeddingClient>([key = std::move(apiKey)] { return key; }, std::move(baseURL),
                                                 std::move(model), dim);
}

Result<std::vector<double>> OpenAIEmbeddingClient::GenerateEmbedding(const Context& ctx, const std::string& text) {
  TOVARIN_ASSIGN_OR_RETURN(auto vectors, GenerateEmbeddings(ctx, {text}));
  // front() needs at least one vector. One text goes in, and request() fails unless it gets as
  // many vectors as texts, so a successful result holds exactly one.
  return std::move(vectors.front());
}

Result<std::vector<std::vector<double>>> OpenAIEmbeddingClient::GenerateEmbeddings(
    const Context& ctx, const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<double>>{};
  // One key for the whole call, read now: a key given since the last call
  // is used, and the batches of one call never mix keys.
  const std::string key = APIKey();
  if (key.empty()) return Fail(Errorf("OpenAIEmbeddingClient: apiKey is empty (model={})", model_));
  if (baseURL_.empty()) return Fail(Errorf("OpenAIEmbeddingClient: baseURL is empty (model={})", model_));

  const std::span<const std::string> all(texts);
  if (texts.size() <= openAIEmbeddingMaxBatchSize) return request(ctx, all, key);

  std::vector<std::vector<double>> out;
  out.reserve(texts.size());
  // The ranges are half-open: with a limit of 10, 25 texts would go out as [0:10], [10:20] and
  // [20:25]. Batches run in order, and the first failure ends the call and drops the vectors
  // already received.
  for (size_t start = 0; start < texts.size(); start += openAIEmbeddingMaxBatchSize) {
    const size_t end = std::min(start + openAIEmbeddingMaxBatchSize, texts.size());
    auto batch = request(ctx, all.subspan(start, end - start), key);
    if (!batch) return Fail(Wrap(batch.error(), "embedding batch [{}:{}] failed", start, end));
    for (auto& v : *batch) out.push_back(std::move(v));
  }
  return out;
}

// Sends one batch and returns one vector per text, in the order of the texts. The caller keeps the
// batch non-empty and within the size limit and has checked the key and base; nothing here checks
// them again.
Result<std::vector<std::vector<double>>> OpenAIEmbeddingClient::request(const Context& ctx,
                                                                        std::span<const std::string> texts,
                                                                        const std::string& key) {
  openAIEmbeddingRequest body{
      .model = model_, .input = std::vector<std::string>(texts.begin(), texts.end()), .dimensions = dimensions_.load()};
  const std::string url = baseURL_ + "/v1/embeddings";
  net::ClientRequest req{.method = "POST", .url = url, .body = Dump(ToJson(body))};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + key);
  req.header.Set("X-Tovarin-Source", "system:rag");

  auto opened = httpClient_->Open(ctx, req);
  if (!opened) return Fail(Wrap(opened.error(), "call {} failed", url));
  auto& resp = *opened;
  auto text = resp->ReadAll();
  const int status = resp->Status();
  resp->Close();
  if (!text) return Fail(Wrap(text.error(), "read embedding response body failed"));
  // An answer may echo the key (a 401 often does): it is masked wherever
  // the answer is quoted, and only the start of the answer is quoted.
  if (status != 200) return Fail(Errorf("embedding http {}: {}", status, BoundErrorBody(*text, key)));

  openAIEmbeddingResponse answer;
  if (auto st = FromJsonText(*text, answer); !st) {
    return Fail(Wrap(st.error(), "unmarshal embedding response failed"));
  }
  if (answer.error && !answer.error->message.empty()) {
    return Fail(Errorf("embedding api error: code={} message={} type={}", codeText(answer.error->code),
                       BoundErrorBody(answer.error->message, key), answer.error->type));
  }
  if (answer.data.empty()) return Fail(Errorf("embedding response has no data (model={})", model_));
  // A vector the service made for another text must never be stored
  // against this one: a count that differs fails the whole request.
  if (answer.data.size() != texts.size()) {
    return Fail(
        Errorf("embedding response has {} vectors for {} texts (model={})", answer.data.size(), texts.size(), model_));
  }

  std::vector<std::vector<double>> vectors(texts.size());
  // Indexes 1 and 0 put the first item into slot 1 and the second into slot 0. If an index is
  // missing, repeated or out of range, none of them is used and the items are taken in the order
  // they came.
  if (indexesArePermutation(answer.data, texts.size())) {
    for (auto& it : answer.data) vectors[static_cast<size_t>(*it.index)] = std::move(it.embedding);
  } else {
    for (size_t i = 0; i < answer.data.size(); ++i) vectors[i] = std::move(answer.data[i].embedding);
  }
  // The first answer that gets this far sets the dimension that later requests ask for, whatever
  // size was configured. This happens once per client, also when calls run in parallel; an empty
  // first vector uses up that one chance and leaves the configured size.
  std::call_once(dimOnce_, [&] {
    if (!vectors.front().empty()) dimensions_.store(static_cast<int>(vectors.front().size()));
  });
  return vectors;
}

// ---- EmbeddingRouter ----------------------------------------------------------------------

EmbeddingRouterOptions DefaultEmbeddingRouterOptions() {
  return EmbeddingRouterOptions{.multi_tenant = edition::GetFeatures().MultiTenant};
}

std::string resolveEmbeddingNewAPIKey() { return TrimSpace(Getenv("NEWAPI_SYSTEM_TOKEN")); }

// The key state is held by a shared pointer because the key sources made in buildClient hold it
// too. A client that outlives the router can still read its key.
EmbeddingRouter::EmbeddingRouter(std::shared_ptr<ModelRouter> router, EmbeddingRouterOptions opts)
    : router_(std::move(router)), opts_(opts), keys_(std::make_shared<KeyState>()) {}

std::shared_ptr<EmbeddingRouter> NewEmbeddingRouter(std::shared_ptr<ModelRouter> router) {
  return std::make_shared<EmbeddingRouter>(std::move(router));
}

// Takes effect at the next GenerateEmbeddings call of each gateway client, without rebuilding it.
// An empty key clears the user's, and those clients fall back to the model's own.
void EmbeddingRouter::SetUserKey(std::string key) {
  std::unique_lock lk(keys_->mu);
  keys_->userKey = std::move(key);
}

std::string EmbeddingRouter::UserKey() const {
  std::shared_lock lk(keys_->mu);
  return keys_->userKey;
}

Result<std::vector<ModelInfo>> EmbeddingRouter::ListEmbeddingModels(const Context& ctx) {
  if (!router_) return Fail("EmbeddingRouter: router not configured");
  // The internal list carries each model's own key.
  Result<std::vector<ModelInfo>> all = [&] {
    if (auto* internal = dynamic_cast<InternalModelLister*>(router_.get())) return internal->ListModelsInternal(ctx);
    return router_->ListModels(ctx);
  }();
  if (!all) return Fail(all.error());
  std::vector<ModelInfo> out;
  for (auto& m : *all) {
    if (isEmbeddingModel(m)) out.push_back(std::move(m));
  }
  return out;
}

Result<std::shared_ptr<EmbeddingClient>> EmbeddingRouter::GetClient(const Context& ctx, const std::string& modelName) {
  if (!router_) return Fail("EmbeddingRouter: router not configured");
  {
    std::shared_lock lk(mu_);
    // Clients are stored under the chosen model's name, not the name asked for. An empty name,
    // which means the first embedding model in the list, therefore asks the list again each time,
    // while a known name returns without asking it.
    if (auto it = cache_.find(modelName); it != cache_.end()) return it->second;
  }
  auto models = ListEmbeddingModels(ctx);
  if (!models) return Fail(Wrap(models.error(), "EmbeddingRouter: list embedding models failed"));
  if (models->empty()) {
    return Fail("EmbeddingRouter: no embedding model available (registry has no model with capability \"embedding\")");
  }
  const ModelInfo* chosen = nullptr;
  for (const auto& m : *models) {
    if (modelName.empty() || m.name == modelName) {
      chosen = &m;
      break;
    }
  }
  if (!chosen) {
    return Fail(Errorf("EmbeddingRouter: embedding model {} not found or not available", GoQuote(modelName)));
  }
  auto client = buildClient(*chosen);
  // The lock is taken only now, so that listing the models doesn't block other callers. Two
  // callers that miss at the same moment each build a client; both clients work, and the later one
  // stays in the cache.
  std::unique_lock lk(mu_);
  cache_[chosen->name] = client;
  return client;
}

std::shared_ptr<EmbeddingClient> EmbeddingRouter::buildClient(const ModelInfo& m) {
  const std::string base = embeddingBase(m);
  EmbeddingKeySource key;
  if (isGatewayRouted(m)) {
    // The gateway's keys go only to the configured gateway; a gateway model
    // pointed elsewhere keeps its own key.
    const bool onGateway = SameOrigin(base, newAPIV1BaseFromConfig());
    // On the gateway the order is the user's key, then the model's own, then, for multi-tenant use
    // only, the system token. Elsewhere only the model's own key is left. If nothing is found the
    // source returns an empty text, and the client reports the missing key instead of sending a
    // request.
    key = [keys = keys_, own = m.api_key, onGateway, multi = opts_.multi_tenant] {
      if (onGateway) {
        std::shared_lock lk(keys->mu);
        if (!keys->userKey.empty()) return keys->userKey;
      }
      if (!own.empty()) return own;
      if (onGateway && multi) return resolveEmbeddingNewAPIKey();
      return std::string();
    };
  } else {
    // Unlike the gateway branch, this key is settled while the client is built. A cached client
    // therefore keeps it even if the configured key changes later.
    std::string fixed = m.api_key;
    // DashScope's key only to DashScope (an empty base defaults there).
    if (fixed.empty() && SameOrigin(base, DashScopeRoot())) fixed = config::LoadLLMKeys().dashscope_api_key;
    key = [fixed = std::move(fixed)] { return fixed; };
  }
  return std::make_shared<OpenAIEmbeddingClient>(std::move(key), base, m.name, openAIEmbeddingDefaultDim,
                                                 opts_.client_timeout);
}

}  // namespace tovarin::llm
