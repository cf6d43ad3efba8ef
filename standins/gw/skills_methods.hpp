// Skills and MCP servers of this machine's agents, kept in the data directory so that the page's
// sync between machines can be watched:
//   skills/<name>/...        the managed skills, one folder each (a SKILL.md with an optional
//                            front matter of `name:` and `description:` lines, and any files)
//   agent-skills/            the folder the scripted agent reads skills from: a managed skill is
//                            linked there (a symbolic link); a folder of its own there is a skill
//                            the agent has that nobody manages, until it is adopted
//   agent-mcp.json           the scripted agent's own MCP configuration, written from the servers
//                            switched on for it
//   skills.json              the records: skills {hash, updated_at, source, description},
//                            removed {name: deleted_at}, mcp {servers, removed}
// A skill's hash is the SHA-256 of its files (paths and contents, in path order). Files travel
// between machines as {"path", "data"} with the bytes in base64.
//
// `skills.fetch` reads a folder on this machine (a skill, or a tree holding skills up to three
// levels down); a network address is refused with a sentence that says what to do instead.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace skills {

inline constexpr std::size_t kMaxSkillBytes = 8 << 20;
inline constexpr std::size_t kMaxSkillFiles = 500;
inline constexpr std::size_t kMaxSkills = 500;
inline constexpr std::size_t kMaxServers = 200;

#define GW_SKILLS_METHOD(name) asio::awaitable<rpc::Result<nlohmann::json>> name(CallContext& ctx, rpc::Params const& params)
GW_SKILLS_METHOD(list);
GW_SKILLS_METHOD(fetch);
GW_SKILLS_METHOD(fetch_status);
GW_SKILLS_METHOD(install);
GW_SKILLS_METHOD(export_skill);
GW_SKILLS_METHOD(stage);
GW_SKILLS_METHOD(commit);
GW_SKILLS_METHOD(remove);
GW_SKILLS_METHOD(adopt);
GW_SKILLS_METHOD(mcp_list);
GW_SKILLS_METHOD(mcp_add);
GW_SKILLS_METHOD(mcp_link);
GW_SKILLS_METHOD(mcp_remove);
#undef GW_SKILLS_METHOD

// Whether `name` may name a skill or a server: a letter or digit, then up to 63 of letters,
// digits, ".", "_" and "-".
bool valid_name(std::string_view name);
// Whether `path` is a relative path inside a skill's folder: no "..", no absolute path, no empty part.
bool valid_relative_path(std::string_view path);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

} // namespace skills

} // namespace gw
