// The local server's HTTP/1.1 behaviour over real sockets: framing, streaming,
// early answers, keep-alive and HEAD.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "darezazivuv/http/hub_adapter.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "darezazivuv/http/tests/test_service.hpp"

namespace darezazivuv::http::testing {
namespace {

// A body in chunked encoding, in pieces of `piece` bytes.
std::string chunked(const std::string& body, std::size_t piece) {
  // Each piece is written as a hex size line, the data and a CRLF. For example, "hello world" with
  // piece 3 gives sizes 3, 3, 3 and 2, followed by the "0\r\n\r\n" terminator. An empty body gives
  // only the terminator.
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    // %zx writes the size in hex, so a piece of 100000 bytes is announced as "186a0".
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// `framing` must bring its own trailing CRLF; the added "\r\n" ends the head, and the caller
// appends any body.
std::string post_head(std::string_view path, std::string_view framing) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(framing) + "\r\n";
}

// /stream holds frames 2 and 3 behind the service's gate, and each gate.open lets one more frame
// be made. Finding no trace of the next frame shows the server writes each frame as it is made
// instead of buffering the body.
TEST_F(ServerTest, EachFrameOfAStreamReachesTheClientBeforeTheNextIsMade) {
  start();
  RawClient client(port());
  client.send(get_request("/stream"));
  ASSERT_TRUE(client.read_until_text("frame 1\n")) << client.received();
  EXPECT_NE(client.received().find("Transfer-Encoding: chunked"), std::string::npos) << client.received();
  EXPECT_EQ(client.received().find("frame 2"), std::string::npos);

  service->gate.open();
  ASSERT_TRUE(client.read_until_text("frame 2\n")) << client.received();
  EXPECT_EQ(client.received().find("frame 3"), std::string::npos);

  service->gate.open();
  // The final frame is followed by the chunked terminator, so the body is read through to its end.
  ASSERT_TRUE(client.read_until_text("frame 3\n\r\n0\r\n\r\n")) << client.received();
}

// All cases go in order over one connection. Because the echo answers with a body held in full,
// each answer is framed by content-length, never chunked. x-declared-length appears only when the
// request gave a length: a GET without a body reports 0, and a chunked request reports none.
TEST_F(ServerTest, RequestBodiesOfEveryFramingReachTheServiceAndTheConnectionStaysOpen) {
  start();
  // 2 * 1024 * 1024 + 17 = 2097169, the declared length the large content-length case expects.
  const std::string big(2 * 1024 * 1024 + 17, 'b');  // past Beast's default 1 MiB body limit
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    const char* declared;  // x-declared-length, or "" for none
  };
  const Case cases[] = {
      {"no body", get_request("/echo"), "", "0"},
      {"content-length", post_head("/echo", "Content-Length: 5\r\n") + "hello", "hello", "5"},
      {"chunked", post_head("/echo", "Transfer-Encoding: chunked\r\n") + chunked("hello world", 3), "hello world",
       ""},
      {"large content-length", post_head("/echo", "Content-Length: " + std::to_string(big.size()) + "\r\n") + big,
       big, "2097169"},
      {"large chunked", post_head("/echo", "Transfer-Encoding: chunked\r\n") + chunked(big, 100000), big, ""},
  };
  RawClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.request);
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_TRUE(response->body == c.body) << response->body.size() << " bytes back";
    EXPECT_EQ(response->headers["content-length"], std::to_string(c.body.size()));
    EXPECT_EQ(response->headers.count("transfer-encoding"), 0u);
    if (*c.declared) {
      EXPECT_EQ(response->headers["x-declared-length"], c.declared);
    } else {
      EXPECT_EQ(response->headers.count("x-declared-length"), 0u);
    }
    EXPECT_TRUE(response->keep_alive);
  }
  // Every request went over the one connection.
  client.send(get_request("/health"));
  auto last = client.response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "ok");
}

// The bound is size / 8192 pieces, which for 2 MiB is 2097152 / 8192 = 256. Reading 512 bytes at a
// time would take 4096 pieces and fail it.
TEST_F(ServerTest, ALargeBodyReachesTheServiceInLargePieces) {
  // Each piece costs the service a hop (an upload's write on the blocking
  // pool); read 512 bytes at a time, a 2 MiB body is 4096 of them.
  start();
  const std::string big(2 * 1024 * 1024, 'b');
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"content-length", post_head("/echo", "Content-Length: " + std::to_string(big.size()) + "\r\n") + big},
      {"chunked", post_head("/echo", "Transfer-Encoding: chunked\r\n") + chunked(big, 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.send(c.request);
    auto response = client.response();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->body.size(), big.size());
    EXPECT_LE(std::stoi(response->headers["x-chunks"]), static_cast<int>(big.size() / 8192));
  }
}

