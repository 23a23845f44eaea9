// The send-message endpoint through the router, on claude sessions whose
// agent only reads and codex sessions whose agent runs scripted turns: what
// the session receives, byte for byte, and what each refusal leaves behind.

#include "darezazivuv/api/messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/message_content.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/catalog/uploads.hpp"
#include "session-log/session_db.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
namespace fs = std::filesystem;
namespace codex_script = harness_test::codex_script;

// One codex turn: started when asked, completed at once.
json codex_turn(const std::string& id) {
  // One scripted codex turn: the agent answers `turn/start` with the given id, then writes a
  // `turn/completed` notification for that same id with status completed and no items. For
  // example, codex_turn("t1") scripts turn "t1" both starting and finishing.
  return codex_script::steps(
      {codex_script::answer("turn/start", {{"turn", {{"id", id}}}}),
       json::array({{{"write",
                      {{"jsonrpc", "2.0"},
                       {"method", "turn/completed"},
                       {"params", {{"turn", {{"id", id}, {"status", "completed"}, {"items", json::array()}}}}}}}}})});
}

// A manual compaction, which codex runs as a turn of its own.
json codex_compaction(const std::string& id) {
  // Wraps a turn object into a JSON-RPC notification step that the agent writes out unprompted.
  auto notify = [&](const char* method, json turn) {
    return json{{"write", {{"jsonrpc", "2.0"}, {"method", method}, {"params", {{"turn", turn}}}}}};
  };
  // The compaction request gets an empty result, and then the agent reports `turn/started` and
  // `turn/completed` under one id, so a compaction reaches the engine in the shape of a turn.
  return codex_script::steps(
      {codex_script::answer("thread/compact/start", json::object()),
       json::array({notify("turn/started", {{"id", id}}),
                    notify("turn/completed",
                           {{"id", id}, {"status", "completed"}, {"items", json::array()}})})});
}

// A codex that opens its thread and then follows `kinds`: 't' a turn, 'c' a
// compaction, in the order the test sends them.
json codex_steps(std::string_view kinds) {
  // Every script first opens thread "th-1"; the turn and compaction steps are appended after it.
  json steps = codex_script::open_thread("thread/start", {{"id", "th-1"}});
  int n = 0;
  for (char kind : kinds) {
    // Ids join the kind letter to a counter that is shared by both kinds, so they stay unique:
    // codex_steps("tc") gives "t1" and then "c2".
    const std::string id = std::string(1, kind) + std::to_string(++n);
    // Each helper returns an array of steps, which is flattened into the one script in the order
    // given by `kinds`.
    for (auto& step : kind == 'c' ? codex_compaction(id) : codex_turn(id)) steps.push_back(step);
  }
  steps.push_back({{"ignore_eof", true}});
  return steps;
}

class Messages : public RouterFixture {
 protected:
  // Requests carry json_headers() unless the caller passes others; upload passes an octet-stream
  // content type instead.
  static awaitable<Answer> post(api::Router& router, std::string target, std::string body,
                                http::HeaderFields headers = json_headers()) {
    AWAIT_INTO(answer, send_text(router, request("POST", std::move(target), headers), std::move(body)));
    co_return answer;
  }

