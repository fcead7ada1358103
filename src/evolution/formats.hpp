// The two document formats skills leave and enter the system in: "tovarin",
// a YAML document of the whole record, and "agentskills", a Markdown skill
// document with optional YAML front matter. Bytes in, bytes out; storing is
// the caller's business.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "evolution/skills.hpp"

namespace tovarin::evolution {

inline constexpr std::string_view kFormatTovarin = "tovarin";
inline constexpr std::string_view kFormatAgentSkills = "agentskills";

// Bounds on what a YAML document may become: deeper nesting or more nodes
// (aliases expanded) is refused before it can exhaust the stack or memory.
inline constexpr int kYAMLMaxDepth = 64;
inline constexpr int64_t kYAMLMaxNodes = 100000;

class SkillFormatAdapter {
 public:
  // Format names are compared exactly: "tovarin", "agentskills".
  Result<Skill> Import(std::string_view data, std::string_view format) const;
  Result<std::string> Export(const Skill* skill, std::string_view format) const;
};

// Reading helpers of the "agentskills" body, worth testing on their own.
std::vector<std::string> parseTableRow(std::string_view line);
bool isSeparatorCells(const std::vector<std::string>& cells);
std::vector<std::string> extractList(std::string_view body, std::string_view heading);
std::vector<std::map<std::string, std::string>> extractTable(std::string_view body, std::string_view heading);
std::vector<ParamSpec> extractParams(std::string_view body);
std::vector<ExampleSpec> extractCodeBlocks(std::string_view body);
std::string extractSection(std::string_view body, std::string_view heading);

}  // namespace tovarin::evolution
