// The nginx harness itself: a real static server that answers ranges and logs them.
#include "support/nginx_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "base/files.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace {

// Runs against a real nginx, so it is skipped where the binary is absent rather than failing.
TEST(NginxServer, AnswersARangedGetAndLogsEveryAnswer) {
  if (auto missing = nginxMissing()) GTEST_SKIP() << *missing;
  TempDir tmp;
  std::string data(100000, '\0');
  // Each byte is i * 131 mod 251, so neighbouring slices differ; for example, byte 2 is 262 mod
  // 251 = 11. A body taken from the wrong offset then fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  ASSERT_FALSE(base::writeFile(tmp / "client.zip", data));

  NginxServer nginx(tmp.path());
  ASSERT_GT(nginx.port(), 0);
  httplib::Client client("127.0.0.1", nginx.port());
  client.set_read_timeout(10, 0);
  // The HEAD answer supplies nginx's own ETag. The ranged GET sends it back as If-Range, which
  // matches, so nginx answers with only the range.
  auto head = client.Head("/client.zip");
  ASSERT_TRUE(head);
  const std::string etag = head->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  auto part = client.Get("/client.zip", {{"Range", "bytes=1000-1999"}, {"If-Range", etag}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1000-1999/100000");
  EXPECT_TRUE(part->body == data.substr(1000, 1000));
  // Another version's tag: the whole file.
  auto stale = client.Get("/client.zip", {{"Range", "bytes=0-9"}, {"If-Range", "\"anderer\""}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body.size(), data.size());

  // nginx logs an answer only after sending it, so stopping first makes sure the last entry is
  // written.
  nginx.stop();
  const auto log = nginx.log();
  // One entry per request, in order: HEAD, the ranged GET, then the GET with the other tag.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[0].bytes, 0u);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/client.zip");
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[1].range, "bytes=1000-1999");
  // The range 1000-1999 is inclusive: 1999 - 1000 + 1 = 1000 bytes.
  EXPECT_EQ(log[1].bytes, 1000u);
  EXPECT_EQ(log[2].status, 200);
  EXPECT_EQ(log[2].bytes, data.size());
}

}  // namespace
}  // namespace testing_support
