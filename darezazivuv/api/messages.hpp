#pragma once
// POST /api/v1/sessions/{id}/messages: a user's text with pasted content
// blocks and named uploads, turned into the content the session's agent
// receives and handed to the session; on a codex session "/compact" alone
// starts a compaction instead.
//
// The drivers take files differently. Claude gets pasted blocks as sent and
// small images and PDFs inlined besides their listing; codex gets every file
// by path, so its pasted base64 attachments are first stored as uploads of
// the session (blob, copy, catalog row). What was stored stays when a later
// step fails: a retry stores the same names again harmlessly.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/responses.hpp"
#include "support/uuid.hpp"

namespace session_engine::engine {
class Engine;
}

namespace darezazivuv::api {

boost::asio::awaitable<http::Response> send_message(Call& call, SendMessage body);

namespace routes {

// The whole send for session `id`: {"seq": …} of the appended
// `user_message`, or {"command":"compact"}, to answer with 200; or the
// failure's status and text.
boost::asio::awaitable<std::variant<nlohmann::json, ErrorAnswer>> send_message_core(
    std::shared_ptr<session_engine::engine::Engine> engine, support::Uuid id, SendMessage body);

}  // namespace routes

}  // namespace darezazivuv::api
