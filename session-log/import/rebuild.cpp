/*
 * Rebuilds a session from its files. First it reads the main transcript, then maps each sub-agent
 * id to its tool use id from the main transcript's tool results, then from each side chain's meta
 * file. A meta file entry overwrites a result entry for the same agent. The side chains are woven
 * into the main records and imported into an in-memory scratch log. The scratch log is matched
 * against the live log, and the generation is appended after the live head. The scratch log's uuid
 * mappings are moved to final seqs, and the main transcript's end is stored with them.
 */
#include "session-log/import/rebuild.hpp"

#include "claude-agent-sdk/jsonl_files.hpp"
#include "session-log/generation.hpp"
#include "session-log/import/rebuild_match.hpp"
#include "session-log/import/side_chain_merge.hpp"
#include "session-log/import/transcript_import.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace session_log::import {

using support::Result;

namespace {

constinit support::log::Logger kRebuildLog("session_log::rebuild");

constexpr std::string_view kAgentPrefix = "agent-";
constexpr std::string_view kAgentSuffix = ".jsonl";

// The sub-agents that the main transcript's tool results name: the `agentId`
// of a user record's tool-use result, started by the first tool use its
// content answers. A later record naming the same agent wins.
void subagents_from_results(const std::vector<JsonlRecord>& records, Subagents& subagents) {
  for (const JsonlRecord& record : records) {
    // The message is dereferenced only for user records, and one without a tool-use result names
    // no agent.
    if (record.kind() != RecordKind::user || !record.message()->tool_use_result) continue;
    const MessageRecord& message = *record.message();
    const nlohmann::json& agent = member_or_null(*message.tool_use_result, "agentId");
    const nlohmann::json& content = member_or_null(message.message, "content");
    if (!agent.is_string() || !content.is_array()) continue;
    // Only the first block with a string tool_use_id counts: content [{text}, {tool_use_id "t1"},
    // {tool_use_id "t2"}] ties the agent to "t1".
    for (const nlohmann::json& block : content) {
      const nlohmann::json& tool_use_id = member_or_null(block, "tool_use_id");
      if (!tool_use_id.is_string()) continue;
      subagents.insert_or_assign(agent.get<std::string>(), tool_use_id.get<std::string>());
      break;
    }
  }
}

// The `toolUseId` of a sub-agent's meta file; none for a file that is
// missing, unreadable, not JSON or without one.
std::optional<std::string> meta_tool_use_id(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only a stream error rejects the file here; empty or malformed text is left for the JSON reader
  // to refuse.
  if (in.bad()) return std::nullopt;
  auto node = support::json::read(text);
  if (!node) return std::nullopt;
  const nlohmann::json meta = support::json::to_value(node.value());
  const nlohmann::json& id = member_or_null(meta, "toolUseId");
  if (!id.is_string()) return std::nullopt;
  return id.get<std::string>();
}

// The sub-agent id of a side-chain transcript's file name: "agent-{id}.jsonl".
std::optional<std::string> side_chain_id(const std::string& name) {
  // The length check keeps the substr arithmetic below from wrapping. "agent-.jsonl", exactly
  // prefix plus suffix, passes and gives the empty id.
  if (!support::is_valid_utf8(name) || name.size() < kAgentPrefix.size() + kAgentSuffix.size()) return std::nullopt;
  if (!name.starts_with(kAgentPrefix) || !name.ends_with(kAgentSuffix)) return std::nullopt;
  // "agent-a1.jsonl" gives "a1".
  return name.substr(kAgentPrefix.size(), name.size() - kAgentPrefix.size() - kAgentSuffix.size());
}

// Reads every side-chain transcript beside `transcript` into a queue, in
// directory order, and enters their meta files' tool use ids in `subagents`.
Result<std::vector<SideQueue>> read_side_chains(const std::filesystem::path& transcript, Subagents& subagents) {
  std::filesystem::path directory = transcript;
  // "/s/abc.jsonl" becomes "/s/abc", then "/s/abc/subagents".
  directory.replace_extension();
  directory /= "subagents";
  std::vector<SideQueue> queues;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  // A session that never started a sub-agent has no directory; that gives no side chains, not a
  // failure.
  if (error == std::errc::no_such_file_or_directory) return queues;
  const auto unlisted = [&](const std::error_code& code) {
    return support::Error(code.message()).context("cannot list " + directory.string());
  };
  if (error) return support::failure(unlisted(error));
  // increment(error) reports a failing step through `error` instead of throwing. The check at the
  // top of the loop and the one after it catch that, even if the iterator reached the end.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return support::failure(unlisted(error));
    const auto id = side_chain_id(entries->path().filename().native());
    // Meta files end in ".json", not ".jsonl", so they are skipped here, like any other name.
    if (!id) continue;
    if (auto tool_use_id = meta_tool_use_id(directory / (std::string(kAgentPrefix) + *id + ".meta.json"))) {
      subagents.insert_or_assign(*id, std::move(*tool_use_id));
    }
    // One unreadable side chain fails the whole rebuild before the live log is touched.
    TRY(auto lines, claude::jsonl::read_jsonl_lines(entries->path()));
    queues.emplace_back(std::make_move_iterator(lines.records.begin()), std::make_move_iterator(lines.records.end()));
  }
  if (error) return support::failure(unlisted(error));
  return queues;
}

}  // namespace

