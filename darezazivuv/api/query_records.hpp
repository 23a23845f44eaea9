#pragma once
// The query strings of the API, one record per operation that reads one, on
// the same record tables as the bodies (query_decode.hpp reads them). Every
// parameter is optional but `filename`.

#include <cstdint>
#include <optional>
#include <string>

#include "support/json/record.hpp"
#include "support/json/uuid_text.hpp"
#include "support/uuid.hpp"

namespace darezazivuv::api {

// GET /api/v1/sessions/{id}/events.
struct EventsQuery {
  std::optional<std::int64_t> from_seq;  // first log seq to deliver, inclusive
  std::optional<std::int64_t> tail;      // turns of tail, when no from_seq
  std::optional<std::string> window;     // "items:<n>"; the operation validates it
};

// GET /api/v1/sessions/{id}/history.
struct HistoryQuery {
  std::optional<std::int64_t> before_seq;
  std::optional<std::int64_t> after_seq;
  std::optional<std::int64_t> limit;
};

// GET /api/v1/sessions/{id}/transcript.
struct TranscriptQuery {
  std::optional<std::int64_t> before;  // absent: the newest page
  std::optional<std::uint64_t> items;
};

// POST /api/v1/sessions/{id}/uploads.
struct UploadQuery {
  std::string filename;
};

// POST /api/v1/sessions/{id}/reimport.
struct ReimportQuery {
  std::optional<std::int64_t> as_of;
};

// GET /api/v1/mcp, PUT and DELETE /api/v1/mcp/{agent}/{scope}/{name}.
struct McpQuery {
  std::optional<support::Uuid> project;  // for the project scope
};

}  // namespace darezazivuv::api

namespace support::json {

template <>
struct Describe<darezazivuv::api::EventsQuery> {
  using R = darezazivuv::api::EventsQuery;
  static constexpr std::string_view name = "EventsQuery";
  static constexpr auto fields = std::tuple{field("from_seq", &R::from_seq),
                                            field("tail", &R::tail), field("window", &R::window)};
};

template <>
struct Describe<darezazivuv::api::HistoryQuery> {
  using R = darezazivuv::api::HistoryQuery;
  static constexpr std::string_view name = "HistoryQuery";
  static constexpr auto fields =
      std::tuple{field("before_seq", &R::before_seq), field("after_seq", &R::after_seq),
                 field("limit", &R::limit)};
};

template <>
struct Describe<darezazivuv::api::TranscriptQuery> {
  using R = darezazivuv::api::TranscriptQuery;
  static constexpr std::string_view name = "TranscriptQuery";
  static constexpr auto fields = std::tuple{field("before", &R::before), field("items", &R::items)};
};

template <>
struct Describe<darezazivuv::api::UploadQuery> {
  using R = darezazivuv::api::UploadQuery;
  static constexpr std::string_view name = "UploadQuery";
  static constexpr auto fields = std::tuple{field("filename", &R::filename)};
};

template <>
struct Describe<darezazivuv::api::ReimportQuery> {
  using R = darezazivuv::api::ReimportQuery;
  static constexpr std::string_view name = "ReimportQuery";
  static constexpr auto fields = std::tuple{field("as_of", &R::as_of)};
};

template <>
struct Describe<darezazivuv::api::McpQuery> {
  using R = darezazivuv::api::McpQuery;
  static constexpr std::string_view name = "McpQuery";
  static constexpr auto fields = std::tuple{field("project", &R::project)};
};

}  // namespace support::json
