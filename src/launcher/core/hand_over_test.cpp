/*
 * Tests HandOver against a real pipe whose write end is named in ORVN_HANDOVER_FD, the way an
 * updater would pass it. The launcher side must clear the variable, mark the descriptor
 * close-on-exec, write "primary\n" once and close it, and must survive a reader that is gone.
 */
#include "launcher/core/hand_over.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace launcher {
namespace {

// A pipe like the updater's, its write end where the variable says.
struct Channel {
  // The write end stays a plain int: takeFromEnvironment adopts it, so the test must not close it
  // itself.
  Channel() {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    read = base::UniqueFd(fds[0]);
    write = fds[1];
    ::setenv("ORVN_HANDOVER_FD", std::to_string(write).c_str(), 1);
  }
  std::string said() {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  base::UniqueFd read;
  int write = -1;
};

TEST(HandOver, TakenFromTheEnvironmentAndConfirmedOnce) {
  Channel channel;
  HandOver h = HandOver::takeFromEnvironment();
  EXPECT_TRUE(h.startedByUpdater());
  EXPECT_EQ(std::getenv("ORVN_HANDOVER_FD"), nullptr) << "nothing we start may see it";
  EXPECT_EQ(::fcntl(channel.write, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "nothing we start may inherit it";
  h.confirm();
  // The second call finds no channel and writes nothing.
  h.confirm();
  EXPECT_EQ(channel.said(), "primary\n");
}

TEST(HandOver, AnUpdaterThatIsGoneIsNoError) {
  Channel channel;
  HandOver h = HandOver::takeFromEnvironment();
  // With the read end closed, the write fails with EPIPE and raises SIGPIPE.
  channel.read = base::UniqueFd();
  h.confirm();  // SIGPIPE would end the test
  SUCCEED();
}

TEST(HandOver, NumbersThatNameNoPipeAreIgnored) {
  base::UniqueFd file(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (const std::string& value :
       std::vector<std::string>{"", "x", "1", "-3", "3x", "999", std::to_string(file.get())}) {
    SCOPED_TRACE(value);
    ::setenv("ORVN_HANDOVER_FD", value.c_str(), 1);
    HandOver h = HandOver::takeFromEnvironment();
    EXPECT_TRUE(h.startedByUpdater());
    EXPECT_EQ(std::getenv("ORVN_HANDOVER_FD"), nullptr);
    h.confirm();
  }
  EXPECT_GE(::fcntl(file.get(), F_GETFD), 0) << "a descriptor that is no channel stays open";
  ::unsetenv("ORVN_HANDOVER_FD");
  EXPECT_FALSE(HandOver::takeFromEnvironment().startedByUpdater());
}

}  // namespace
}  // namespace launcher
