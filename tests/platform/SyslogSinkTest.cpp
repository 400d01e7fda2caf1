#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/Logger.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

// A stand-in for the journal's socket that takes in only what the test reads.
class Journal {
  public:
    explicit Journal(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
    }
    ~Journal() { ::close(fd_); }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Every datagram waiting now.
    std::vector<std::string> drain() const {
        std::vector<std::string> lines;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            lines.emplace_back(buffer, static_cast<std::size_t>(n));
        return lines;
    }

  private:
    int fd_;
};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A journal that does not take lines in (busy, or flooded by other users writing to the same
// socket) must not hold up the program that logs, its main loop among them: lines are dropped
// and counted, and the next one that goes through is preceded by the count.
TEST(SyslogSinkTest, AJournalThatTakesNothingInDropsLinesInsteadOfHoldingUpTheCaller) {
    testing::TempDir dir;
    const std::string path = dir.str() + "/log";
    auto journal = std::make_unique<Journal>(path);
    SyslogSink sink(path);

    constexpr int lines = 1000;
    auto writing = std::async(std::launch::async, [&sink] {
        for (int i = 0; i < lines; ++i)
            sink.write("morvane.velantrix.daemon", "Boot", LogLevel::notice,
                       "line " + std::to_string(i));
    });
    const bool returned = writing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned)
        journal.reset();  // frees the writer that waits, so that the test can end
    ASSERT_TRUE(returned) << "the writer waited for the journal";

    const auto taken = journal->drain();
    ASSERT_FALSE(taken.empty());
    ASSERT_LT(taken.size(), std::size_t{lines}) << "the socket's queue took every line";
    EXPECT_EQ(taken.front().rfind("<13>", 0), 0u) << taken.front();  // user facility, notice
    EXPECT_TRUE(endsWith(taken.front(), ": [morvane.velantrix.daemon:Boot] line 0"))
        << taken.front();

    sink.write("morvane.velantrix.daemon", "Boot", LogLevel::error, "after");
    const auto next = journal->drain();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].rfind("<11>", 0), 0u) << next[0];
    EXPECT_TRUE(endsWith(next[0], ": [morvane.velantrix.daemon:Log] " +
                                      std::to_string(lines - taken.size()) +
                                      " log lines dropped: the system log did not take them in"))
        << next[0];
    EXPECT_TRUE(endsWith(next[1], ": [morvane.velantrix.daemon:Boot] after")) << next[1];

    // The journal restarts: the next line reaches the new socket.
    journal.reset();
    ::unlink(path.c_str());
    journal = std::make_unique<Journal>(path);
    sink.write("morvane.velantrix.daemon", "Boot", LogLevel::notice, "again");
    const auto again = journal->drain();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(endsWith(again[0], "] again")) << again[0];
}

}  // namespace
}  // namespace velantrix
