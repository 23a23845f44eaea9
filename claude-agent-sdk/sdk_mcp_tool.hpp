#pragma once
// The tool side of a session's in-process MCP server: what a tool is, what a
// call hands its handler, and what the handler answers.
//
// A handler is plain blocking code: the server runs it on the blocking pool,
// so a tool may read and copy files. It never fails: every failure is an
// error result that the agent reads (an exception that escapes anyway is
// turned into one by the server). Content items are free-form JSON, so this
// header carries nlohmann's full one.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace claude {

// The cancellation state of one tool call, shared by the table of calls in
// flight, the call's task and the tool. Set once, never reset.
class CancelFlag {
 public:
  // Wakes a waiter; holds at most one pending wake-up, so none is lost.
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  static std::shared_ptr<CancelFlag> make() { return std::make_shared<CancelFlag>(); }

  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sets the flag, then wakes every waiter. Cancelling twice does nothing more.
  void cancel();

  // Has `signal` woken at the cancellation. Arm before looking at the flag,
  // so that a cancellation between the look and the wait is not missed.
  void subscribe(const std::shared_ptr<Signal>& signal);

  // Completes once the flag is set.
  boost::asio::awaitable<void> cancelled();

  // The bare boolean, kept alive with the flag: what a tool looks at.
  static std::shared_ptr<const std::atomic<bool>> view(const std::shared_ptr<CancelFlag>& flag) {
    return {flag, &flag->cancelled_};
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Signal>> waiters_;
};

// What a call's handler may ask of the server: only whether the call was
// cancelled. A handler looks at it before each step that waits, and stops.
struct ToolCallContext {
  std::shared_ptr<const std::atomic<bool>> cancelled;

  bool is_cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

// A tool's answer: MCP content items and whether they report a failure.
struct SdkMcpToolResult {
  std::vector<nlohmann::json> content;
  bool is_error = false;

  // The MCP result object: {"content": [...], "isError": flag}.
  nlohmann::json to_json() const;

  // One text item holding `text`, flagged as an error.
  static SdkMcpToolResult error(std::string text);
};

// Takes the call's arguments (any JSON value; tools read only objects).
using SdkMcpToolHandler =
    std::function<SdkMcpToolResult(const nlohmann::json& arguments, const ToolCallContext& call)>;

// One tool. The handler may be called any number of times, concurrently.
struct SdkMcpTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  SdkMcpToolHandler handler;

  // The `tools/list` entry: {"description", "inputSchema", "name"}.
  nlohmann::json to_json() const;
};

// The tools of one named in-process server, in the order they are listed.
struct SdkMcpToolSet {
  std::string name;
  std::vector<SdkMcpTool> tools;
};

}  // namespace claude
