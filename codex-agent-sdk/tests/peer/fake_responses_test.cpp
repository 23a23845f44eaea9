// The fake Responses server's held answers, seen by a plain HTTP client: the
// stream starts, stalls until released, and is given up when the client
// hangs up first.

#include "fake_responses.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using codex_peer::assistant_message;
using codex_peer::model_answer;
using nlohmann::json;

// A client of the fake server on a connection of its own.
struct Client {
  explicit Client(unsigned short port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string body = R"({"input":[]})";
    const std::string request =
        "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
  }

  // Reads until `marker` has come; gives everything read so far.
  std::string read_until(const std::string& marker) {
    asio::read_until(socket, asio::dynamic_buffer(received), marker);
    return received;
  }

  // Reads until the server closes the connection.
  std::string read_to_end() {
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(received), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return received;
  }

  asio::io_context io;
  tcp::socket socket{io};
  std::string received;
};

std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(FakeResponsesServer, AHeldAnswerStallsUntilReleasedOrGivenUpWhenTheClientHangsUp) {
  const std::string first = model_answer("resp_1", {assistant_message("msg_1", "One.")});
  const std::string second = model_answer("resp_2", {assistant_message("msg_2", "Two.")});
  codex_peer::FakeResponsesServer model({codex_peer::held(first, 1), codex_peer::held(second, 1)});

  Client client(model.port());
  const std::string head = client.read_until("\n\n");
  EXPECT_NE(head.find("event: response.created"), std::string::npos);
  EXPECT_EQ(head.find("response.output_item.added"), std::string::npos);
  EXPECT_EQ(client.socket.available(), 0u) << "the rest waits for the release";
  model.release();
  EXPECT_EQ(body_of(client.read_to_end()), first);

  // The second held answer is not released by the first release; its
  // client goes away instead.
  {
    Client leaving(model.port());
    leaving.read_until("\n\n");
    EXPECT_EQ(body_of(leaving.received), second.substr(0, second.find("\n\n") + 2));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (model.hung_up() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(model.hung_up(), 1u);
  EXPECT_EQ(model.requests().size(), 2u);
}

}  // namespace
