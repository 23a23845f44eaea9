/*
 * Tests interleave_side_chains, which merges side queues of records into the main records by
 * timestamp. Main records keep their order. Before each stamped main record, the front records of
 * the queues that are stamped strictly earlier go in, together with any unstamped records that
 * follow them. Stamps compare as text, so a prefix sorts first. Whatever remains goes at the end
 * in stamp order across queues, with ties keeping queue order. Only a queue's front is ever looked
 * at, so a queue's own order never changes.
 */
#include "session-log/import/side_chain_merge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace session_log::import {
namespace {

using claude::jsonl::JsonlRecord;

// "m1@05" is a record with uuid m1 stamped "05"; "m1" has no stamp; a
// "summary" has none of its own either.
JsonlRecord make(const std::string& spec) {
  // A summary is built from its JSON so that it carries no uuid and no stamp. Every other spec
  // becomes a system record.
  if (spec == "summary") return claude::jsonl::parse_record(R"({"type":"summary","summary":"s"})").value();
  nlohmann::json line = {{"type", "system"}};
  const auto at = spec.find('@');
  line["uuid"] = spec.substr(0, at);
  if (at != std::string::npos) line["timestamp"] = spec.substr(at + 1);
  return claude::jsonl::record_from_value(line);
}

std::vector<std::string> names(const std::vector<JsonlRecord>& records) {
  std::vector<std::string> out;
  // Records without a uuid, the summaries here, are shown as "summary".
  for (const auto& record : records) out.emplace_back(record.uuid().value_or("summary"));
  return out;
}

TEST(SideChainMerge, SideRecordsGoInByTimestamp) {
  struct Case {
    const char* name;
    std::vector<std::string> main;
    std::vector<std::vector<std::string>> queues;
    std::vector<std::string> merged;
  };
  // "main records without stamps" shows that only a stamped main record, here m2@50, pulls earlier
  // side records in.
  const Case cases[] = {
      {"no queues", {"m1@1", "m2@2"}, {}, {"m1", "m2"}},
      {"empty queues", {"m1@1", "m2@2"}, {{}, {}}, {"m1", "m2"}},
      {"between main records", {"m1@10", "m2@20"}, {{"s1@15"}}, {"m1", "s1", "m2"}},
      {"equal stamp comes after the main record", {"m1@10", "m2@20"}, {{"s1@20"}}, {"m1", "m2", "s1"}},
      {"unstamped front goes in at the next drain", {"m1@10", "m2@20"}, {{"s1@05", "s2", "s3@30"}},
       {"s1", "s2", "m1", "m2", "s3"}},
      {"unstamped side record before an unstamped main runs to the end", {"m1", "summary"}, {{"s1"}},
       {"m1", "summary", "s1"}},
      {"later than everything, across queues in stamp order", {"m1@10"}, {{"a@40", "b@60"}, {"c@50"}},
       {"m1", "a", "c", "b"}},
      {"equal stamps keep the queue order", {"m1@10"}, {{"a@30"}, {"b@30"}}, {"m1", "a", "b"}},
      {"main records without stamps pull nothing in", {"m1", "summary", "m2@50"}, {{"s1@01"}},
       {"m1", "summary", "s1", "m2"}},
      {"a queue keeps its own order", {"m1@10", "m2@50"}, {{"late@60", "early@05"}},
       {"m1", "m2", "late", "early"}},
      {"prefix sorts first", {"m1@2025-01-01T00:00:00"}, {{"s1@2025-01-01T00:00"}},
       {"s1", "m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JsonlRecord> main;
    for (const auto& spec : c.main) main.push_back(make(spec));
    std::vector<SideQueue> queues;
    for (const auto& queue : c.queues) {
      queues.emplace_back();
      for (const auto& spec : queue) queues.back().push_back(make(spec));
    }
    EXPECT_EQ(names(interleave_side_chains(std::move(main), std::move(queues))), c.merged);
  }
}

}  // namespace
}  // namespace session_log::import