  // A new session of `driver`; its path.
  awaitable<std::string> create(api::Router& router, const char* driver) {
    json body{{"cwd", work_dir().string()}, {"model", "m"}, {"driver", driver}};
    AWAIT_INTO(answer, post(router, "/api/v1/sessions", body.dump()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    // The returned path is the base for every later call: upload and send append to it, and id_of
    // reads the id back from its last segment.
    co_return "/api/v1/sessions/" + json::parse(answer.body, nullptr, false).value("session_id", "");
  }

  // Uploads `bytes` as `filename`; the upload's answer.
  static awaitable<json> upload(api::Router& router, std::string session, std::string filename,
                                std::string bytes) {
    // The filename goes into the query string as given, so the tests use names that need no
    // escaping.
    AWAIT_INTO(answer, post(router, session + "/uploads?filename=" + filename, std::move(bytes),
                            {{"content-type", "application/octet-stream"}}));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    // The parsed answer carries the upload's `blob`, `path`, `mime` and `size_bytes`, which
    // listing and the tests read.
    co_return json::parse(answer.body, nullptr, false);
  }

  static awaitable<Answer> send(api::Router& router, std::string session, json body) {
    AWAIT_INTO(answer, post(router, session + "/messages", body.dump()));
    co_return answer;
  }

  static support::Uuid id_of(const std::string& session) {
    // Takes the text after the last '/', so "/api/v1/sessions/<id>" yields "<id>"; `.value()`
    // assumes that text parses as a Uuid.
    return support::Uuid::parse(session.substr(session.rfind('/') + 1)).value();
  }

  // Pairs a stored user message with its event seq; operator-> lets a test write `sent->content`
  // as if it held the message itself.
  struct Sent {
    std::int64_t seq = 0;
    session_log::payload::UserMessage message;
    const session_log::payload::UserMessage* operator->() const { return &message; }
  };
  // The `user_message` events of the session, oldest first.
  static awaitable<std::vector<Sent>> user_messages(api::Router& router, std::string session) {
    std::vector<Sent> out;
    const support::Uuid id = id_of(session);  // held by reference
    // A session that is not open yields an empty list rather than a failure.
    AWAIT_INTO(found, router.state().engine->lookup_open(id));
    if (!found) co_return out;
    // The log is read off the coroutine through support::blocking, and the lambda captures `log`
    // by value. events_from(0) reads from seq 0, which is the whole log.
    AWAIT_INTO(events, support::blocking([log = (*found)->log()] { return log->events_from(0); }));
    EXPECT_TRUE(events.has_value());
    if (!events) co_return out;
    for (auto& event : events.value()) {
      // Only UserMessage payloads are kept; events of every other kind are skipped.
      if (auto* message = std::get_if<session_log::payload::UserMessage>(&event.payload)) {
        out.push_back({event.seq, *message});
      }
    }
    co_return out;
  }

  // Rebuilds one line of the uploads block in the format final_text uses, "path (mime, N
  // bytes)\n", so expected contents can be written from an upload's answer.
  static std::string listing(const json& upload) {
    return upload["path"].get<std::string>() + " (" + upload["mime"].get<std::string>() + ", " +
           std::to_string(upload["size_bytes"].get<std::uint64_t>()) + " bytes)\n";
  }
};

TEST(MessageContent, TheFinalTextListsEachUploadOnItsOwnLine) {
  const std::vector<session_log::UserUpload> one = {
      {"b.md", "notes.md", "text/markdown; charset=utf-8", 120, "/s/uploads/x/notes.md"}};
  // With no uploads the text stays as it is; with uploads it gains a blank line and a
  // <user-uploads> block holding one line per upload.
  EXPECT_EQ(api::final_text("Look", {}), "Look");
  EXPECT_EQ(api::final_text("Look", one),
            "Look\n\n<user-uploads>\n/s/uploads/x/notes.md (text/markdown; charset=utf-8, 120 "
            "bytes)\n</user-uploads>");
  EXPECT_EQ(api::message_content("", {}), json(""));
  // With no blocks the content is the plain string. With blocks it becomes an array with the text
  // block first; dump prints keys in sorted order, so "text" comes before "type".
  EXPECT_EQ(api::message_content("t", {json{{"type", "image"}}}).dump(),
            R"([{"text":"t","type":"text"},{"type":"image"}])");
}

TEST(MessageContent, OnlyExactlySlashCompactBetweenWhiteSpaceIsTheCommand) {
  const struct {
    const char* name;
    std::string text;
    bool command;
  } cases[] = {
      {"bare", "/compact", true},
      {"a blank before, a line feed after", " /compact\n", true},
      {"U+3000 and U+0085 around", "\xE3\x80\x80/compact\xC2\x85", true},
      {"capital C", "/Compact", false},
      {"further words", "/compact now", false},
      {"zero-width space is no white space", "\xE2\x80\x8B/compact", false},
  };
  // The cases show that U+3000 and U+0085 count as surrounding white space, while U+200B does not,
  // and that case and any extra words matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api::is_compact_command(c.text), c.command);
  }
}

TEST_F(Messages, AClaudeSessionGetsTheTextItsBlocksAndItsSmallImagesAndPdfs) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(session, create(router, "claude"));
    // Exactly 1 MiB (1,048,576 bytes). The case built on it shows that this size is still inlined,
    // while 1,048,577 bytes is only listed.
    const std::string one_mib(1'048'576, 'p');
    AWAIT_INTO(png, upload(router, session, "big.png", one_mib));
    AWAIT_INTO(too_big, upload(router, session, "bigger.png", one_mib + "q"));
    AWAIT_INTO(webp, upload(router, session, "small.webp", std::string(2000, 'w')));
    AWAIT_INTO(pdf, upload(router, session, "paper.pdf", "%PDF-1.4"));
    AWAIT_INTO(text, upload(router, session, "notes.txt", "hello"));
    // One blob under two names: the message offers the name that sorts first.
    AWAIT_INTO(second_name, upload(router, session, "b-copy.txt", "same bytes"));
    AWAIT_INTO(first_name, upload(router, session, "a-copy.txt", "same bytes"));
    CO_ASSERT_TRUE((first_name["blob"]) == (second_name["blob"]));

