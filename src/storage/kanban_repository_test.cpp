/*
 * Runs the kanban repository against a real test database and checks both what it returns and what
 * the columns hold. The fixture makes a repository for each test, and small helpers build tasks,
 * read a raw column and reduce a listing to its ids. The tests cover defaults and JSON columns,
 * ordering and dependents, account scope, and updates, deletes and comments. Many calls use a bare
 * Context, which carries no account; As supplies one where scope matters.
 */
#include "storage/kanban_repository.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using kanban::KanbanComment;
using kanban::KanbanTask;

// The account is the one identity value that varies; the others are fixed fillers.
Context As(const std::string& account) {
  return middleware::WithIdentity(Context(), "user", "default", "user", "jti", account);
}

class Kanban : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the next line takes db_ from it.
    DBFixture::SetUp();
    repo_ = NewKanbanRepository(db_);
  }
  // Leaves status, account and times unset so that CreateTask fills them in. Without deps the list
  // is absent, which is stored as null and not "[]".
  KanbanTask Task(std::string id, int64_t priority = 0, std::optional<std::vector<std::string>> deps = std::nullopt) {
    KanbanTask t;
    t.id = std::move(id);
    t.board_id = "b";
    t.title = "title " + t.id;
    t.priority = priority;
    t.depends_on = std::move(deps);
    return t;
  }
  std::string Column(const std::string& id, const std::string& column) {
    auto row = db_->QueryRow(Context(), "SELECT " + column + " FROM kanban_tasks WHERE id = ?", {id});
    return row && *row ? (*row)->Text(size_t{0}) : "<none>";
  }
  // A failed listing is recorded as a test failure and gives no ids. It uses EXPECT because ASSERT
  // macros cannot be used in a function that returns a value.
  std::vector<std::string> Ids(const Result<std::vector<KanbanTask>>& list) {
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list) {
      for (const auto& t : *list) out.push_back(t.id);
    }
    return out;
  }
  std::shared_ptr<KanbanRepository> repo_;
};

// Creates a task with almost nothing set and one with lists and metadata, then compares the raw
// columns with what GetTask makes of them.
TEST_F(Kanban, DefaultsAndAbsentVersusEmptyLists) {
  KanbanTask bare;
  bare.id = "bare";
  bare.title = "no board, no status";
  ASSERT_TRUE(repo_->CreateTask(Context(), &bare));
  EXPECT_FALSE(bare.created_at.IsZero());
  EXPECT_EQ(bare.updated_at, bare.created_at);
  EXPECT_EQ(Column("bare", "board_id"), "default");
  EXPECT_EQ(Column("bare", "status"), "todo");
  EXPECT_TRUE(Ids(repo_->ListReadyTasks(Context(), "default")).empty());
  EXPECT_EQ(Ids(repo_->ListTasksByStatus(Context(), "default", "todo")), std::vector<std::string>{"bare"});

  KanbanTask full = Task("full", 0, std::vector<std::string>{"x"});
  full.tags = std::vector<std::string>{};
  // The keys are given out of order at both levels, z before a and y before b, to show that the
  // stored text is sorted.
  full.metadata = std::map<std::string, SortedJson>{{"z", 1}, {"a", SortedJson::parse(R"({"y":1,"b":2})")}};
  ASSERT_TRUE(repo_->CreateTask(Context(), &full));

  struct Case {
    std::string id, column, stored;
  };
  // The bare task's unset fields are stored as null, while the full task's empty tag list is
  // stored as "[]".
  const Case stored[] = {
      {"bare", "depends_on", "null"}, {"bare", "tags", "null"},
      {"bare", "metadata", "null"},   {"full", "depends_on", R"(["x"])"},
      {"full", "tags", "[]"},         {"full", "metadata", R"({"a":{"b":2,"y":1},"z":1})"},
  };
  for (const auto& c : stored) EXPECT_EQ(Column(c.id, c.column), c.stored) << c.id << "." << c.column;

  auto back = repo_->GetTask(Context(), "bare").value();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->depends_on, std::vector<std::string>{});  // read back as an empty list, never absent
  EXPECT_EQ(back->tags, std::vector<std::string>{});
  EXPECT_FALSE(back->metadata);
  auto read_full = repo_->GetTask(Context(), "full").value();
  EXPECT_EQ(read_full->depends_on, std::vector<std::string>{"x"});
  ASSERT_TRUE(read_full->metadata);
  EXPECT_EQ(read_full->metadata->at("z"), 1);

  // Columns that do not decode read back empty, without an error.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE kanban_tasks SET metadata = 'not json', tags = '{' WHERE id = 'full'"));
  read_full = repo_->GetTask(Context(), "full").value();
  EXPECT_FALSE(read_full->metadata);
  EXPECT_EQ(read_full->tags, std::vector<std::string>{});
  EXPECT_FALSE(repo_->GetTask(Context(), "nope").value());
  EXPECT_EQ(repo_->CreateTask(Context(), nullptr).error().message(), "KanbanTask 不能为空");
  // The same id is inserted again, so the database refuses it. The check covers the prefix alone,
  // since the rest of the message is the database's own.
  auto dup = repo_->CreateTask(Context(), &full);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("创建 KanbanTask 失败: "));
}

