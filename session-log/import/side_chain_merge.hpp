#pragma once
// Weaving the records of sub-agents' side-chain transcripts into the main
// transcript's records by their timestamps, before a rebuild imports them.
//
// The main records keep their order. Before each main record that has a
// timestamp, the side records stamped strictly earlier go in; after the last
// main record, all that remain. Only the fronts of the queues are compared, so
// a queue gives up its records in its own (file) order; among equal fronts the
// earlier queue goes first. Timestamps compare as text, byte by byte; a side
// record without one counts as stamped with the empty text.
#include "claude-agent-sdk/jsonl_record.hpp"

#include <deque>
#include <optional>
#include <string_view>
#include <vector>

namespace session_log::import {

using SideQueue = std::deque<claude::jsonl::JsonlRecord>;

// Moves records from the fronts of `queues` to the end of `merged`, the least
// stamped front first, while a front is stamped strictly before `bound` (any
// front when there is no bound).
void drain_side_queues(std::vector<SideQueue>& queues, std::optional<std::string_view> bound,
                       std::vector<claude::jsonl::JsonlRecord>& merged);

// The main records with the side records woven in; both are moved.
std::vector<claude::jsonl::JsonlRecord> interleave_side_chains(std::vector<claude::jsonl::JsonlRecord> main,
                                                               std::vector<SideQueue> queues);

}  // namespace session_log::import
