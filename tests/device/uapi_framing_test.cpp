// The exchange loop and its buffered streams, with stand-in operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "device/uapi.h"
#include "device/uapi_io.h"
#include "device/uapi_serve.h"
#include "device/uapi_testing.h"

namespace device {
namespace {

using testing::LogCapture;
using testing::PipePair;

// The stand-in get writes one line; the stand-in set consumes lines up to the
// empty one and answers with the error named by its first line.
struct Session {
  std::string reply;
  std::vector<std::string> errors;
  std::vector<std::string> setLines;
  // Read after the loop has returned, so a value of 1 means that ipcServe itself closed the
  // connection, and did so once.
  int closes = 0;
};

// Runs a whole conversation on the calling thread. Input is queued and its end marked before
// ipcServe starts, because nothing could send more while the loop blocks this thread. The chunks
// stay separate writes, which lets a case choose what a single read can return.
Session Serve(const std::vector<std::string>& chunks) {
  auto [client, server] = PipePair();
  for (const auto& c : chunks) client->Send(c);
  client->CloseWrite();
  LogCapture log;
  Session s;
  ipcServe(
      *server, log.MakeLogger(), [](IpcWriter& w) { return w.Write(std::span<const uint8_t>(
                                                        reinterpret_cast<const uint8_t*>("k=v\n"), 4)); },
      [&](IpcReader& r) -> base::Error {
        ipcLineScanner sc(r);
        while (sc.Scan()) {
          const std::string line(sc.Text());
          if (line.empty()) break;
          s.setLines.push_back(line);
        }
        // Scan also returns false when reading failed, so the error has to be checked before the
        // collected lines are judged. An overlong line ends up here and gives errno=-5, while a
        // plain end of input leaves Err empty and the set succeeds.
        if (sc.Err()) return ipcErrorf(ipcErrorIO, "failed to read input: %w", sc.Err());
        if (s.setLines.empty()) return {};
        // An error with no IPCError in its chain: the loop has no code to take from it and answers
        // errno=-55.
        if (s.setLines[0] == "plain") return base::Error::New("boom");
        if (s.setLines[0] == "wrapped") {
          // The protocol error sits one level down. The loop finds it through the chain, replies
          // with its code -98 and logs its text without the "outer:" prefix.
          return base::Errorf("outer: %w", ipcErrorf(ipcErrorPortInUse, "failed to set listen_port: %w",
                                                     base::Error::New("in use")));
        }
        return {};
      });
  // ReadAll needs the server end closed to come to an end, so it follows ipcServe.
  s.reply = client->ReadAll();
  s.errors = log.Errors();
  s.closes = server->closes();
  return s;
}

TEST(UapiFramingTest, Exchanges) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string reply;
    std::vector<std::string> errors;
  };
  const std::string get = "k=v\nerrno=0\n\n";
  const Case cases[] = {
      {"get", {"get=1\n\n"}, get, {}},
      {"two gets on one connection", {"get=1\n\n", "get=1\n\n"}, get + get, {}},
      {"two gets in one write", {"get=1\n\nget=1\n\n"}, get + get, {}},
      {"get split across writes", {"ge", "t=1\n", "\n"}, get, {}},
      {"trailing character, rest of line is the next operation",
       {"get=1\nx\n"},
       "errno=-22\n\n",
       {"IPC error -22: trailing character in UAPI get: 'x'", "invalid UAPI operation: \n"}},
      {"trailing character then a get on the same line",
       {"get=1\nxget=1\n\n"},
       "errno=-22\n\n" + get,
       {"IPC error -22: trailing character in UAPI get: 'x'"}},
      {"trailing carriage return", {"get=1\n\r\n"}, "errno=-22\n\n",
       {"IPC error -22: trailing character in UAPI get: '\\r'", "invalid UAPI operation: \n"}},
      {"crlf operation line", {"get=1\r\n\n"}, "", {"invalid UAPI operation: get=1\r\n"}},
      {"upper case", {"GET=1\n\n"}, "", {"invalid UAPI operation: GET=1\n"}},
      {"other value", {"get=2\n\n"}, "", {"invalid UAPI operation: get=2\n"}},
      {"empty line", {"\n"}, "", {"invalid UAPI operation: \n"}},
      {"answered, then an invalid operation", {"get=1\n\nset=0\n"}, get, {"invalid UAPI operation: set=0\n"}},
      {"end after get=1", {"get=1\n"}, "", {}},
      {"operation line without line feed", {"get=1"}, "", {}},
      {"nothing", {}, "", {}},
      {"set", {"set=1\na=b\n\n"}, "errno=0\n\n", {}},
      {"set ended after a line feed", {"set=1\na=b\n"}, "errno=0\n\n", {}},
      {"set cut off inside its last line",
       {"set=1\na=b"},
       "errno=-5\n\n",
       {"IPC error -5: failed to read input: input ended in the middle of a line"}},
      {"set with a plain error", {"set=1\nplain\n\n"}, "errno=-55\n\n", {"IPC error -55: other UAPI error: boom"}},
      {"set with a wrapped protocol error",
       {"set=1\nwrapped\n\n"},
       "errno=-98\n\n",
       {"IPC error -98: failed to set listen_port: in use"}},
      {"set then get in separate writes", {"set=1\na=b\n\n", "get=1\n\n"}, "errno=0\n\n" + get, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Serve(c.in);
    EXPECT_EQ(s.reply, c.reply);
    EXPECT_EQ(s.errors, c.errors);
    EXPECT_EQ(s.closes, 1);
  }
}

TEST(UapiFramingTest, SetReadsAheadAndDropsWhatItRead) {
  // Sent together, the get is read by the set's line reader and lost with it.
  Session together = Serve({"set=1\na=b\n\nget=1\n\n"});
  EXPECT_EQ(together.reply, "errno=0\n\n");
  // The scanner stopped at the empty line, so the get was not taken for a line of the set either.
  EXPECT_EQ(together.setLines, std::vector<std::string>{"a=b"});
}

TEST(UapiFramingTest, EndlessOperationLineIsRefused) {
  // There is no line feed in the input, so only the size limit can end the line. Dots are not key
  // characters, which is why the log shows them in full, cut at ipcBufferSize.
  Session s = Serve({std::string(5000, '.')});
  EXPECT_EQ(s.reply, "");
  // One entry only: the bytes beyond the limit are not parsed as further operations.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "invalid UAPI operation: " + std::string(ipcBufferSize, '.'));
  EXPECT_EQ(s.closes, 1);
  // A long run of key characters could be a key: only its length is shown.
  s = Serve({std::string(5000, 'a')});
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], base::Sprintf("invalid UAPI operation: [%d bytes withheld]", ipcBufferSize));
}

