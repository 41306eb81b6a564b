/*
 * Checks the line codec and the stream splitter on literal input, with no helper process. The
 * decoder tests feed it whole lines and look at either the decoded members or the one shared error
 * message. The encoder test parses its own output back, so it does not depend on member order. The
 * LineBuffer tests call Append several times on one object, because what matters there is the
 * state carried between calls.
 */
#include "companion/helper_protocol.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "testing/matchers.h"

namespace ow::companion {
namespace {

using ow::testing::HasMessage;
using ow::testing::IsOk;

// A valid status object with each required member and no "error", so it also shows that "error"
// may be absent. It has no outer braces of a response: the test splices it in as a member value.
constexpr char kStatus[] =
    R"({"authenticated":true,"workspace":"w","origin":"https://o","confirmed":true,)"
    R"("lastSuccessAt":1765000000000,"busy":false,"tasks":3})";

TEST(HelperProtocolTest, DecodesAResponse) {
  // The unknown "extra" array must not disturb decoding, and the outer "error" must stay apart
  // from the one inside the status, which is still empty at the end.
  const QByteArray line = QByteArray(R"({"id":"A","event":"changed","status":)") + kStatus +
                          R"(,"error":"sync_failed","extra":[1,2]})";
  Result<HelperResponse> r = DecodeHelperResponse(line);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->id, QString("A"));
  EXPECT_EQ(r->event, QString("changed"));
  EXPECT_EQ(r->error, QString("sync_failed"));
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->authenticated);
  EXPECT_EQ(r->status->workspace, "w");
  EXPECT_EQ(r->status->origin, "https://o");
  EXPECT_EQ(r->status->lastSuccessAt, 1765000000000);
  EXPECT_EQ(r->status->tasks, 3);
  EXPECT_FALSE(r->status->error);
}

// Each row pairs a line with whether it decodes. An empty object passes because no top-level
// member is required, while a status with one member fails because the others in it are.
TEST(HelperProtocolTest, DecodingTable) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"id":null,"status":null})", true},
      {R"({"error":"invalid_request"})", true},
      {R"({"event":"status","status":{"authenticated":false,"workspace":"","origin":"",)"
       R"("confirmed":false,"lastSuccessAt":0,"busy":false,"tasks":0,"error":"offline"}})",
       true},
      {"", false},
      {"{", false},
      {"null", false},
      {"[]", false},
      {"not json", false},
      {R"({"id":5})", false},
      {R"({"error":true})", false},
      {R"({"status":"x"})", false},
      {R"({"status":{"authenticated":true}})", false},  // required members missing
      {R"({"status":{"authenticated":"true","workspace":"","origin":"","confirmed":false,)"
       R"("lastSuccessAt":0,"busy":false,"tasks":0}})",
       false},
      {R"({"status":{"authenticated":true,"workspace":"","origin":"","confirmed":false,)"
       R"("lastSuccessAt":1.5,"busy":false,"tasks":0}})",
       false},
      {R"({"status":{"authenticated":true,"workspace":"","origin":"","confirmed":false,)"
       R"("lastSuccessAt":1e30,"busy":false,"tasks":0}})",
       false},
      {R"({"STATUS":{},"ID":"x"})", true},  // names are matched exactly: unknown, ignored
  };
  for (const Case& c : cases) {
    Result<HelperResponse> r = DecodeHelperResponse(c.line);
    EXPECT_EQ(r.ok(), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_THAT(r, HasMessage("undecodable helper line")) << c.line;
    }
  }
}

TEST(HelperProtocolTest, EncodesOneCompactLine) {
  const QByteArray line = EncodeHelperRequest(
      "ID-1", "connect", {{"origin", "https://a.example"}, {"code", "line\nbreak \"q\""}});
  ASSERT_TRUE(line.endsWith('\n'));
  // The "code" parameter holds a line feed. JSON escapes it, so the terminator stays the single
  // raw one and the reader sees one line.
  EXPECT_EQ(line.count('\n'), 1);
  const QJsonObject o = QJsonDocument::fromJson(line).object();
  EXPECT_EQ(o.value("id").toString(), "ID-1");
  EXPECT_EQ(o.value("method").toString(), "connect");
  EXPECT_EQ(o.value("code").toString(), "line\nbreak \"q\"");
  EXPECT_EQ(o.value("origin").toString(), "https://a.example");
  // id and method win over parameters of the same name.
  const QJsonObject o2 =
      QJsonDocument::fromJson(EncodeHelperRequest("X", "sync", {{"id", "evil"}})).object();
  EXPECT_EQ(o2.value("id").toString(), "X");
}

// "ab" waits, then "c" completes "abc". Two line feeds in a row give an empty line rather than
// nothing, and "f" stays pending as one byte until its line feed comes.
TEST(LineBufferTest, SplitsChunks) {
  LineBuffer b;
  EXPECT_TRUE(b.Append("ab").empty());
  auto lines = b.Append("c\nde\n\nf");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "abc");
  EXPECT_EQ(lines[1], "de");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(b.pending(), 1);
  lines = b.Append("\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "f");
}

// With a limit of 8, ten bytes without a line feed empty the buffer and start discarding. "more
// garbage" and "tail" belong to the same overlong line, so "ok" is the first line returned.
TEST(LineBufferTest, DropsOverlongLinesAndRecovers) {
  LineBuffer b(8);
  EXPECT_TRUE(b.Append("0123456789").empty());
  EXPECT_EQ(b.pending(), 0);
  EXPECT_TRUE(b.Append("more garbage").empty());
  auto lines = b.Append("tail\nok\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ok");
  lines = b.Append("12345\n6789012345\nxy\n");  // second line too long at its line feed
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "12345");
  EXPECT_EQ(lines[1], "xy");
}

}  // namespace
}  // namespace ow::companion
