/*
 * Reads and writes config files synchronously in `read_now` and `write_now`. `read_config` and
 * `write_toml` hand that work to `support::blocking` so coroutines can await it. `parse_config`
 * builds on `read_config` and parses the text with support::json's reader.
 */
#include "darezazivuv/mcp_config/files.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "support/blocking.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/read_file.hpp"
#include "support/unicode.hpp"
#include "support/write_file.hpp"

namespace darezazivuv::mcp_config {

namespace {

support::Result<std::string> read_now(const std::filesystem::path& path) {
  std::error_code ec;
  // The status error code is not checked: only a plain not_found gives the empty text, and any
  // other problem is left for the reader to report.
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::string();
  auto text = support::read_text_file(path);
  if (text) return text;
  // The reader's own layer names the path too; ours says what we were doing.
  const auto& chain = text.error().chain();
  return support::failure(support::Error(chain.back()).context("reading " + path.string()));
}

support::Result<void> write_now(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    // A failure to create the parent directories returns only the system message, with no path
    // context.
    if (ec) return support::failure(ec.message());
  }
  // `symlink_status` looks at the link itself, so a link at `path`, even a dangling one, counts as
  // existing and selects `keep()` rather than 0600.
  const bool exists = std::filesystem::symlink_status(path, ec).type() !=
                      std::filesystem::file_type::not_found;
  return support::replace_file(path, text,
                               exists ? support::FileMode::keep()
                                      : support::FileMode::exactly(0600));
}

}  // namespace

boost::asio::awaitable<support::Result<std::string>> read_config(std::filesystem::path path) {
  // The lambda copies `path`, so the blocking task owns its own path for as long as it runs.
  auto load = [path] { return read_now(path); };
  auto text = co_await support::blocking(std::move(load));
  co_return text;
}

boost::asio::awaitable<support::Result<nlohmann::json>> parse_config(std::filesystem::path path) {
  auto reading = read_config(path);
  CO_TRY(auto text, co_await std::move(reading));
  // White-space-only text gives JSON null, the same as a missing file, which `read_config` returns
  // as the empty text.
  if (support::trim(text).empty()) co_return nlohmann::json();
  support::json::Reader reader(text);
  auto node = reader.value();
  // `finish` is called only after a value was read. An error from either step is reported the same
  // way below.
  support::json::DecodeResult<void> finished =
      node ? reader.finish() : support::json::DecodeResult<void>(node.error());
  if (!finished) {
    co_return support::failure(
        support::Error(finished.error().display()).context("parsing " + path.string()));
  }
  co_return support::json::to_value(std::move(node).value());
}

boost::asio::awaitable<support::Result<void>> write_toml(std::filesystem::path path,
                                                         std::string text) {
  auto store = [path = std::move(path), text = std::move(text)] { return write_now(path, text); };
  auto written = co_await support::blocking(std::move(store));
  co_return written;
}

}  // namespace darezazivuv::mcp_config