// /limited refuses once a body passes kUploadLimit. A sender thread pushes up to 64 MiB while the
// test waits for the 413, which must arrive before half the body has gone out.
TEST_F(ServerTest, AnAnswerGivenBeforeTheBodyIsReadArrivesWhileTheClientIsStillSending) {
  ServerLimits limits;
  limits.linger = std::chrono::milliseconds(300);
  start(limits);
  const std::size_t total = 64 * 1024 * 1024;
  const std::string piece(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
  };
  const Case cases[] = {
      {"declared length over the limit", post_head("/limited", "Content-Length: " + std::to_string(total) + "\r\n"),
       piece},
      {"chunked body that grows over the limit", post_head("/limited", "Transfer-Encoding: chunked\r\n"),
       "10000\r\n" + piece + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.send(c.head);
    // Counted by send_counting as bytes go out. The loop stops at the first failed send, or once
    // total has been reached.
    std::atomic<std::size_t> sent = 0;
    std::thread sender([&] {
      for (std::size_t at = 0; at < total; at += piece.size()) {
        if (!client.send_counting(c.piece, sent)) break;
      }
    });
    auto response = client.response();
    // Snapshot taken at the moment the answer has been parsed; the sender keeps counting
    // afterwards.
    const std::size_t sent_when_answered = sent;
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413u);
    EXPECT_EQ(response->body, "the body exceeds 4096 bytes");
    EXPECT_FALSE(response->keep_alive);
    EXPECT_LT(sent_when_answered, total / 2) << "the answer waited for the body";
    EXPECT_TRUE(client.closed_within());
    // Joined only after the close has been seen, so the sender's loop can end on a failed send.
    sender.join();
  }
}

// In the first case the 100 Continue interim comes before the body is sent, and the final "10" is
// the size /limited reports back. In the second case the declared length alone draws the 413, and
// no interim is sent.
TEST_F(ServerTest, AnInterimContinueIsSentOnlyWhenTheServiceReadsTheBody) {
  start();
  struct Case {
    const char* name;
    const char* path;
    std::size_t length;
    unsigned status;
    bool continued;
  };
  const Case cases[] = {
      {"read body", "/limited", 10, 200, true},
      {"refused from its declared length", "/limited", kUploadLimit + 1, 413, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.send(post_head(c.path, "Content-Length: " + std::to_string(c.length) + "\r\nExpect: 100-continue\r\n"));
    if (c.continued) {
      ASSERT_TRUE(client.read_until_text("HTTP/1.1 100 Continue\r\n\r\n"));
      client.send(std::string(c.length, 'x'));
      // "\r\n\r\n10" is the end of the 200 head followed by the body "10", the byte count /limited
      // answers with.
      ASSERT_TRUE(client.read_until_text("\r\n\r\n10"));
      EXPECT_NE(client.received().find(" 200 "), std::string::npos);
    } else {
      auto response = client.response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(client.received().find("100 Continue"), std::string::npos);
    }
  }
}

// Pipelined requests must each be answered. Connection: close and a bare HTTP/1.0 request end the
// connection, while HTTP/1.0 with keep-alive keeps it open.
TEST_F(ServerTest, KeepAliveFollowsTheRequest) {
  start();
  struct Case {
    const char* name;
    std::string requests;
    int responses;
    bool stays_open;
  };
  const Case cases[] = {
      {"one request", get_request("/health"), 1, true},
      {"two pipelined requests", get_request("/health") + get_request("/echo"), 2, true},
      {"connection close", get_request("/health", "Connection: close\r\n"), 1, false},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 1, false},
      {"HTTP/1.0 with keep-alive", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.send(c.requests);
    for (int i = 0; i < c.responses; ++i) {
      auto response = client.response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200u);
      EXPECT_EQ(response->keep_alive, c.stays_open);
    }
    // An open connection is only watched for 300 ms, so a case that must stay open does not wait
    // out the full patience.
    EXPECT_EQ(client.closed_within(c.stays_open ? std::chrono::milliseconds(300) : kClientPatience), !c.stays_open);
  }
}