TEST_F(Kanban, OrderAndDependents) {
  const Time base = Time::Now();
  KanbanTask early = Task("early", 1);
  early.created_at = base;
  KanbanTask later = Task("later", 1);
  later.created_at = base.Add(std::chrono::seconds(1));
  KanbanTask urgent = Task("urgent", 2);
  urgent.created_at = base.Add(std::chrono::seconds(2));
  // The tasks go in as later, urgent, early, which differs from the expected order, so insertion
  // order cannot pass by chance. Urgent leads with priority 2; early and later share priority 1
  // and are split by one second.
  for (auto* t : {&later, &urgent, &early}) ASSERT_TRUE(repo_->CreateTask(Context(), t));
  EXPECT_EQ(Ids(repo_->ListTasks(Context(), "b")), (std::vector<std::string>{"urgent", "early", "later"}));

  KanbanTask on_x = Task("on-x", 0, std::vector<std::string>{"a", "x"});
  // "xy" contains "x", so the text match finds this task for "x" and the exact comparison has to
  // reject it.
  KanbanTask on_longer = Task("on-longer", 0, std::vector<std::string>{"xy"});
  // Names "x" twice but may appear once in the result, ahead of on-x because priority 5 beats 0.
  KanbanTask twice = Task("twice", 5, std::vector<std::string>{"x", "x"});
  // Has "x" in the title and no dependencies, so the title must not count.
  KanbanTask title_only = Task("title-only");
  title_only.title = "x";
  for (auto* t : {&on_x, &on_longer, &twice, &title_only}) ASSERT_TRUE(repo_->CreateTask(Context(), t));
  EXPECT_EQ(Ids(repo_->ListDependents(Context(), "x")), (std::vector<std::string>{"twice", "on-x"}));
  EXPECT_EQ(Ids(repo_->ListDependents(Context(), "xy")), std::vector<std::string>{"on-longer"});

  KanbanTask mine = Task("assigned-1");
  mine.assignee_id = "agent-7";
  // On another board than assigned-2, to show that the assignee listing crosses boards.
  mine.board_id = "other-board";
  mine.created_at = base;
  KanbanTask newer = Task("assigned-2");
  newer.assignee_id = "agent-7";
  newer.created_at = base.Add(std::chrono::seconds(5));
  ASSERT_TRUE(repo_->CreateTask(Context(), &mine));
  ASSERT_TRUE(repo_->CreateTask(Context(), &newer));
  EXPECT_EQ(Ids(repo_->ListTasksByAssignee(Context(), "agent-7")),
            (std::vector<std::string>{"assigned-2", "assigned-1"}));
}