    // Builds the expected inline image block: the raw bytes in base64 under their MIME type.
    auto image_block = [](const std::string& mime, const std::string& bytes) {
      return json{{"type", "image"},
                  {"source",
                   {{"type", "base64"}, {"media_type", mime}, {"data", support::base64_encode(bytes)}}}};
    };
    // A pasted URL image block, expected to reach the session exactly as it was sent.
    const json pasted = {{"type", "image"}, {"source", {{"type", "url"}, {"url", "http://x/y.png"}}}};
    struct Case {
      const char* name;
      json body;
      json content;  // what the session received
      std::size_t uploads;
    };
    // The cases run in order on one session, and each send adds exactly one user_message event.
    const std::vector<Case> cases = {
        {"no uploads and no blocks: the string form", {{"text", "hello"}}, "hello", 0},
        {"an empty text: the string form still", {{"text", ""}}, "", 0},
        {"/compact is ordinary text to claude", {{"text", "/compact"}}, "/compact", 0},
        {"pasted blocks pass as sent, after the text",
         {{"text", "see"}, {"attachments", {pasted, {{"type", "text"}, {"text", "more"}}}}},
         {{{"text", "see"}, {"type", "text"}}, pasted, {{"text", "more"}, {"type", "text"}}},
         0},
        {"1 MiB of PNG inlined and listed, one byte more only listed",
         {{"text", "look"}, {"uploads", {png["blob"], too_big["blob"]}}},
         {{{"text", "look\n\n<user-uploads>\n" + listing(png) + listing(too_big) + "</user-uploads>"},
           {"type", "text"}},
          image_block("image/png", one_mib)},
         2},
        {"webp inlined as an image, a PDF as a document, text only listed",
         {{"text", "t"}, {"attachments", {pasted}}, {"uploads", {text["blob"], webp["blob"], pdf["blob"]}}},
         {{{"text", "t\n\n<user-uploads>\n" + listing(text) + listing(webp) + listing(pdf) +
                        "</user-uploads>"},
           {"type", "text"}},
          pasted,
          image_block("image/webp", std::string(2000, 'w')),
          {{"type", "document"},
           {"source",
            {{"type", "base64"},
             {"media_type", "application/pdf"},
             {"data", support::base64_encode(std::string_view("%PDF-1.4"))}}}}},
         3},
        {"one name twice: two lines; a blob under two names: the first name",
         {{"text", "t"}, {"uploads", {first_name["blob"], first_name["blob"]}}},
         "t\n\n<user-uploads>\n" + listing(first_name) + listing(first_name) + "</user-uploads>", 2},
    };
    // Counting the events before and after each send ties every case to the single event that its
    // send created.
    for (const auto& c : cases) {
      AWAIT_INTO(before, user_messages(router, session));
      AWAIT_INTO(answer, send(router, session, c.body));
      EXPECT_EQ(answer.status, 200u) << c.name << ": " << answer.body;
      AWAIT_INTO(after, user_messages(router, session));
      CO_ASSERT_TRUE((after.size()) == (before.size() + 1));
      const auto& sent = after.back();
      // A successful send answers only with {"seq":N}, where N is the seq of the new event.
      EXPECT_EQ(answer.body, R"({"seq":)" + std::to_string(sent.seq) + "}") << c.name;
      // Dumps are compared, so the string-versus-array form, the key order and the block order all
      // matter.
      EXPECT_EQ(sent->content->dump(), c.content.dump()) << c.name;
      EXPECT_EQ(sent->uploads.size(), c.uploads) << c.name;
    }
    // The last stored message comes from the "one name twice" case. Both of its entries carry
    // a-copy.txt, although the blob was first uploaded as b-copy.txt.
    AWAIT_INTO(after, user_messages(router, session));
    const auto& named = after.back()->uploads;
    CO_ASSERT_TRUE((named.size()) == (2u));
    EXPECT_EQ(named[0].filename, "a-copy.txt");
    EXPECT_EQ(named[1].filename, "a-copy.txt");
  });
}

