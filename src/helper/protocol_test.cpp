/*
 * Checks both directions of the line protocol and the line reader, without pipes or processes. The
 * codec tests compare whole strings, so member order and escaping are pinned byte for byte. The
 * reader tests feed a LineReader from FromText in small or large pieces and drain it with ReadAll,
 * which reports both the lines and how the stream ended.
 */
#include "helper/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/matchers.h"

namespace ow::helper {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(ProtocolTest, DecodesRequestsLeniently) {
  Result<Request> r = DecodeRequest(
      R"({"ID":"7","METHOD":"connect","Origin":"https://x","code":"c","locale":"fr","extra":[1]})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->id, "7");
  EXPECT_EQ(r->method, "connect");
  EXPECT_EQ(r->origin, "https://x");
  EXPECT_EQ(r->code, "c");
  EXPECT_EQ(r->locale, "fr");

  Result<Request> repeated = DecodeRequest(R"({"method":"sync","method":"status"})");
  ASSERT_THAT(repeated, IsOk());
  EXPECT_EQ(repeated->method, "status");

  // A literal null succeeds with empty members, while the other non-object values "[]" and "5" are
  // rejected in the next test.
  Result<Request> null = DecodeRequest("null");
  ASSERT_THAT(null, IsOk());
  EXPECT_EQ(null->method, "");
  EXPECT_EQ(null->id, "");
}

TEST(ProtocolTest, RejectsUnreadableLines) {
  for (const char* line :
       {"", "{", "not json", R"({"id":5})", R"({"method":true})", "[]", "5", R"({"id":"a"} x)"}) {
    EXPECT_FALSE(DecodeRequest(line).ok()) << line;
  }
}

TEST(ProtocolTest, EncodesMembersInOrderWithEscapes) {
  Status s;
  s.authenticated = true;
  s.workspace = "w<>&\u2028";
  s.origin = "http://127.0.0.1:1";
  s.confirmed = true;
  s.last_success_at = -5;
  s.busy = true;
  s.error = "offline";
  s.tasks = 3;
  EXPECT_EQ(EncodeResponse(Response{"1", "", s, "invalid_locale"}),
            R"({"id":"1","status":{"authenticated":true,"workspace":"w\u003c\u003e\u0026\u2028",)"
            R"("origin":"http://127.0.0.1:1","confirmed":true,"lastSuccessAt":-5,"busy":true,)"
            R"("error":"offline","tasks":3},"error":"invalid_locale"})"
            "\n");
  EXPECT_EQ(EncodeResponse(Response{"", "", std::nullopt, "invalid_request"}),
            "{\"error\":\"invalid_request\"}\n");
  // A default Status still writes its empty strings, zeros and false values; only its empty error
  // is left out.
  EXPECT_EQ(EncodeResponse(Response{"", "changed", Status{}, ""}),
            R"({"event":"changed","status":{"authenticated":false,"workspace":"","origin":"",)"
            R"("confirmed":false,"lastSuccessAt":0,"busy":false,"tasks":0}})"
            "\n");
}

// Reads from a fixed text in pieces of at most `chunk` bytes.
LineReader::ReadFn FromText(std::string text, size_t chunk = 7) {
  // The position is shared because std::function may copy the callable, and every copy must go on
  // from the same place.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), pos, chunk](char* buf, size_t n) -> Result<size_t> {
    // At the end of the text this is 0, which the reader takes as end of input.
    size_t k = std::min({n, chunk, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

std::vector<std::string> ReadAll(LineReader& r, Result<void>* end) {
  std::vector<std::string> lines;
  while (true) {
    auto line = r.Next();
    if (!line.ok()) {
      *end = line.error();
      return lines;
    }
    if (!line->has_value()) {
      *end = Ok();
      return lines;
    }
    // Copies the line, since the view is valid only until the next call of Next.
    lines.emplace_back(**line);
  }
}

TEST(LineReaderTest, SplitsLinesAndDropsCarriageReturns) {
  LineReader r(FromText("a\r\n\nb\r\r\nlast"));
  Result<void> end;
  EXPECT_EQ(ReadAll(r, &end), (std::vector<std::string>{"a", "", "b\r", "last"}));
  EXPECT_THAT(end, IsOk());
}

TEST(LineReaderTest, LimitsLinesTo65535Bytes) {
  const std::string max(kMaxLineBytes, 'x');
  {
    // A piece of 65536 bytes fills the whole buffer with one line and its line feed, so the second
    // line needs the buffer emptied first.
    LineReader r(FromText(max + "\n" + max + "\n", 65536));
    Result<void> end;
    EXPECT_EQ(ReadAll(r, &end).size(), 2u);
    EXPECT_THAT(end, IsOk());
  }
  {
    LineReader r(FromText(max));  // the last line needs no line feed
    Result<void> end;
    EXPECT_EQ(ReadAll(r, &end).size(), 1u);
    EXPECT_THAT(end, IsOk());
  }
  {
    // The line before the long one is still delivered; nothing after it is.
    LineReader r(FromText("ok\n" + max + "x\nnever\n", 4096));
    Result<void> end;
    EXPECT_EQ(ReadAll(r, &end), (std::vector<std::string>{"ok"}));
    EXPECT_THAT(end, HasMessage("request line too long"));
  }
  {
    // 65535 bytes and a carriage return are one byte too many.
    LineReader r(FromText(max + "\r\n"));
    Result<void> end;
    ReadAll(r, &end);
    EXPECT_THAT(end, HasMessage("request line too long"));
  }
}

TEST(LineReaderTest, PassesReadErrorsOn) {
  LineReader r([](char*, size_t) -> Result<size_t> { return Error::Plain("read failed"); });
  Result<void> end;
  ReadAll(r, &end);
  EXPECT_THAT(end, HasMessage("read failed"));
}

}  // namespace
}  // namespace ow::helper