Result<GenerationPage> rebuild_from_transcript(std::optional<std::int64_t> as_of, SessionLog& log,
                                               const std::filesystem::path& transcript,
                                               const support::Clock& clock) {
  TRY(auto main, claude::jsonl::read_jsonl_lines(transcript));
  Subagents subagents;
  subagents_from_results(main.records, subagents);
  TRY(auto queues, read_side_chains(transcript, subagents));
  const std::vector<JsonlRecord> merged = interleave_side_chains(std::move(main.records), std::move(queues));

  TRY(auto scratch, store::open_scratch(log.session_id(), clock));
  // Importing into the scratch log keeps every write away from the live log until the single
  // append below.
  TRY(auto outcome, import_records(*scratch, merged, subagents, /*live=*/false));
  TRY(auto rebuilt, scratch->events_from(1));

  TRY(auto old, log.events_from(1));
  // An empty log has head 0, so the generation starts at seq 1.
  const std::int64_t head = old.empty() ? 0 : old.back().seq;
  std::span<const LogEvent> considered(old);
  if (as_of) {
    // upper_bound keeps seqs <= as_of. With seqs 1..10 and as_of 7, the first seven take part,
    // while head stays 10.
    auto cut = std::upper_bound(old.begin(), old.end(), *as_of,
                                [](std::int64_t seq, const LogEvent& event) { return seq < event.seq; });
    considered = considered.first(static_cast<std::size_t>(cut - old.begin()));
  }
  TRY(auto matched, match_generation(considered, rebuilt, head, clock));

  TRY(auto scratch_mappings, scratch->jsonl_mappings());
  std::vector<std::pair<std::string, std::int64_t>> mappings;
  mappings.reserve(scratch_mappings.size());
  // Each scratch uuid mapping moves to the final seq its event took; one whose seq has no entry is
  // left out.
  for (auto& [uuid, seq] : scratch_mappings) {
    auto final_seq = matched.rebuilt_to_final.find(seq);
    if (final_seq != matched.rebuilt_to_final.end()) mappings.emplace_back(std::move(uuid), final_seq->second);
  }

  const GenerationPage page{
      .generation_start = head + 1,
      .events = matched.events.size() - 1,
      .carried = matched.carried,
      .dropped = matched.dropped,
  };
  // Passing head lets the append refuse a log that grew since it was read. main.end becomes the
  // stored import cursor.
  TRY(store::append_generation(log, head, matched.events, mappings, static_cast<std::int64_t>(main.end),
                               outcome.tip_uuid));
  const std::string session_id = log.session_id().to_string();
  kRebuildLog.info("rebuilt session log from its transcript",
            {{"session_id", session_id},
             {"generation_start", page.generation_start},
             {"events", page.events},
             {"carried", page.carried},
             {"dropped", page.dropped},
             {"subagents", subagents.size()}});
  return page;
}

}  // namespace session_log::import