TEST_F(Messages, ARefusedSendStoresAndSendsNothing) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(session, create(router, "claude"));
    AWAIT_INTO(png, upload(router, session, "gone.png", "png bytes"));
    // One byte over 1 MiB, so this upload is only listed and never read back.
    AWAIT_INTO(big, upload(router, session, "kept.png", std::string(1'048'577, 'k')));
    // A blob-shaped name (64 characters plus ".png") that was never uploaded.
    const std::string no_such = std::string(64, 'a') + ".png";
    // The file of the small PNG disappears from the blob store.
    fs::remove(router.state().engine->blobs_dir() / png["blob"].get<std::string>());
    struct Case {
      const char* name;
      json body;
      unsigned status;
      std::string text;  // empty: the answer is the message's seq
    };
    // The uploads list names `big` before `no_such`, yet the refusal names only the unknown name.
    // A vanished blob that would be inlined fails with the OS error text, while one that is too
    // large to inline is not read at all.
    const std::vector<Case> cases = {
        {"queue on claude, even for an empty text", {{"text", ""}, {"queue", true}}, 400,
         "claude has no message queue: a message sent mid-turn is taken in at its next tool "
         "boundary"},
        {"an unknown upload name", {{"text", "t"}, {"uploads", {big["blob"], no_such}}}, 400,
         "no upload " + no_such + " in this session"},
        {"a vanished blob that would be inlined", {{"text", "t"}, {"uploads", {png["blob"]}}}, 500,
         "No such file or directory"},
        {"a vanished blob too large to inline is only listed",
         {{"text", "t"}, {"uploads", {big["blob"]}}}, 200, ""},
    };
    for (const auto& c : cases) {
      AWAIT_INTO(before, user_messages(router, session));
      AWAIT_INTO(answer, send(router, session, c.body));
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
      AWAIT_INTO(after, user_messages(router, session));
      // For accepted cases it is enough that exactly one message was stored.
      if (c.status == 200) {
        EXPECT_EQ(after.size(), before.size() + 1) << c.name;
        continue;
      }
      EXPECT_EQ(answer.body, c.text) << c.name;
      // Every refusal must leave the event count unchanged.
      EXPECT_EQ(after.size(), before.size()) << c.name << " stored a message";
    }
    // The big PNG's file goes too: being listed needs no file.
    fs::remove(router.state().engine->blobs_dir() / big["blob"].get<std::string>());
    // Even with its file removed, the big PNG is still accepted, because only its listing line is
    // built.
    AWAIT_INTO(listed, send(router, session, {{"text", "t"}, {"uploads", {big["blob"]}}}));
    EXPECT_EQ(listed.status, 200u) << listed.body;

    // An unknown session answers 404 even with `queue` set, so the session lookup is answered
    // before the claude queue refusal.
    AWAIT_INTO(unknown, send(router, std::string("/api/v1/sessions/") + kUnknownSession,
                             {{"text", "t"}, {"queue", true}}));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, std::string("unknown session ") + kUnknownSession);
  });
}

