#pragma once
// Running the real `codex app-server` offline in a test: a temporary home
// with a config.toml that points codex at a fake Responses server on
// 127.0.0.1, the child started with that environment, and requests bounded
// by a patience fit for a loaded two-core machine. Tests derive from
// `CodexPeerFixture`; a missing codex skips them, or fails them where the
// test command requires the peers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "job/tests/peer_program.hpp"

namespace codex_peer {

using namespace codex_test;

class CodexPeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto codex = find_codex(DZ_BUILD_DIR);
    DZ_STOP_WITHOUT_PEER(codex);
    codex_program = codex.program;
    // codex refuses to make its helper programs under /tmp.
    home.emplace("/var/tmp");
    fs::create_directories(home->path() / "codex");
    fs::create_directories(home->path() / "work");
  }

  void TearDown() override { drain(io); }

  void write_config(unsigned short port) { write_fake_config(home->path(), port); }

  codex::AppServer spawn_codex() { return spawn_in_home(io, codex_program, home->path()); }

  json request(codex::AppServer& server, std::string method, json params) {
    return request(server.client, std::move(method), std::move(params));
  }

  json request(const codex::AppServerClient& client, std::string method, json params) {
    auto reply = run(
        io, [&] { return bounded_request(client, method, params, kCodexPatience); },
        kCodexPatience + 5s);
    if (!reply) throw std::runtime_error("codex did not answer " + method + " in time");
    if (!*reply) throw std::runtime_error(method + ": " + reply->error().full());
    return std::move(*reply).value();
  }

  fs::path codex_program;
  std::optional<TempDir> home;
  asio::io_context io;
};

}  // namespace codex_peer
