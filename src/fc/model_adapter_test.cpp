/*
 * The tests drive the adapter against a ScriptedRouter, which plays back listings, answers and
 * stream steps and records the requests it was given. A test sets up the script, makes the call
 * and then compares what came back in FCCallOutput, and in the request tests also what the router
 * saw. The assembly and cancellation tests wait for the stream producers as well, so a producer
 * that stays blocked fails the test instead of going unnoticed.
 */
#include "fc/model_adapter.hpp"

#include <gtest/gtest.h>

#include "fc/scripted_router.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

using testing::DonePiece;
using testing::ErrorPiece;
using testing::Piece;
using testing::ReasoningPiece;
using testing::ScriptedRouter;
using testing::StreamScript;

// Fills just the three fields that the limit lookup reads and leaves the rest of the row at its
// defaults.
llm::ModelInfo Listed(std::string name, std::string routing, int max_tokens) {
  return llm::ModelInfo{.name = std::move(name), .max_tokens = max_tokens, .routing_method = std::move(routing)};
}

llm::ToolCall Call(std::string id, std::string name, std::string args) {
  return llm::ToolCall{
      .id = std::move(id), .type = "function", .function = {.name = std::move(name), .arguments = std::move(args)}};
}

// Collects what on_chunk is given, as "kind:piece".
struct Pieces {
  // Kept in order of arrival, so one comparison checks the order and the split of the pieces as
  // well as their text.
  std::vector<std::string> got;
  // The callback holds a pointer to this object, which therefore has to outlive the call and must
  // not be moved meanwhile.
  FCLoopOnChunk Callback() {
    return [this](const std::string& kind, const std::string& piece) { got.push_back(kind + ":" + piece); };
  }
};