TEST_F(Messages, OnACodexSessionSlashCompactAloneCompactsAndAnythingElseIsAMessage) {
  struct Case {
    const char* name;
    json body;
    bool compacts;
  };
  const json url_image = {{"type", "image"}, {"source", {{"type", "url"}, {"url", "http://x"}}}};
  // A name never uploaded; the case built on it still compacts, so uploads are not resolved for
  // the command.
  const std::string unknown_blob = std::string(64, 'c') + ".png";
  // An attachment turns "/compact" into a message, while uploads do not.
  const std::vector<Case> cases = {
      {"a blank before and a line feed after", {{"text", " /compact\n"}}, true},
      {"U+3000 and U+0085 around it", {{"text", "\xE3\x80\x80/compact\xC2\x85"}}, true},
      {"capital C", {{"text", "/Compact"}}, false},
      {"further words", {{"text", "/compact now"}}, false},
      {"with an attachment", {{"text", "/compact"}, {"attachments", {url_image}}}, false},
      {"unknown uploads are not looked up", {{"text", "/compact"}, {"uploads", {unknown_blob}}}, true},
  };
  // A session of its own per case: a message opens a turn that the next
  // request could otherwise steer.
  std::vector<std::unique_ptr<harness_test::ScriptedAgent>> agents;
  // Each agent's script matches the outcome the case expects: a compaction for commands, a turn
  // for messages. Agents are named codex-0, codex-1, and so on.
  for (const auto& c : cases) {
    agents.push_back(std::make_unique<harness_test::ScriptedAgent>(
        dir_.path(), std::string("codex-") + std::to_string(agents.size()),
        codex_steps(c.compacts ? "c" : "t")));
  }
  run_router([&](api::Router& router) -> awaitable<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // Set before create, so the new session starts this case's agent.
      router.state().engine->with_codex_bin(agents[i]->program());
      AWAIT_INTO(session, create(router, "codex"));
      AWAIT_INTO(answer, send(router, session, c.body));
      EXPECT_EQ(answer.status, 200u) << c.name << ": " << answer.body;
      AWAIT_INTO(after, user_messages(router, session));
      if (c.compacts) {
        // A compaction answers {"command":"compact"} and stores no user_message.
        EXPECT_EQ(answer.body, R"({"command":"compact"})") << c.name;
        EXPECT_TRUE(after.empty()) << c.name;
      } else {
        // A message answers with its seq and stores exactly one event.
        EXPECT_TRUE(answer.body.starts_with(R"({"seq":)")) << c.name << ": " << answer.body;
        EXPECT_EQ(after.size(), 1u) << c.name;
      }
    }
  });
}

