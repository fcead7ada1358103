// The system prompt of a tool-calling chat turn, with in-memory
// collaborators: a repeat turn (frozen prompt reused, router settings read,
// date tail) lies on the path to every turn's first token; a first turn
// builds every block and freezes them.
#include <benchmark/benchmark.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/prompt_testing.hpp"
#include "foundation/config/config.hpp"

namespace tovarin::chat::handler {
namespace {

std::shared_ptr<ChatLiteHandler> MakeHandler() {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  std::vector<fc::ToolInfo> tools = {testing::Tool("spawn_worker", "派发后台任务给专家工作者。"),
                                     testing::Tool("ask_clarification", "向用户反问以澄清需求。")};
  // With the two named tools above, the prompt has 42 tools to deal with.
  for (int i = 0; i < 40; ++i) {
    tools.push_back(testing::Tool("tool_" + std::to_string(i), "一个用于测试的工具，描述长度与真实工具相近。"));
  }
  h->SetToolRunner(std::make_shared<testing::ListingRunner>(std::move(tools)));
  h->SetPersonaService(persona::NewPersonaService(std::make_shared<testing::PersonaFiles>(
      std::map<std::string, std::string>{{"SOUL.md", std::string(600, 'p')}, {"USER.md", std::string(300, 'u')}})));
  auto snapshot = std::make_shared<testing::SnapshotProvider>();
  for (int i = 0; i < 20; ++i) snapshot->items.push_back({"L2", "用户偏好条目 " + std::to_string(i)});
  h->SetMemorySnapshot(snapshot);
  h->SetMemorySnapshotCache(std::make_shared<testing::SnapshotCache>());
  auto searcher = std::make_shared<testing::Searcher>();
  searcher->results = {testing::Related("s1", 0.91, "上次讨论的东京行程"), testing::Related("s2", 0.8, "预算表")};
  h->SetSessionSearcher(searcher);
  h->SetSessionSearchCache(std::make_shared<SessionSearchCache>());
  auto goals = std::make_shared<testing::Goals>();
  // The goal is active and has a plan.
  goals->active = storage::goal::Goal{.objective = "完成季度报告", .status = "active", .plan_text = "1. 收集数据"};
  h->SetGoalRepo(goals);
  auto mem = std::make_shared<testing::Memories>();
  mem->results = {testing::Mem("L2", std::string(180, 'm')), testing::Mem("L3", std::string(120, 'n'))};
  h->SetMemoryManager(mem);
  return h;
}

// Runs one turn's prompt building. The loop state and request are new on each call, so whatever a
// second call reuses is kept by the handler or its caches, and conv decides whether the turn
// counts as a repeat.
void Prepare(ChatLiteHandler& h, const std::string& conv) {
  fcLoopState st;
  st.fc_config.model = "deepseek-chat";
  st.route_type = "chat";
  chatRequest req;
  req.conversation_id = conv;
  req.message = "帮我规划下周去东京的行程";
  // The callback sets a flusher that does nothing and returns true, so no real stream is needed.
  h.prepareSystemPrompt(st, req, "acc-1", [](fcLoopState& s) {
    s.flusher = [] {};
    return true;
  });
  benchmark::DoNotOptimize(st.system_messages.data());
}

void BM_PromptRepeatTurn(benchmark::State& state) {
  auto h = MakeHandler();
  // This untimed first turn builds and freezes the prompt; the loop then measures only repeats in
  // the same conversation.
  Prepare(*h, "conv-repeat");
  for (auto _ : state) Prepare(*h, "conv-repeat");
}
BENCHMARK(BM_PromptRepeatTurn);

void BM_PromptFirstTurnFullBuild(benchmark::State& state) {
  auto h = MakeHandler();
  int64_t n = 0;
  for (auto _ : state) {
    // A cold stable prefix and a new conversation: every block is built.
    h->stablePrefixCache()->Clear();
    // The id is new each time (conv-0, conv-1, ...), so no prompt frozen for an earlier
    // conversation can be reused. Clearing the shared prefix would not ensure that by itself.
    Prepare(*h, "conv-" + std::to_string(n++));
  }
}
BENCHMARK(BM_PromptFirstTurnFullBuild);

void BM_PromptLoadLLMRouterConfig(benchmark::State& state) {
  // Times one part of the repeat turn alone, to show its share of the total.
  for (auto _ : state) benchmark::DoNotOptimize(config::LoadLLMRouterConfig());
}
BENCHMARK(BM_PromptLoadLLMRouterConfig);

void BM_PromptDateHeader(benchmark::State& state) {
  // Built outside the loop, as wiring the handler would outweigh the short header.
  auto h = MakeHandler();
  for (auto _ : state) benchmark::DoNotOptimize(h->buildDateHeader());
}
BENCHMARK(BM_PromptDateHeader);

}  // namespace
}  // namespace tovarin::chat::handler