// Each row takes its own way through the lookup: a direct limit, a gateway model outside and one
// inside the built-in table, a zero followed by a duplicate, and a zero alone. The model
// tovarin-flash is listed with 100 but must give 32768, which shows that a gateway model's listed
// number is ignored.
TEST(FCCallerAdapterTest, OutputLimit) {
  auto router = std::make_shared<ScriptedRouter>();
  router->SetModels(std::vector<llm::ModelInfo>{
      Listed("own", "direct", 4096),
      Listed("gw-unknown", "newapi", 50000),
      Listed("tovarin-flash", "newapi", 100),
      Listed("twice", "direct", 0),
      Listed("twice", "direct", 2048),
      Listed("zero", "local", 0),
  });
  FCCallerAdapter adapter(router);
  const std::pair<const char*, int> cases[] = {
      {"own", 4096},   {"gw-unknown", 16384}, {"tovarin-flash", 32768},
      {"twice", 2048}, {"zero", 16384},       {"not-listed", 16384},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(adapter.lookupModelMaxTokens(Context(), model), want) << model;

  // The name that gave 4096 before now gets the default: the listing is read afresh on each lookup
  // and nothing is remembered from an earlier one.
  router->SetModels(Fail("listing failed"));
  EXPECT_EQ(adapter.lookupModelMaxTokens(Context(), "own"), 16384);
}

// Follows one exchange both ways. The token counts in the answer all differ (11, 7, 5 and 3), so a
// mix-up of two counters would show.
TEST(FCCallerAdapterTest, RequestAndAnswerOfAPlainCall) {
  auto router = std::make_shared<ScriptedRouter>();
  router->SetModels(std::vector<llm::ModelInfo>{Listed("m", "direct", 1234)});
  router->AddChat(llm::ChatResponse{.model = "m-served",
                                    .content = "答案",
                                    .input_tokens = 11,
                                    .output_tokens = 7,
                                    .provider = "p",
                                    .tool_calls = {Call("c9", "read_file", R"({"path":"a"})")},
                                    .finish_reason = "tool_calls",
                                    .cache_read_tokens = 5,
                                    .reasoning_tokens = 3});

  // The calls bad and extra sit in the two lists that the translation leaves out, so the request
  // must carry c1 alone.
  FCMessage assistant{
      .role = "assistant",
      .content = "calling",
      .tool_calls = {FCToolCall{.id = "c1", .type = "function", .function = {.name = "ls", .arguments = "{}"}}},
      .invalid_tool_calls = {FCToolCall{.id = "bad"}},
      .additional_tool_calls = {FCToolCall{.id = "extra"}}};
  std::vector<FCMessage> messages = {
      {.role = "system", .content = "sys", .cache_control = true},
      {.role = "user", .content = "look", .images = {"data:image/png;base64,AA"}},
      assistant,
      {.role = "tool", .content = "[]", .tool_call_id = "c1"},
  };
  FCToolDef tool;
  tool.function.name = "ls";
  tool.function.description = "list";
  tool.function.parameters = SortedJson::parse(R"({"type":"object"})");
  // Filled in so that its absence from the request can only come from the translation, not from an
  // empty input.
  tool.function.output_schema = llm::chat::OutputSchema{.required = {"x"}};

  // The context already has the route "chat", which the adapter must replace while the request ID
  // and the bill source stay as they are.
  Context ctx =
      llmctx::WithBillSource(llmctx::WithRoute(llmctx::WithRequestID(Context(), "req-1"), "chat"), "system:compactor");
  FCCallOutput out = FCCallerAdapter(router).ChatWithTools(ctx, "m", messages, {tool});
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.content, "答案");
  EXPECT_EQ(out.tool_calls,
            (std::vector<FCToolCall>{
                {.id = "c9", .type = "function", .function = {.name = "read_file", .arguments = R"({"path":"a"})"}}}));
  EXPECT_EQ(out.prompt_tokens, 11);
  EXPECT_EQ(out.completion_tokens, 7);
  EXPECT_EQ(out.cache_read_tokens, 5);
  EXPECT_EQ(out.finish_reason, "tool_calls");

  auto calls = router->Calls();
  // An ASSERT, because reading the first element of an empty list would be undefined behaviour.
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.route, "fc_loop");
  EXPECT_EQ(c.bill_source, "system:compactor");
  EXPECT_EQ(c.request_id, "req-1");
  const llm::ChatRequest& req = c.request;
  EXPECT_EQ(req.model, "m");
  EXPECT_EQ(req.max_tokens, 1234);
  EXPECT_EQ(req.source, "system:compactor");
  EXPECT_EQ(req.tool_choice, "auto");
  // The adapter sets neither a key nor a temperature, so both have to arrive unset.
  EXPECT_TRUE(req.per_call_api_key.empty());
  EXPECT_FALSE(req.temperature.has_value());
  ASSERT_EQ(req.tools.size(), 1u);
  // The test gives the tool no type, so this value is the default of FCToolDef carried across.
  EXPECT_EQ(req.tools[0].type, "function");
  EXPECT_EQ(req.tools[0].function.name, "ls");
  EXPECT_EQ(req.tools[0].function.description, "list");
  EXPECT_EQ(req.tools[0].function.parameters, tool.function.parameters);
  EXPECT_FALSE(req.tools[0].function.output_schema.has_value());
  ASSERT_EQ(req.messages.size(), 4u);
  EXPECT_TRUE(req.messages[0].cache_control);
  EXPECT_EQ(req.messages[1].images, messages[1].images);
  EXPECT_EQ(
      req.messages[2].tool_calls,
      (std::vector<llm::ToolCall>{{.id = "c1", .type = "function", .function = {.name = "ls", .arguments = "{}"}}}));
  EXPECT_EQ(req.messages[3].role, "tool");
  EXPECT_EQ(req.messages[3].tool_call_id, "c1");
}