// One task belongs to account A and one to no account; B then tries to read, list, change and
// delete A's task.
TEST_F(Kanban, AccountScopeAppliesToListsAndChangesButNotToGetTask) {
  KanbanTask theirs = Task("theirs");
  ASSERT_TRUE(repo_->CreateTask(As("A"), &theirs));
  EXPECT_EQ(theirs.account_id, "A");
  KanbanTask shared = Task("shared");
  ASSERT_TRUE(repo_->CreateTask(Context(), &shared));

  EXPECT_TRUE(repo_->GetTask(As("B"), "theirs").value());
  EXPECT_EQ(Ids(repo_->ListTasks(As("B"), "b")), std::vector<std::string>{"shared"});
  // A sees its own task and the shared one, while B saw the shared one alone.
  EXPECT_EQ(Ids(repo_->ListTasks(As("A"), "b")).size(), 2u);
  theirs.title = "changed by B";
  auto upd = repo_->UpdateTask(As("B"), &theirs);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "更新 KanbanTask 失败: 未找到 (id=theirs): record not found");
  EXPECT_TRUE(IsRecordNotFound(upd.error()));
  // The refused update must leave the stored title untouched.
  EXPECT_EQ(Column("theirs", "title"), "title theirs");
  EXPECT_TRUE(IsRecordNotFound(repo_->DeleteTask(As("B"), "theirs").error()));
}

TEST_F(Kanban, UpdateWritesValuesAsGivenAndDeleteKeepsComments) {
  KanbanTask t = Task("t", 0, std::vector<std::string>{"p"});
  t.metadata = std::map<std::string, SortedJson>{{"k", "v"}};
  ASSERT_TRUE(repo_->CreateTask(As("A"), &t));
  // Kept as raw text so the comparison after the update is exact.
  const std::string created = Column("t", "created_at");
  KanbanTask change = t;
  change.board_id = "";
  change.status = "ready";
  change.handoff_context = "[任务 p 完成]\nok\n\n";
  // An absent list overwrites the stored one with null; it does not mean "leave unchanged".
  change.depends_on.reset();
  change.metadata.reset();
  // Differs from the stored account to show that an update does not move a task to another
  // account.
  change.account_id = "someone-else";
  ASSERT_TRUE(repo_->UpdateTask(As("A"), &change));
  EXPECT_EQ(Column("t", "board_id"), "");  // no default on update
  EXPECT_EQ(Column("t", "status"), "ready");
  EXPECT_EQ(Column("t", "depends_on"), "null");
  EXPECT_EQ(Column("t", "metadata"), "null");
  EXPECT_EQ(Column("t", "account_id"), "A");
  EXPECT_EQ(Column("t", "created_at"), created);
  // The trailing newlines must survive the round trip.
  EXPECT_EQ(repo_->GetTask(Context(), "t").value()->handoff_context, "[任务 p 完成]\nok\n\n");

  KanbanTask ghost = Task("ghost");
  EXPECT_TRUE(IsRecordNotFound(repo_->UpdateTask(Context(), &ghost).error()));
  KanbanTask no_id;
  EXPECT_EQ(repo_->UpdateTask(Context(), &no_id).error().message(), "KanbanTask 或 ID 不能为空");

  const Time base = Time::Now();
  // Inserts c2 first at base minus 1 second, then c1 at base minus 2, so sorting by time has to
  // reverse the insertion order.
  for (int i = 2; i >= 1; --i) {
    KanbanComment c{.id = "c" + std::to_string(i), .task_id = "t", .author = "bot", .content = "note"};
    c.created_at = base.Add(std::chrono::seconds(i - 3));
    ASSERT_TRUE(repo_->AddComment(As("A"), &c));
    EXPECT_EQ(c.account_id, "A");
  }
  // Added without an account and stamped with the current time, so it sorts last and is visible to
  // B.
  KanbanComment stamped{.id = "c3", .task_id = "t", .content = "now"};
  ASSERT_TRUE(repo_->AddComment(Context(), &stamped));
  EXPECT_FALSE(stamped.created_at.IsZero());
  EXPECT_EQ(repo_->AddComment(Context(), nullptr).error().message(), "KanbanComment 不能为空");

  ASSERT_TRUE(repo_->DeleteTask(As("A"), "t"));
  auto again = repo_->DeleteTask(As("A"), "t");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "删除 KanbanTask 失败: 未找到 (id=t): record not found");
  // The task is gone by now; its comments are still listed.
  auto comments = repo_->ListComments(As("A"), "t");
  ASSERT_TRUE(comments);
  std::vector<std::string> ids;
  for (const auto& c : *comments) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(repo_->ListComments(As("B"), "t").value().size(), 1u);  // only the comment without an account
}

}  // namespace
}  // namespace tovarin::storage
