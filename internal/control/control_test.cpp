/*
 * Checks the control protocol in two layers: decoding, checking and encoding single lines as plain
 * function calls, then a real Server on one end of a socket pair. Pair runs ServeConn on a thread
 * and plays the client, sending raw text and reading answers line by line. Where a request has to
 * be caught in progress, a Gate holds the handlers until the test releases or cancels them. A Gate
 * is declared before its Pair, so it is destroyed only after the serving thread has been joined.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "internal/control/control.h"
#include "internal/control/gate_testing.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::control {
namespace {

TEST(Decode, Lines) {
  struct tc {
    const char* line;
    const char* id;
    const char* op;
    int64_t window;
    const char* args;
    // On success every other column is compared; on failure only this text is, since there is no
    // Request to look at.
    const char* err;  // empty: decodes
  };
  // Byte numbers count from 1. {"op":"view" is 12 bytes long and breaks off there, hence byte 12;
  // in the next case the stray x is the 15th byte. {"window":"2","op": holds a wrong type and then
  // breaks off at byte 19: the syntax error wins, so a field's type is only complained about when
  // the whole line parses.
  const tc cases[] = {
      {R"({"id":7,"op":"view"})", "7", "view", 0, "", ""},
      {R"({"OP":"view","Window":2,"other":[1,{"op":"x"}]})", "", "view", 2, "", ""},
      {R"({"op":"run","op":"view"})", "", "view", 0, "", ""},
      {R"({"op":null,"window":null,"command":null})", "", "", 0, "", ""},
      {R"({"id" : { "a" : [ 1 , "<b>" , true , null ] } , "op":"view"})", R"({"a":[1,"\u003cb\u003e",true,null]})",
       "view", 0, "", ""},
      {R"({"id":"x","args":{"lens":"geo","n":"1"},"op":"run"})", R"("x")", "run", 0, R"({"lens":"geo","n":"1"})", ""},
      {R"({"args":[1,2],"op":"run"})", "", "run", 0, "[1,2]", ""},
      {R"({"op":"windows","window":"2"})", "", "", 0, "", "window must be a int"},
      {R"({"op":"windows","window":1.5})", "", "", 0, "", "window must be a int"},
      {R"({"op":3})", "", "", 0, "", "op must be a string"},
      {R"({"op":"view")", "", "", 0, "", "syntax error at byte 12"},
      {R"({"op":"view"} x)", "", "", 0, "", "syntax error at byte 15"},
      {R"({"window":"2","op":)", "", "", 0, "", "syntax error at byte 19"},
      {R"([1,2])", "", "", 0, "", "the line must be a JSON object, not a Request value"},
      {R"({"window":1e999,"op":"view"})", "", "", 0, "", "window must be a int"},
      {R"({"id":-1e999,"op":"view"})", "", "", 0, "", "number out of range at byte 12"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = DecodeRequest(c.line);
    if (*c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ID, c.id);
    EXPECT_EQ(r->Op, c.op);
    EXPECT_EQ(r->Window, c.window);
    EXPECT_EQ(r->Args, c.args);
  }
}

TEST(Decode, TextAfterANulIsRefused) {
  // The explicit length keeps the text past the NUL: 13 bytes, the NUL, then 12 more make 26. A
  // plain literal would stop at the NUL and decode cleanly.
  const std::string line("{\"op\":\"view\"}\0{\"op\":\"run\"}", 26);
  auto r = DecodeRequest(line);
  ASSERT_FALSE(r);
  // 13 is the length of the complete object before the NUL. The object alone would be valid, so
  // what follows it must not be ignored silently.
  EXPECT_EQ(r.error().Text(), "syntax error at byte 13");
  // The same byte inside a string value is refused too.
  EXPECT_FALSE(DecodeRequest(std::string("{\"op\":\"vi\0ew\"}", 14)));
}

TEST(Check, Rules) {
  struct tc {
    Request r;
    const char* err;
  };
  // The requests are built directly, without DecodeRequest, so only the rules of check are at
  // work. Window 0 stands for "not given" and passes, while -1 does not. A question of blanks
  // counts as missing. For run and ask each argument must be a string; for tool an object is
  // enough, so {"a":1} passes there.
  const tc cases[] = {
      {{.Op = "view"}, ""},
      {{.Op = "nope"}, R"(unknown op "nope": want commands, run, tool, tools, view, ask or windows)"},
      {{.Op = ""}, R"(unknown op "": want commands, run, tool, tools, view, ask or windows)"},
      {{.Op = "run"}, "run needs a command"},
      {{.Op = "tool"}, "tool needs a tool"},
      {{.Op = "ask", .Args = R"({"question":"  "})"}, "ask needs a question in args"},
      // Where every argument is text, the check refuses any other value.
      {{.Op = "ask", .Args = R"({"question":5})"}, "args must be a JSON object of strings"},
      {{.Op = "ask", .Args = R"({"question":"up?","more":null})"}, "args must be a JSON object of strings"},
      {{.Op = "ask", .Args = "[1]"}, "args must be a JSON object"},
      {{.Op = "run", .Command = "lens.show", .Args = R"({"lens":["geo"]})"}, "args must be a JSON object of strings"},
      {{.Op = "run", .Command = "lens.show", .Args = R"({"lens":"geo"})"}, ""},
      {{.Op = "tool", .Tool = "help", .Args = R"({"a":1})"}, ""},
      {{.Op = "view", .Window = -1}, "window counts from 1"},
      {{.Op = "view", .Args = "[1]"}, "args must be a JSON object"},
      {{.Op = "view", .Args = R"("x")"}, "args must be a JSON object"},
      {{.Op = "windows", .Args = R"({"a":"b"})"}, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.r.Op + " " + c.r.Args);
    EXPECT_EQ(c.r.check().Text(), c.err);
  }
  auto args = Request{.Args = R"({"a":"b"})"}.StringArgs();
  ASSERT_TRUE(args);
  EXPECT_EQ(args->at("a"), "b");
  // A null args gives an empty map, not an error, the same as leaving args out.
  EXPECT_TRUE(Request{.Args = "null"}.StringArgs()->empty());
  EXPECT_EQ(Request{.Args = R"({"a":1})"}.StringArgs().error().Text(), "args must be a JSON object of strings");
}

TEST(Encode, OrderAndEscapes) {
  // The text holds what must be escaped: the angle brackets, the ampersand, the line separator
  // U+2028 and a line feed. A raw line feed would end the answer line too early.
  Response r = TextResponse("a<b>&c\u2028\n");
  r.ID = R"({"k":1})";
  EXPECT_EQ(EncodeResponse(r), "{\"id\":{\"k\":1},\"ok\":true,\"result\":\"a\\u003cb\\u003e\\u0026c\\u2028\\n\"}\n");
  // With no ID the id member is left out, and a failure has no result member.
  EXPECT_EQ(EncodeResponse(ErrorResponse("no")), "{\"ok\":false,\"error\":\"no\"}\n");
  Response bad;
  bad.ID = "3";
  bad.ok = true;
  // Text that is not JSON would spoil the whole answer line. It turns the answer into a failure
  // although ok was set, and the ID stays so that the client can still match it.
  bad.Result = "{not json";
  EXPECT_EQ(EncodeResponse(bad), "{\"id\":3,\"ok\":false,\"error\":\"the answer could not be written as JSON\"}\n");
}

// A server over one end of a socket pair, served on a thread; the test
// holds the other end.
struct Pair {
  // Declared before log, which is built on it; members are made in this order and destroyed in
  // reverse, so the writer outlives the logger.
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  std::unique_ptr<Server> server;
  int client = -1;
  std::thread serving;
  // Set by the serving thread and polled by ended() on the test's thread, hence atomic.
  std::atomic<bool> served{false};
  base::CancelFunc cancel;

  explicit Pair(Handler h, base::Duration writeTimeout = 5 * base::Second) {
    server = std::make_unique<Server>(writeTimeout, std::move(h), log, 16);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    // The descriptor is copied into the closure because fds is gone once the constructor returns.
    // ServeConn owns it from then on, so Pair never closes it.
    serving = std::thread([this, ctx, fd = fds[1]] {
      server->ServeConn(ctx, fd);
      served = true;
    });
  }
  // The order matters: hanging up and cancelling make ServeConn return even with a handler still
  // held, and only then can join finish. Without them join would wait for good.
  ~Pair() {
    if (client >= 0) ::close(client);
    cancel();
    serving.join();
  }

  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error result instead of a signal that ends the test program.
      ssize_t n = ::send(client, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // One line without its newline; "EOF" at the end of input, "TIMEOUT" when
  // nothing came within the limit.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Reads one byte at a time so nothing past the newline is taken; the next call starts exactly
    // at the next answer. A last line without a newline is returned as it is, but on a timeout the
    // part already read is lost.
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "TIMEOUT";
      pollfd p{client, POLLIN, 0};
      // A poll that timed out or was interrupted goes back to the check above, which alone decides
      // when to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      ssize_t n = ::read(client, &c, 1);
      if (n <= 0) return out.empty() ? "EOF" : out;
      if (c == '\n') return out;
      out += c;
    }
  }
  // The deadline is generous: encoding a large answer is slow under the
  // sanitizers.
  bool ended(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!served && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return served;
  }
};

Response echo(const base::Context&, const Request& r) { return TextResponse("did " + r.Op); }

TEST(ServeConn, AnswersAndGoesOnAfterBadLines) {
  Pair p(echo);
  // The carriage return before the newline is trimmed, so clients that end lines with CRLF are
  // understood.
  p.send("{\"id\":1,\"op\":\"view\"}\r\n");
  EXPECT_EQ(p.line(), R"({"id":1,"ok":true,"result":"did view"})");
  // Four lines bring three answers, as the blank one is passed over in silence. The second cannot
  // be decoded, so its answer has no id; the third decodes and fails the check, so it keeps id 7.
  p.send("   \n{\"op\":\"view\"\n{\"id\":7,\"op\":\"nope\"}\n{\"op\":\"windows\",\"window\":\"2\"}\n");
  EXPECT_EQ(p.line(), R"({"ok":false,"error":"not a JSON object: syntax error at byte 12"})");
  EXPECT_EQ(p.line(),
            R"({"id":7,"ok":false,"error":"unknown op \"nope\": want commands, run, tool, tools, view, ask or windows"})");
  EXPECT_EQ(p.line(), R"({"ok":false,"error":"not a JSON object: window must be a int"})");
}

TEST(ServeConn, AHandlerThatThrowsAnswersItsRequest) {
  // Memory running out has a text of its own. Any other exception gives a fixed one, and its
  // what() text does not reach the client.
  Pair p([](const base::Context&, const Request& r) -> Response {
    if (r.Op == "view") throw std::bad_alloc();
    throw std::runtime_error("json type_error");
  });
  p.send("{\"id\":1,\"op\":\"view\"}\n");
  EXPECT_EQ(p.line(), R"({"id":1,"ok":false,"error":"out of memory while answering"})");
  p.send("{\"id\":2,\"op\":\"windows\"}\n");
  EXPECT_EQ(p.line(), R"({"id":2,"ok":false,"error":"the request failed"})");
  // A third request on the same connection shows that neither exception ended it.
  p.send("{\"id\":3,\"op\":\"windows\"}\n");
  EXPECT_EQ(p.line(), R"({"id":3,"ok":false,"error":"the request failed"})");
}

TEST(ServeConn, LongLines) {
  Pair p(echo);
  std::string head = R"({"id":2,"op":"view","pad":")", tail = "\"}";
  // Padded to 65535 bytes, which with the newline is exactly kMaxLine, the longest line allowed.
  // The one below has one more x and is therefore refused.
  std::string fits = head + std::string(kMaxLine - 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 65535u);
  p.send(fits + "\n");
  EXPECT_EQ(p.line(), R"({"id":2,"ok":true,"result":"did view"})");
  std::string longer = head + std::string(kMaxLine - head.size() - tail.size(), 'x') + tail + "\n";
  // Sent from a second thread because the server stops reading partway: the send may block or fail
  // while this thread waits for the answer. A failed send just ends the loop and is no test
  // failure.
  std::thread writer([&] {
    size_t off = 0;
    while (off < longer.size()) {
      ssize_t n = ::send(p.client, longer.data() + off, longer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  EXPECT_EQ(p.line(), R"({"ok":false,"error":"a request is longer than 64 KB"})");
  EXPECT_TRUE(p.ended());
  // Must come before the test returns, because the thread uses longer and p by reference.
  writer.join();
  EXPECT_NE(p.logged.get().find("control: dropped a client whose request was too long"), std::string::npos);
}

TEST(ServeConn, OneConnectionRunsItsShareAndTheRestWaitUnread) {
  Gate g;
  Pair p([&g](const base::Context& ctx, const Request& r) {
    if (r.Op == "view") return TextResponse("quick");
    return g.handler()(ctx, r);
  });
  // Six held requests and one quick one are sent, but the share is 4. Requests 5, 6 and 7 have to
  // wait.
  for (int i = 1; i <= 6; i++) p.send(R"({"id":)" + std::to_string(i) + R"(,"op":"tools"})" "\n");
  p.send("{\"id\":7,\"op\":\"view\"}\n");
  ASSERT_TRUE(g.waitFor(Server::share));
  // Nothing is refused: the lines past the share wait for it.
  EXPECT_EQ(p.line(std::chrono::milliseconds(200)), "TIMEOUT");
  EXPECT_EQ(g.waitingNow(), Server::share);
  g.release();
  int answered = 0;
  bool quick = false;
  // After the release the answers may come in any order, so the loop counts kinds of answers over
  // all seven.
  for (int i = 0; i < 7; i++) {
    std::string l = p.line();
    if (l.find("\"ok\":true,\"result\":\"done ") != std::string::npos) answered++;
    if (l == R"({"id":7,"ok":true,"result":"quick"})") quick = true;
  }
  EXPECT_EQ(answered, 6);
  EXPECT_TRUE(quick);
}

TEST(ServeConn, APeerThatHangsUpPastItsShareHasItsRequestsCancelled) {
  Gate g;
  Pair p(g.handler());
  // Two more than the share, so the server is not taking further lines when the client hangs up.
  // It has to notice the end even with unread lines in front of it.
  for (int i = 1; i <= Server::share + 2; i++) p.send(R"({"id":)" + std::to_string(i) + R"(,"op":"tools"})" "\n");
  ASSERT_TRUE(g.waitFor(Server::share));
  ::shutdown(p.client, SHUT_WR);
  EXPECT_TRUE(g.cancelledAtLeast(Server::share));
  EXPECT_TRUE(p.ended());
  // Still 4: the two extra requests never reached the handler.
  EXPECT_EQ(g.waitingNow(), Server::share);
}

TEST(ServeConn, AnswersComeInTheOrderTheyFinish) {
  Gate g;
  Pair p([&g](const base::Context& ctx, const Request& r) {
    if (r.Op == "view") return TextResponse("quick");
    return g.handler()(ctx, r);
  });
  p.send("{\"id\":\"slow\",\"op\":\"tools\"}\n{\"id\":\"quick\",\"op\":\"view\"}\n");
  // The request sent second is answered first, because the first is held. Clients must match
  // answers by id and not by position.
  EXPECT_EQ(p.line(), R"({"id":"quick","ok":true,"result":"quick"})");
  g.release();
  // The ID is kept as JSON text, quotes included, which is why they show up escaped inside the
  // result.
  EXPECT_EQ(p.line(), R"({"id":"slow","ok":true,"result":"done \"slow\""})");
}

TEST(ServeConn, PeerClosingCancelsItsRequests) {
  Gate g;
  Pair p(g.handler());
  p.send("{\"id\":1,\"op\":\"tools\"}\n");
  ASSERT_TRUE(g.waitFor(1));
  ::shutdown(p.client, SHUT_WR);
  // Only the client's sending side was shut, so it can still read: a late answer would show up
  // below instead of "EOF".
  EXPECT_TRUE(g.cancelledAtLeast(1));
  EXPECT_TRUE(p.ended());
  EXPECT_EQ(p.line(), "EOF");  // the cancelled request's answer never comes
}

TEST(ServeConn, ContextCancelledEndsTheConnection) {
  Gate g;
  Pair p(g.handler());
  p.send("{\"id\":1,\"op\":\"tools\"}\n");
  ASSERT_TRUE(g.waitFor(1));
  // The client end stays open here, so the cancelled context is the only thing that can end the
  // connection.
  p.cancel();
  EXPECT_TRUE(g.cancelledAtLeast(1));
  EXPECT_TRUE(p.ended());
  EXPECT_EQ(p.line(), "EOF");
}

TEST(ServeConn, AWriteThatTimesOutDropsTheConnection) {
  // An answer far larger than the socket's buffers to a client that reads
  // nothing.
  Pair p([](const base::Context&, const Request&) { return TextResponse(std::string(16 << 20, 'x')); },
         100 * base::Millisecond);
  p.send("{\"op\":\"view\"}\n");
  // Nothing was closed or cancelled, so only the 100 ms write limit can end this. The 16 MiB
  // answer cannot fit into the socket while the client reads nothing.
  EXPECT_TRUE(p.ended());
}

TEST(Server, CloseEndsConnectionsAndRefusesNewOnes) {
  Gate g;
  Pair p(g.handler());
  p.send("{\"id\":1,\"op\":\"tools\"}\n");
  ASSERT_TRUE(g.waitFor(1));
  // Called while a request is held. Close has to cancel that request itself, since it returns only
  // once every connection has finished.
  p.server->Close();
  EXPECT_TRUE(p.ended());
  EXPECT_EQ(p.line(), "EOF");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The server takes over fds[1] even when it refuses the connection, so the test closes only
  // fds[0].
  p.server->ServeConn(base::Background(), fds[1]);  // returns at once, closing it
  char c;
  // Reading 0 bytes means the other end is closed. Had the server kept it open, this read would
  // block.
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace vantrel::control