// The same error is scripted for both entry points, and each must hand it on in err with no
// content or finish reason made up around it.
TEST(FCCallerAdapterTest, NoToolsNoBillSourceAndRouterErrors) {
  auto router = std::make_shared<ScriptedRouter>();
  const Error refused = Error::Sentinel("all providers unavailable");
  router->AddChat(Fail(refused));
  router->AddStreamError(refused);
  FCCallerAdapter adapter(router);
  // Has to exist before the calls, since their log lines are compared at the end.
  logging::ScopedPlainCapture plain;

  FCCallOutput plain_out = adapter.ChatWithTools(Context(), "m", {{.role = "user", .content = "hi"}}, {});
  EXPECT_TRUE(plain_out.err.SameAs(refused));
  EXPECT_TRUE(plain_out.content.empty());
  EXPECT_TRUE(plain_out.finish_reason.empty());

  FCCallOutput stream_out = adapter.ChatWithToolsStream(Context(), "m", {{.role = "user", .content = "hi"}}, {}, {});
  EXPECT_TRUE(stream_out.err.SameAs(refused));

  // Refused calls are recorded too, so the shape of a request without tools can be checked for
  // both paths in one loop.
  for (const auto& call : router->Calls()) {
    EXPECT_TRUE(call.request.tools.empty());
    EXPECT_EQ(call.request.tool_choice, "");
    EXPECT_EQ(call.request.source, "");
    // The router was given no listing, so the limit falls back to the default.
    EXPECT_EQ(call.request.max_tokens, 16384);
    EXPECT_EQ(call.route, "fc_loop");
  }
  // Two calls leave one line, because only the streaming path writes to the plain log.
  EXPECT_EQ(plain.Lines(),
            (std::vector<std::string>{"[FC-ADAPTER] ChatWithToolsStream model=m tools=0 toolChoice=false"}));
}

TEST(FCCallerAdapterTest, StreamAssembly) {
  // Differs from last_usage in each number the adapter copies. Adding the two would give 91 prompt
  // tokens and keeping the first would give 1, so only replacement yields 90.
  llm::TokenUsageInfo first_usage{.prompt_tokens = 1, .completion_tokens = 1, .cache_read_tokens = 1};
  llm::TokenUsageInfo last_usage{
      .prompt_tokens = 90, .completion_tokens = 12, .total_tokens = 102, .cache_read_tokens = 40};
  const Error broken = Error::New("stream reset");
  // One script with the output it must produce. When fails is set, err must be the broken error,
  // and the other expectations hold all the same.
  struct Case {
    const char* name;
    StreamScript script;
    std::string content;
    std::vector<std::string> pieces;
    // Ids are enough to tell which done piece supplied the calls, and their order counts.
    std::vector<std::string> call_ids;
    int64_t prompt_tokens;
    int64_t cache_read_tokens;
    bool fails;
  };
  // In the second case the text between two done pieces still counts, which gives "ab". In the
  // error case the fifth step, "never", must show up neither in the content nor in the callbacks.
  const Case cases[] = {
      {"reasoning only",
       {.steps = {ReasoningPiece("想"), ReasoningPiece("一想"), DonePiece({})}},
       "",
       {"reasoning:想", "reasoning:一想"},
       {},
       0,
       0,
       false},
      {"the later done piece wins and reading goes on after it",
       {.steps = {Piece("a"), DonePiece({Call("c1", "x", "{}")}, first_usage), Piece("b"),
                  DonePiece({Call("c2", "y", "{}"), Call("c3", "z", "{}")}, last_usage)}},
       "ab",
       {"content:a", "content:b"},
       {"c2", "c3"},
       90,
       40,
       false},
      {"a done piece without calls keeps the earlier ones",
       {.steps = {DonePiece({Call("c1", "x", "{}")}), DonePiece({}, last_usage)}},
       "",
       {},
       {"c1"},
       90,
       40,
       false},
      {"an error after three pieces keeps them",
       {.steps = {Piece("x"), Piece("y"), Piece("z"), ErrorPiece(broken), Piece("never")}},
       "xyz",
       {"content:x", "content:y", "content:z"},
       {},
       0,
       0,
       true},
      {"a close without done is a normal end",
       {.steps = {ReasoningPiece("r"), Piece("partial")}},
       "partial",
       {"reasoning:r", "content:partial"},
       {},
       0,
       0,
       false},
  };
  for (const auto& c : cases) {
    // A router for each case keeps one script from running into the next.
    auto router = std::make_shared<ScriptedRouter>();
    router->AddStream(c.script);
    logging::ScopedPlainCapture plain;
    Pieces pieces;
    FCToolDef tool;
    tool.function.name = "x";
    FCCallOutput out = FCCallerAdapter(router).ChatWithToolsStream(Context(), "m", {{.role = "user", .content = "q"}},
                                                                   {tool}, pieces.Callback());
    EXPECT_EQ(out.content, c.content) << c.name;
    EXPECT_EQ(pieces.got, c.pieces) << c.name;
    std::vector<std::string> ids;
    for (const auto& call : out.tool_calls) ids.push_back(call.id);
    EXPECT_EQ(ids, c.call_ids) << c.name;
    EXPECT_EQ(out.prompt_tokens, c.prompt_tokens) << c.name;
    EXPECT_EQ(out.cache_read_tokens, c.cache_read_tokens) << c.name;
    // Expected empty even in the cases with tool calls, as the streaming path does not fill it.
    EXPECT_EQ(out.finish_reason, "") << c.name;
    EXPECT_EQ(!out.err.ok(), c.fails) << c.name;
    if (c.fails) {
      EXPECT_TRUE(out.err.SameAs(broken)) << c.name;
    }
    EXPECT_EQ(plain.Lines(),
              (std::vector<std::string>{"[FC-ADAPTER] ChatWithToolsStream model=m tools=1 toolChoice=true"}))
        << c.name;
    // In the error case the adapter returns with a piece still unread. The receiver is destroyed
    // on that return, and the producer must come to an end all the same.
    EXPECT_TRUE(router->WaitProducers()) << c.name;

    // Without a callback the content is the same.
    auto again = std::make_shared<ScriptedRouter>();
    again->AddStream(c.script);
    // A null callback must be skipped rather than called, and the text has to be gathered
    // regardless.
    EXPECT_EQ(FCCallerAdapter(again).ChatWithToolsStream(Context(), "m", {}, {}, nullptr).content, c.content) << c.name;
  }
}