// All three HEAD requests share one connection. The body held in memory reports its length ("ok"
// is 2), the streams report none, and each scripted body is released unread, which raises
// `released` by one.
TEST_F(ServerTest, HeadAnswersTheHeadAloneAndReleasesTheBody) {
  start();
  struct Case {
    const char* name;
    const char* path;
    const char* content_length;  // "" for none
  };
  const Case cases[] = {
      {"body held in memory", "/health", "2"},
      {"stream", "/stream", ""},
      {"endless stream", "/flood", ""},
  };
  RawClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int released = service->released;
    client.send("HEAD " + std::string(c.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // head_request tells the client that no body follows, whatever the head declares.
    auto response = client.response(kClientPatience, /*head_request=*/true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    if (*c.content_length) {
      EXPECT_EQ(response->headers["content-length"], c.content_length);
    } else {
      EXPECT_EQ(response->headers.count("content-length"), 0u);
    }
    if (std::string(c.path) != "/health") {
      EXPECT_EQ(service->released, released + 1);
    }
  }
  // Had any body byte been written, this answer would not parse as one.
  client.send(get_request("/health"));
  auto next = client.response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
  EXPECT_TRUE(client.received().empty()) << client.received();
}

// The trailer body is expected as two 1-byte chunks ("a" and "b"), the 0 chunk and then the
// x-checksum trailer. The failing body sends its "partial" chunk and is then cut off without the
// terminator.
TEST_F(ServerTest, TrailersEndAChunkedBodyAndAFailedBodyIsLeftUnended) {
  start();
  {
    RawClient client(port());
    client.send(get_request("/trailer"));
    ASSERT_TRUE(client.read_until_text("\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\nx-checksum: ab\r\n\r\n")) << client.received();
  }
  {
    RawClient client(port());
    client.send(get_request("/fail"));
    EXPECT_TRUE(client.closed_within());
    EXPECT_NE(client.received().find("7\r\npartial\r\n"), std::string::npos) << client.received();
    EXPECT_EQ(client.received().find("0\r\n\r\n"), std::string::npos) << "a failed body must not look complete";
  }
}

// /declared sets a content-length and a body from the query. When the two agree the connection
// stays open. When they differ it is closed: a body longer than its length arrives only up to the
// length, and one that is short arrives as is.
TEST_F(ServerTest, ABodyThatBreaksItsDeclaredLengthEndsTheConnection) {
  start();
  struct Case {
    const char* name;
    const char* target;
    const char* received_body;  // what arrives after the head
    bool stays_open;
  };
  const Case cases[] = {
      {"length and body agree", "/declared?length=5&body=12345", "12345", true},
      {"zero length, no body", "/declared?length=0", "", true},
      {"a length and no body", "/declared?length=5", "", false},
      {"a body shorter than its length", "/declared?length=10&body=12345", "12345", false},
      {"a body longer than its length", "/declared?length=3&body=12345", "123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.send(get_request(c.target));
    EXPECT_EQ(client.closed_within(c.stays_open ? std::chrono::milliseconds(300) : kClientPatience), !c.stays_open);
    const auto& received = client.received();
    // Everything after the first blank line is the body as it arrived.
    const auto body_at = received.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << received;
    EXPECT_EQ(received.substr(body_at + 4), c.received_body);
  }
}

// A 40 KiB header is served even though it is past Beast's 8 KiB default. A value of kHeaderLimit
// bytes pushes the head over the limit and draws 431, and text that is not HTTP draws 400. Both
// error answers close the connection.
TEST_F(ServerTest, MalformedAndOversizedHeadsAreAnsweredAndClosed) {
  start();
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"head past Beast's 8 KiB default", get_request("/health", "X-Big: " + std::string(40 * 1024, 'h') + "\r\n"),
       200},
      {"head past the limit", get_request("/health", "X-Big: " + std::string(kHeaderLimit, 'h') + "\r\n"), 431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.send(c.request);
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_within());
    }
  }
}

// 16 threads each send 50 echo requests, 800 in all. Every body, such as "3/17", is unique, so a
// crossed answer would not match. A thread stops at its first failure, which leaves the total
// short.
TEST_F(ServerTest, ManyConnectionsAtOnceAreAllAnswered) {
  start();
  constexpr int kConnections = 16;
  constexpr int kRequests = 50;
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      RawClient client(port());
      for (int i = 0; i < kRequests; ++i) {
        const std::string body = std::to_string(c) + "/" + std::to_string(i);
        client.send(post_head("/echo", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
        auto response = client.response();
        if (!response || response->body != body) return;
        ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, kConnections * kRequests);
}

// Binding the endpoint the running server already holds fails. The short message names the
// address, and full() adds the operating system's reason.
TEST_F(ServerTest, BindingAnAddressInUseFailsWithTheAddress) {
  start();
  auto second = Server::bind(io.get_executor(), server->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to bind 127.0.0.1:" + std::to_string(port()));
  EXPECT_NE(second.error().full().find("Address already in use"), std::string::npos) << second.error().full();
}

// The fields are given in order: method, scheme, authority, path, version, headers and body. The
// 9-byte "hello hub" reaches the service as one chunk with a declared length of 9.
TEST_F(ServerTest, TheHubAdapterHandsTheWholeBodyOverAsOneChunk) {
  auto router = hub_router(service);
  tunnel::Request request{"POST", "https", "device.hub.example", "/echo", "HTTP/3", {}, "hello hub"};
  auto answer = boost::asio::co_spawn(io, router->handle(std::move(request)), boost::asio::use_future).get();
  EXPECT_EQ(answer.head.status, 200u);
  EXPECT_EQ(answer.body->known_size(), 9u);
  const auto has = [&](const tunnel::HeaderField& field) {
    return std::find(answer.head.headers.begin(), answer.head.headers.end(), field) != answer.head.headers.end();
  };
  EXPECT_TRUE(has({"x-declared-length", "9"}));
  EXPECT_TRUE(has({"x-chunks", "1"}));
}

}  // namespace
}  // namespace darezazivuv::http::testing
