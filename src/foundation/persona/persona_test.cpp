/*
 * Exercises BuildSystemPrompt against an in-memory repository, so no case needs real storage. A
 * table of cases covers layer order, skipped layers and the 2000-byte limit by comparing whole
 * prompts; two further tests cover a cut inside a multi-byte character and a service without a
 * repository. Each table case gets its own repository and service, so no files or failures carry
 * over.
 */
#include "foundation/persona/persona.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.hpp"

namespace tovarin::persona {
namespace {

// Files by path; a path in `failing` fails its read.
class MapRepository : public PersonaRepository {
 public:
  Status Delete(const Context&, const std::string&, const std::string& path) override {
    files.erase(path);
    return Ok();
  }
  Result<std::optional<PersonaFile>> Get(const Context&, const std::string& agent_id,
                                         const std::string& path) override {
    // Checked before the lookup, so a path listed in both files and failing fails, as the "failed
    // read is skipped" case needs.
    if (failing.contains(path)) return Fail("disk I/O error");
    auto it = files.find(path);
    // Files exist for the agent "default" alone; another agent gets the not-found answer, nullopt
    // without an error.
    if (it == files.end() || agent_id != "default") return std::optional<PersonaFile>();
    return std::optional<PersonaFile>(PersonaFile{.agent_id = agent_id, .path = path, .content = it->second});
  }
  Result<std::vector<PersonaFile>> List(const Context&, const std::string&) override { return {}; }
  Status Save(const Context&, PersonaFile* f) override {
    files[f->path] = f->content;
    return Ok();
  }
  std::map<std::string, std::string> files;
  std::set<std::string> failing;
};

TEST(BuildSystemPrompt, LayersInOrderWithTheFallbackBehind) {
  // Longer than the 2000-byte limit, to show that the limit does not apply when no layer has
  // content.
  const std::string long_fallback(5000, 'f');
  // With its 10-byte label this makes 2510 bytes, so the limit falls inside the persona and
  // neither separator nor fallback is left.
  const std::string big(2500, 'p');
  // 1980 bytes of content and the label make 1990; the separator "\n---\n" adds 5, which leaves
  // room for 5 of the 100 fallback bytes.
  const std::string part_1990 = std::string(1990 - 10, 'x');  // "[Persona] " is 10 bytes
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::set<std::string> failing;
    std::string fallback, want;
  };
  const Case cases[] = {
      {"only rules, with fallback", {{"RULES.md", "r"}}, {}, "fb", "[Rules] r\n---\nfb"},
      {"only rules, no fallback", {{"RULES.md", "r"}}, {}, "", "[Rules] r"},
      {"all four in fixed order",
       {{"USER.md", "u"}, {"IDENTITY.md", "i"}, {"SOUL.md", "s"}, {"RULES.md", "r"}},
       {},
       "fb",
       "[Persona] s\n\n[Rules] r\n\n[Identity] i\n\n[User] u\n---\nfb"},
      {"empty file is skipped like a missing one", {{"SOUL.md", ""}, {"USER.md", "u"}}, {}, "", "[User] u"},
      {"failed read is skipped", {{"SOUL.md", "s"}, {"RULES.md", "r"}}, {"SOUL.md"}, "", "[Rules] r"},
      {"no layer: the fallback whole", {}, {}, long_fallback, long_fallback},
      {"no layer and no fallback", {{"SOUL.md", ""}}, {}, "", ""},
      {"2500-byte persona: the first 2000 bytes, no fallback",
       {{"SOUL.md", big}},
       {},
       "fallback",
       ("[Persona] " + big).substr(0, 2000)},
      {"1990-byte part: ends inside the fallback",
       {{"SOUL.md", part_1990}},
       {},
       std::string(100, 'f'),
       "[Persona] " + part_1990 + "\n---\n" + std::string(5, 'f')},
      {"content kept exactly", {{"SOUL.md", "  line 1\n\nline 2  "}}, {}, "", "[Persona]   line 1\n\nline 2  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = std::make_shared<MapRepository>();
    repo->files = c.files;
    repo->failing = c.failing;
    PersonaService svc(repo);
    const std::string got = svc.BuildSystemPrompt(Context(), "default", c.fallback);
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_EQ(got, c.want);
  }
}

TEST(BuildSystemPrompt, TheCutNeverSplitsACharacter) {
  auto repo = std::make_shared<MapRepository>();
  // "[Persona] " is 10 bytes; 663 three-byte characters make 1999: the 2000th byte is inside the 664th.
  std::string han;
  // 700 characters make 2100 bytes, 2110 with the label, so the cut has to happen.
  for (int i = 0; i < 700; ++i) han += "汉";
  repo->files["SOUL.md"] = han;
  PersonaService svc(repo);
  const std::string got = svc.BuildSystemPrompt(Context(), "default", "");
  EXPECT_EQ(got.size(), 1999u);
  EXPECT_TRUE(ValidUTF8(got));
  EXPECT_TRUE(HasPrefix(got, "[Persona] 汉"));
}

TEST(BuildSystemPrompt, NoRepositoryGivesTheFallback) {
  // A null repository is allowed: the layer loop is skipped, and with no layer the fallback is
  // returned.
  PersonaService svc(nullptr);
  EXPECT_EQ(svc.BuildSystemPrompt(Context(), "default", "fb"), "fb");
}

}  // namespace
}  // namespace tovarin::persona