// A producer that ignores the caller's context and blocks between pieces:
// the call still returns as soon as the caller leaves, and letting go of the
// stream releases the producer instead of leaving it blocked on a full queue.
TEST(FCCallerAdapterTest, CancelledStreamReturnsAndReleasesItsProducer) {
  // Both kinds of producer must lead to the same result: one that stops on the cancellation by
  // itself, and one that only a dropped receiver can release.
  for (bool router_honours_cancel : {false, true}) {
    // A gate of its own per round: an opened gate would let the late pieces
    // race the cancellation.
    auto gate = std::make_shared<testing::Gate>();
    // With room for one piece, the 50 late pieces cannot fit in the queue, so a producer whose
    // reader is merely idle would block on a send.
    StreamScript script{.capacity = 1, .honour_cancel = router_honours_cancel};
    // The gate holds the producer after p2, so no late piece can slip into the content before the
    // cancellation is seen.
    script.steps = {Piece("p1"), Piece("p2"), testing::WaitFor(gate)};
    for (int i = 0; i < 50; ++i) script.steps.push_back(Piece("late"));
    auto router = std::make_shared<ScriptedRouter>();
    router->AddStream(script);
    auto [ctx, cancel] = WithCancel(Context());
    CancelGuard guard(cancel);
    std::vector<std::string> got;
    FCLoopOnChunk on_chunk = [&, cancel = cancel](const std::string&, const std::string& piece) {
      got.push_back(piece);
      // The callback runs on the reading thread, after p2 was added to the content and before the
      // next receive. The cancellation therefore falls at a fixed point, and the content is
      // exactly "p1p2".
      if (got.size() == 2) cancel();  // the caller leaves mid-answer
    };
    FCCallOutput out = FCCallerAdapter(router).ChatWithToolsStream(ctx, "m", {}, {}, on_chunk);
    EXPECT_TRUE(IsError(out.err, ErrCanceled())) << out.err.message();
    EXPECT_EQ(out.content, "p1p2");
    // Opened only after the call has returned, which shows that the return did not wait for the
    // producer. A producer that ignores the cancellation now goes on to its late pieces, and those
    // sends must fail instead of blocking.
    gate->Open();
    EXPECT_TRUE(router->WaitProducers()) << "the producer is still blocked";
  }
}

}  // namespace
}  // namespace tovarin::fc