TEST_F(Messages, ACodexSessionStoresPastedBase64FilesAsUploadsAndOffersThemByPath) {
  // Two sessions, one message each: a second message would steer the turn
  // the first one opened.
  harness_test::ScriptedAgent passing(dir_.path(), "codex-passing", codex_steps("t"));
  harness_test::ScriptedAgent storing(dir_.path(), "codex-storing", codex_steps("t"));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    // The first session runs the "passing" agent; the switch at the next create hands the second
    // session the "storing" agent.
    engine.with_codex_bin(passing.program());
    AWAIT_INTO(session, create(router, "codex"));
    auto pasted = [](const std::string& media_type, const std::string& data) {
      return json{{"type", "image"},
                  {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
    };
    // Base64 of "png bytes" (9 bytes) and "# notes" (7 bytes); these sizes reappear in the
    // expected listing.
    const std::string png = support::base64_encode(std::string_view("png bytes"));
    const std::string md = support::base64_encode(std::string_view("# notes"));

    // Passed on unchanged: a media type outside the table (image/jpg, text
    // without its charset) and a source that is no base64.
    const json passed = json::array({pasted("image/jpg", png), pasted("text/plain", md),
                                     {{"type", "image"}, {"source", {{"type", "url"}, {"url", "u"}}}}});
    AWAIT_INTO(answer, send(router, session, {{"text", "t"}, {"attachments", passed}}));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    AWAIT_INTO(first, user_messages(router, session));
    CO_ASSERT_TRUE((first.size()) == (1u));
    // The expected content is the text block followed by the attachments, unchanged and in the
    // order sent.
    json expected = json::array({{{"text", "t"}, {"type", "text"}}});
    for (const auto& block : passed) expected.push_back(block);
    EXPECT_EQ(first.back()->content->dump(), expected.dump());
    EXPECT_TRUE(first.back()->uploads.empty());

    // The same image twice and a Markdown file: one blob and one row for the
    // image, three entries, every file by path alone.
    engine.with_codex_bin(storing.program());
    AWAIT_INTO(other, create(router, "codex"));
    const support::Uuid id = id_of(other);
    AWAIT_INTO(stored, send(router, other,
                            {{"text", "t"},
                             {"attachments", {pasted("image/png", png), pasted("image/png", png),
                                              pasted("text/markdown; charset=utf-8", md)}}}));
    EXPECT_EQ(stored.status, 200u) << stored.body;
    AWAIT_INTO(second, user_messages(router, other));
    CO_ASSERT_TRUE((second.size()) == (1u));
    const auto& uploads = second.back()->uploads;
    CO_ASSERT_TRUE((uploads.size()) == (3u));
    // The same image pasted twice resolves to one blob and one copy path.
    EXPECT_EQ(uploads[0].blob, uploads[1].blob);
    EXPECT_EQ(uploads[0].path, uploads[1].path);
    // Stored files are named "pasted" plus an extension taken from the media type.
    EXPECT_EQ(uploads[0].filename, "pasted.png");
    EXPECT_EQ(uploads[0].mime, "image/png");
    EXPECT_EQ(uploads[0].size_bytes, 9u);
    EXPECT_EQ(uploads[2].filename, "pasted.md");
    EXPECT_TRUE(uploads[0].blob.ends_with(".png"));
    // Once every attachment is stored, the content drops to the string form: the text plus one
    // listing line per entry, in order.
    EXPECT_EQ(second.back()->content->get<std::string>(),
              "t\n\n<user-uploads>\n" + uploads[0].path + " (image/png, 9 bytes)\n" + uploads[1].path +
                  " (image/png, 9 bytes)\n" + uploads[2].path +
                  " (text/markdown; charset=utf-8, 7 bytes)\n</user-uploads>");
    // The path holds a copy of the decoded bytes.
    std::ifstream copy(uploads[0].path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "png bytes");
    AWAIT_INTO(rows, support::blocking([catalog = engine.catalog(), id] {
      return session_log::catalog::session_uploads(*catalog, id);
    }));
    CO_ASSERT_TRUE(rows.has_value());
    // Three entries but two catalog rows: one for each distinct blob (the image and the Markdown
    // file).
    EXPECT_EQ(rows.value().size(), 2u);

    // A line break in the second attachment's data: the first one's blob,
    // copy and row stay, and nothing is sent.
    const std::string gif = support::base64_encode(std::string_view("gif bytes"));
    // The second attachment has a line feed right after its first four characters; the refusal
    // below reports that position as 4.
    AWAIT_INTO(refused, send(router, other,
                             {{"text", "t"},
                              {"attachments",
                               {pasted("image/gif", gif), pasted("image/png", "cG5n\nYnl0ZXM=")}}}));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "unusable attachment: invalid symbol at 4");
    AWAIT_INTO(third, user_messages(router, other));
    // The refused send stored no message.
    EXPECT_EQ(third.size(), 1u);
    AWAIT_INTO(rows_after, support::blocking([catalog = engine.catalog(), id] {
      return session_log::catalog::session_uploads(*catalog, id);
    }));
    CO_ASSERT_TRUE(rows_after.has_value());
    // The GIF row added by the first attachment stays, bringing the catalog to three rows.
    CO_ASSERT_TRUE((rows_after.value().size()) == (3u));
    bool gif_kept = false;
    for (const auto& row : rows_after.value()) {
      if (row.filename != "pasted.gif") continue;
      // The GIF must survive in both places: its blob in blobs_dir and its copy at the row's path.
      gif_kept = fs::exists(engine.blobs_dir() / row.blob) && fs::exists(row.path);
    }
    EXPECT_TRUE(gif_kept) << "the first attachment's blob, copy or row went";
  });
}