TEST(UapiFramingTest, SetLineEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> lines;
    std::string reply;
  };
  const std::string max(ipcMaxLineSize - 1, 'x');
  const Case cases[] = {
      {"carriage return before line feed dropped", "set=1\na=b\r\nc=d\n\n", {"a=b", "c=d"}, "errno=0\n\n"},
      {"only one carriage return dropped", "set=1\na=b\r\r\n\n", {"a=b\r"}, "errno=0\n\n"},
      {"empty line after crlf ends the set", "set=1\na=b\r\n\r\nc=d\n", {"a=b"}, "errno=0\n\n"},
      {"last line ended by its line feed at end of input", "set=1\na=b\r\n", {"a=b"}, "errno=0\n\n"},
      // Cut off before its line feed, a line is never handed out; the complete ones are.
      {"cut off after its carriage return", "set=1\na=b\r", {}, "errno=-5\n\n"},
      {"cut off after complete lines", "set=1\na=b\nc=d\ne=f", {"a=b", "c=d"}, "errno=-5\n\n"},
      {"cut off right after its key", "set=1\na=b\nc", {"a=b"}, "errno=-5\n\n"},
      {"longest line", "set=1\n" + max + "\n\n", {max}, "errno=0\n\n"},
      {"longest line with crlf", "set=1\n" + max.substr(1) + "\r\n\n", {max.substr(1)}, "errno=0\n\n"},
      {"line one byte too long", "set=1\n" + max + "x\n\n", {}, "errno=-5\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Serve({c.in});
    EXPECT_EQ(s.setLines, c.lines);
    EXPECT_EQ(s.reply, c.reply);
  }
}

TEST(UapiFramingTest, BufferedWriterWritesLargeOutputInOneWrite) {
  auto [client, server] = PipePair();
  ipcBufferedWriter w(*server);
  // Larger than the writer's buffer, so it cannot be held back until a flush.
  const std::string big(10000, 'b');
  ASSERT_FALSE(w.Write("ab"));
  // Empties the buffer first, since the large write below goes through in one piece only when
  // nothing is waiting ahead of it.
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(server->writes(), 1);
  ASSERT_FALSE(w.Write(big));  // empty buffer: goes straight through
  EXPECT_EQ(server->writes(), 2);
  ASSERT_FALSE(w.Write("cd"));
  ASSERT_FALSE(w.Write("ef"));
  EXPECT_EQ(server->writes(), 2);  // small writes wait for the flush
  ASSERT_FALSE(w.Flush());
  // "cd" and "ef" leave together as a single write.
  EXPECT_EQ(server->writes(), 3);
  // Ends the stream, so that ReadAll returns and the order of all the pieces can be compared.
  server->Close();
  EXPECT_EQ(client->ReadAll(), "ab" + big + "cdef");
}

TEST(UapiFramingTest, BufferedWriterFailureSticks) {
  auto [client, server] = PipePair();
  ipcBufferedWriter w(*server);
  server->FailWrites();
  ASSERT_FALSE(w.Write("small"));  // buffered: nothing written yet
  base::Error err = w.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "broken pipe");
  // "more" would fit in the buffer, so without the remembered error this call would succeed and
  // hide that earlier output was lost.
  EXPECT_EQ(w.Write("more"), err);
  EXPECT_EQ(w.Flush(), err);
}

TEST(UapiFramingTest, IpcErrorTextAndChain) {
  const base::Error cause = base::Error::New("address in use");
  const base::Error e = ipcErrorf(ipcErrorPortInUse, "failed to set listen_port: %w", cause);
  EXPECT_EQ(e.Message(), "IPC error -98: failed to set listen_port: address in use");
  // The cause stays reachable by identity, not just as text in the message.
  EXPECT_TRUE(e.Is(cause));
  const base::Error outer = base::Errorf("during set: %w", e);
  // As has to look past the outer error, which carries no code of its own.
  const IPCError* found = outer.As<IPCError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ErrorCode(), -98);
  // A chain without an IPCError yields null, so callers must check the pointer before asking for a
  // code.
  EXPECT_EQ(base::Error::New("plain").As<IPCError>(), nullptr);
}

}  // namespace
}  // namespace device
