/*
 * Handles a posted user message: send_message runs send_message_core and turns its outcome into an
 * HTTP response. The core finds the session handle, refuses a queued message to claude, and
 * answers a bare "/compact" to codex by compacting. Otherwise it fills a Send: named uploads are
 * looked up first, then codex stores pasted files as uploads while claude keeps attachments as
 * blocks and also gets small images and PDFs inlined. The final text and blocks go through
 * engine::send_content, whose sequence number is the answer.
 */
#include "darezazivuv/api/messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "darezazivuv/api/materialize.hpp"
#include "darezazivuv/api/message_content.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/blob_store.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/turn_asks.hpp"
#include "session-log/catalog/rows.hpp"
#include "session-log/catalog/uploads.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;
namespace blobs = session_engine::blobs;
namespace catalog = session_log::catalog;

constinit support::log::Logger kMessageLog("darezazivuv::api::messages");

using SendOutcome = std::variant<nlohmann::json, ErrorAnswer>;

// The whole file `path`, or the operating system's text for why not.
support::Result<std::string> read_whole_blob(const std::filesystem::path& path) {
  // The lambda reads errno when it is called, so each call must come right after the failing
  // system call, before anything else can change errno.
  auto system_error = [] { return support::Error(std::system_category().message(errno)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error();
  std::string out;
  // st_size is only a capacity hint; the loop reads until end of file, so the result holds what
  // was read, not what was stated.
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Step by step; the first failure is the answer and earlier steps stay done.
struct Send {
  // Member order matters: send_message_core builds this by aggregate initialisation, with the last
  // two members empty.
  std::shared_ptr<engine::Engine> engine;
  support::Uuid id;
  SendMessage body;

  std::vector<session_log::UserUpload> uploads;
  std::vector<nlohmann::json> blocks;  // passed on as sent, then the inlined ones

  // Each named upload as its row stored it, the row with the smallest file
  // name when the blob has several.
  boost::asio::awaitable<std::optional<ErrorAnswer>> look_up_named() {
    // One blocking catalog query runs per name, in the order given; a name listed twice is looked
    // up and listed twice.
    for (const std::string& name : body.uploads) {
      auto look = [catalog = engine->catalog(), id = id, name] {
        return catalog::session_blob_uploads(*catalog, id, name);
      };
      auto looking = support::blocking(std::move(look));
      auto rows = co_await std::move(looking);
      if (!rows) co_return ErrorAnswer{500, rows.error().full()};
      // A blob with no row for this session is the caller's mistake, hence 400; a failed query is
      // a 500.
      if (rows.value().empty()) co_return ErrorAnswer{400, "no upload " + name + " in this session"};
      auto& row = rows.value().front();
      uploads.push_back({std::move(row.blob), std::move(row.filename), std::move(row.mime),
                         row.size_bytes, std::move(row.path)});
    }
    co_return std::nullopt;
  }

  // A codex session stores each pasted base64 file as an upload and offers
  // it by path; every other attachment is passed on unchanged.
  boost::asio::awaitable<std::optional<ErrorAnswer>> store_pasted() {
    for (auto& attachment : body.attachments) {
      auto pasted = pasted_file(attachment);
      if (!pasted) {
        blocks.push_back(std::move(attachment));
        continue;
      }
      auto decoded = support::base64_decode(*pasted->data);
      if (!decoded) {
        co_return ErrorAnswer{400, "unusable attachment: " + decoded.error().display()};
      }
      auto bytes = std::move(decoded).value();
      // The limit applies to the decoded bytes and is inclusive: exactly 33,554,432 bytes is
      // accepted.
      if (bytes.size() > kAttachmentLimit) {
        co_return ErrorAnswer{
            413, "attachment is larger than the " + std::to_string(kAttachmentLimit) + " byte limit"};
      }
      const std::uint64_t size = bytes.size();
      auto put = [dir = engine->blobs_dir(), bytes = std::move(bytes), extension = pasted->extension] {
        return blobs::put_bytes(dir, std::span<const std::uint8_t>(bytes), extension);
      };
      auto putting = support::blocking(std::move(put));
      auto blob = co_await std::move(putting);
      if (!blob) co_return ErrorAnswer{500, blob.error().full()};

      // Every pasted file of one type gets the same name, e.g. pasted.png; the blob-prefix
      // directory chosen by materialize_upload keeps different blobs apart.
      const std::string file_name = "pasted." + pasted->extension;
      auto placing = materialize_upload(*engine, id, blob.value(), file_name);
      auto placed = co_await std::move(placing);
      if (!placed) co_return ErrorAnswer{500, placed.error().full()};
      const std::string path = placed.value().string();

      // The row records the path materialize_upload resolved, the decoded size and the catalog's
      // current time.
      session_log::UploadRow row{id,   blob.value(), file_name, pasted->media_type,
                                 size, path,         engine->catalog()->now()};
      auto record = [catalog = engine->catalog(), row] { return catalog::insert_upload(*catalog, row); };
      auto recording = support::blocking(std::move(record));
      auto recorded = co_await std::move(recording);
      if (!recorded) co_return ErrorAnswer{500, recorded.error().full()};

      kMessageLog.info("pasted attachment stored as an upload", {{"session_id", id.to_string()},
                                                                 {"blob", blob.value()},
                                                                 {"mime", pasted->media_type},
                                                                 {"size_bytes", size}});
      // Pasted uploads are listed after the named ones, so the <user-uploads> block shows them
      // last.
      uploads.push_back({blob.value(), file_name, pasted->media_type, size, path});
    }
    co_return std::nullopt;
  }

  // Claude sees small images and PDFs as well as their listing.
  boost::asio::awaitable<std::optional<ErrorAnswer>> inline_small_files() {
    for (const auto& upload : uploads) {
      auto type = inline_block_type(upload.mime);
      // This uses the size stored for the upload, not the file's own: 1,048,576 bytes is still
      // inlined, one more is not. Only claude calls this, so `uploads` holds just the named ones
      // here.
      if (!type || upload.size_bytes > kInlineLimit) continue;
      auto read = [path = engine->blobs_dir() / upload.blob] { return read_whole_blob(path); };
      auto reading = support::blocking(std::move(read));
      auto bytes = co_await std::move(reading);
      if (!bytes) co_return ErrorAnswer{500, bytes.error().full()};
      blocks.push_back(inlined_block(*type, upload.mime, support::base64_encode(bytes.value())));
    }
    co_return std::nullopt;
  }
};

}  // namespace

namespace routes {

boost::asio::awaitable<SendOutcome> send_message_core(std::shared_ptr<engine::Engine> engine,
                                                      support::Uuid id, SendMessage body) {
  auto finding = session_handle(*engine, id);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return std::move(*refused);
  const HandlePtr handle = std::get<HandlePtr>(std::move(found));
  const bool codex = handle->driver() == engine::Driver::codex;

  if (body.queue && !codex) {
    co_return ErrorAnswer{400,
                          "claude has no message queue: a message sent mid-turn is taken in at its "
                          "next tool boundary"};
  }
  // Only an exact "/compact" with no attachments is a command; with any attachment it is sent as
  // ordinary text.
  if (codex && body.attachments.empty() && is_compact_command(body.text)) {
    auto compacting = engine::compact(*handle);
    auto compacted = co_await std::move(compacting);
    if (!compacted) co_return error_response(compacted.error());
    co_return nlohmann::json{{"command", "compact"}};
  }

  // From here `engine` and `body` belong to `send`, so later steps read send.body.
  Send send{std::move(engine), id, std::move(body), {}, {}};
  auto looking = send.look_up_named();
  if (auto refused = co_await std::move(looking)) co_return std::move(*refused);
  if (codex) {
    auto storing = send.store_pasted();
    if (auto refused = co_await std::move(storing)) co_return std::move(*refused);
  } else {
    // Claude receives attachments unchanged as blocks, ahead of any inlined ones.
    for (auto& attachment : send.body.attachments) send.blocks.push_back(std::move(attachment));
  }
  // The text is fixed before inlining, which adds blocks only; the listing names every upload,
  // whether inlined or not.
  std::string text = final_text(send.body.text, send.uploads);
  if (!codex) {
    auto inlining = send.inline_small_files();
    if (auto refused = co_await std::move(inlining)) co_return std::move(*refused);
  }

  engine::UserContent content{message_content(std::move(text), std::move(send.blocks)),
                              std::move(send.uploads), std::move(send.body.author),
                              send.body.queue};
  auto sending = engine::send_content(*handle, std::move(content));
  auto sent = co_await std::move(sending);
  // A refusal from the engine goes through report_answer, unlike the compaction failure above,
  // which uses error_response.
  if (!sent) co_return report_answer(sent.error());
  co_return nlohmann::json{{"seq", sent.value().seq}};
}

}  // namespace routes

boost::asio::awaitable<http::Response> send_message(Call& call, SendMessage body) {
  auto running = routes::send_message_core(call.state.engine, *call.id, std::move(body));
  auto outcome = co_await std::move(running);
  // An ErrorAnswer becomes a response with its own status through to_response; success is 200 with
  // the JSON body.
  if (auto* refused = std::get_if<ErrorAnswer>(&outcome)) co_return to_response(std::move(*refused));
  co_return json_response(200, std::get<nlohmann::json>(outcome).dump());
}

}  // namespace darezazivuv::api