// The attachment limit cannot be reached over HTTP (the body limit and the
// base64 overhead come first), so it is checked on the core.
TEST_F(Messages, APastedAttachmentMayDecodeToThirtyTwoMebibytesAndNoMore) {
  harness_test::ScriptedAgent codex(dir_.path(), "codex", codex_steps("t"));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto engine = router.state().engine;
    engine->with_codex_bin(codex.program());
    AWAIT_INTO(session, create(router, "codex"));
    // Builds a request with one base64 PDF document that decodes to `size` bytes of 'x'.
    auto body_of = [](std::size_t size) {
      api::SendMessage body;
      body.text = "big";
      body.attachments.push_back(
          {{"type", "document"},
           {"source",
            {{"type", "base64"},
             {"media_type", "application/pdf"},
             {"data", support::base64_encode(std::string(size, 'x'))}}}});
      return body;
    };
    // The core is called directly with the session's id. One byte over the limit is refused with
    // 413; the message quotes 33,554,432 bytes, which is 32 MiB.
    AWAIT_INTO(over, api::routes::send_message_core(engine, id_of(session),
                                                    body_of(api::kAttachmentLimit + 1)));
    CO_ASSERT_TRUE(std::holds_alternative<api::ErrorAnswer>(over));
    EXPECT_EQ(std::get<api::ErrorAnswer>(over),
              (api::ErrorAnswer{413, "attachment is larger than the 33554432 byte limit"}));
    // Exactly at the limit the attachment is accepted.
    AWAIT_INTO(at, api::routes::send_message_core(engine, id_of(session),
                                                  body_of(api::kAttachmentLimit)));
    // Shows the refusal text if the at-limit send was refused.
    if (auto* refused = std::get_if<api::ErrorAnswer>(&at)) ADD_FAILURE() << refused->text;
    CO_ASSERT_TRUE(std::holds_alternative<json>(at));
    // Only the at-limit send stored a message; the refused one left nothing.
    AWAIT_INTO(messages, user_messages(router, session));
    CO_ASSERT_TRUE((messages.size()) == (1u));
    CO_ASSERT_TRUE((messages[0]->uploads.size()) == (1u));
    EXPECT_EQ(messages[0]->uploads[0].size_bytes, api::kAttachmentLimit);
    // Both the catalog size and the blob file on disk equal the decoded size.
    EXPECT_EQ(fs::file_size(engine->blobs_dir() / messages[0]->uploads[0].blob), api::kAttachmentLimit);
  });
}

}  // namespace
}  // namespace api_test
