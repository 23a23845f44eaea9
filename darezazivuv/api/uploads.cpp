/*
 * Checks an uploaded file's name, streams the request body into a staging blob, and records the
 * result as an upload of the session. upload resolves the session, turns the name into its stored
 * form and maps its extension to a MIME type. It then creates a size-limited BlobWriter and marks
 * the upload in flight in the catalog. Body chunks are written one at a time through
 * support::blocking. Once the blob is finished, it is placed for the session, the upload row is
 * inserted and the in-flight mark cleared. Each step's failure ends the call early with its own
 * answer.
 */
#include "darezazivuv/api/uploads.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "darezazivuv/api/materialize.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/blob_store.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/upload_types.hpp"
#include "session-log/catalog/rows.hpp"
#include "session-log/catalog/uploads.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

namespace darezazivuv::api {

namespace {

constinit support::log::Logger kUploadLog("darezazivuv::api::uploads");

// A limit in bytes of the NFC form, not in characters.
constexpr std::size_t kMaxFileNameBytes = 255;

// Always status 400, with text "filename " followed by the reason.
ErrorAnswer bad_name(std::string_view reason) { return {400, "filename " + std::string(reason)}; }

// U+0000..U+001F, U+007F..U+009F (C2 80..C2 9F in UTF-8), or a backslash.
bool has_control_or_backslash(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') return true;
    // The i + 1 bound keeps the read inside `text`. A lone C2 as the last byte is not refused
    // here.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The last component of `path` read with '/' separators, "." components and
// empty ones ignored; none when there is no component or the last is "..".
std::optional<std::string_view> last_component(std::string_view path) {
  // Trace for "a/./b//": the parts are a, ".", b, "" and "", so the result is b. "../x" gives x,
  // while "x/..", "/" and "." give none.
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    // With no slash left, substr has already taken the rest, so the loop ends.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // "." never becomes `last`, so only ".." needs refusing here.
  if (!last || *last == "..") return std::nullopt;
  return last;
}

ErrorAnswer failure_answer(const support::Error& error) { return report_answer(error); }

}  // namespace

// NFC comes first so that every check sees the bytes that will be stored. Control characters are
// checked on the whole path, before the last component is taken.
std::variant<std::string, ErrorAnswer> upload_file_name(std::string_view filename) {
  const std::string normalized = support::to_nfc(filename);
  if (has_control_or_backslash(normalized)) {
    return bad_name("contains a control character or a backslash");
  }
  const auto name = last_component(normalized);
  if (!name) return bad_name("is not a usable file name");
  // A leading dot refuses names such as ".env" and "...".
  if (name->empty() || name->front() == '.')
    return bad_name("must not be empty or start with a dot");
  // For example, 100 characters of three bytes each is 300 bytes, so that name is refused.
  if (name->size() > kMaxFileNameBytes) return bad_name("is longer than 255 bytes");
  return std::string(*name);
}

boost::asio::awaitable<http::Response> upload(Call& call, UploadQuery query) {
  namespace blobs = session_engine::blobs;
  namespace catalog = session_log::catalog;

  // The session is resolved before the name is checked, so an unknown session is answered first.
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  const HandlePtr handle = std::get<HandlePtr>(std::move(found));

  auto named = upload_file_name(query.filename);
  if (auto* refused = std::get_if<ErrorAnswer>(&named)) co_return to_response(std::move(*refused));
  const std::string file_name = std::get<std::string>(std::move(named));
  // An extension that mime_for_extension does not map is a 400 carrying that error's full text.
  auto type = blobs::mime_for_extension(file_name);
  if (!type) co_return plain_text(400, type.error().full());
  const std::string extension = type.value().extension;
  const std::string mime(type.value().mime);

  auto engine = call.state.engine;
  const support::Uuid session_id = *call.id;
  // dir and extension are copied into the task, and kUploadLimit caps how many bytes the writer
  // takes.
  auto create = [dir = engine->blobs_dir(), extension] {
    return blobs::BlobWriter::create(dir, extension, kUploadLimit);
  };
  auto creating = support::blocking(std::move(create));
  auto created = co_await std::move(creating);
  if (!created) co_return to_response(failure_answer(created.error()));
  // Dropped on any failure below, which removes the staging file.
  auto writer = std::make_shared<blobs::BlobWriter>(std::move(created).value());

  // The staging path is recorded as in flight before any byte is written. Only the success path
  // below clears it.
  auto begin = [catalog = engine->catalog(), session_id, file_name,
                staging = writer->staging_path()] {
    return catalog::begin_upload(*catalog, session_id, file_name, staging);
  };
  auto beginning = support::blocking(std::move(begin));
  auto in_flight = co_await std::move(beginning);
  if (!in_flight) co_return to_response(failure_answer(in_flight.error()));

  // next() gives an error, which means the body ended early and answers 400. It can also give an
  // empty value, which ends the loop, or a chunk of bytes.
  for (;;) {
    auto pulling = call.body.next();
    auto chunk = co_await std::move(pulling);
    if (!chunk) co_return plain_text(400, "upload body ended early: " + chunk.error().full());
    if (!chunk.value()) break;
    // The chunk is moved into the task, and the shared writer is copied into it, so both live
    // until the write ends.
    auto write = [writer, bytes = std::move(*chunk.value())] { return writer->write(bytes); };
    auto writing = support::blocking(std::move(write));
    auto written = co_await std::move(writing);
    if (!written) {
      // over_limit separates the 32 MiB cap (413) from other write failures (report_answer).
      if (writer->over_limit()) co_return plain_text(413, written.error().message());
      co_return to_response(failure_answer(written.error()));
    }
  }
  // The size is read before finish, because finish consumes the writer.
  const std::uint64_t size = writer->size();
  auto finish = [writer] { return std::move(*writer).finish(); };
  auto finishing = support::blocking(std::move(finish));
  auto blob = co_await std::move(finishing);
  if (!blob) co_return to_response(failure_answer(blob.error()));

  // The path where the blob is placed is what the answer reports.
  auto placing = materialize_upload(*engine, session_id, blob.value(), file_name);
  auto placed = co_await std::move(placing);
  if (!placed) co_return to_response(failure_answer(placed.error()));
  const std::string path = placed.value().string();

  // The insert and the clearing of the in-flight mark run in one blocking task. A failed insert
  // returns before the mark is cleared.
  auto record = [catalog = engine->catalog(),
                 row = session_log::UploadRow{session_id, blob.value(), file_name, mime, size, path,
                                              engine->catalog()->now()},
                 id = in_flight.value()]() -> support::Result<void> {
    if (auto inserted = catalog::insert_upload(*catalog, row); !inserted) return inserted;
    return catalog::clear_upload_in_flight(*catalog, id);
  };
  auto recording = support::blocking(std::move(record));
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return to_response(failure_answer(recorded.error()));

  kUploadLog.info("upload stored", {{"session_id", session_id.to_string()},
                                    {"blob", blob.value()},
                                    {"filename", file_name},
                                    {"mime", mime},
                                    {"size_bytes", size}});
  // The keys are blob, filename, mime, path and size_bytes, the same values the log line above
  // records.
  nlohmann::json answer = {{"blob", blob.value()},
                           {"filename", file_name},
                           {"mime", mime},
                           {"path", path},
                           {"size_bytes", size}};
  // A store path that is not UTF-8 is written lossily.
  co_return json_response(200,
                          answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace darezazivuv::api
