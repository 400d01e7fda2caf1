// The broadcaster's map of subscribers and what it sends them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VelantrixDaemon/servers/StatusBroadcaster.hpp"
#include "platform/testing/CapturingLogSink.hpp"

namespace velantrix::testing {
namespace {

// Stands in for an app's connection by keeping each status payload it is sent as a string, in
// arrival order, so subscribers can be compared.
class RecordingApp final : public AppXPCProtocol {
  public:
    void statusChanged(XPCData status) override {
        received.emplace_back(status.begin(), status.end());
    }
    std::vector<std::string> received;
};

// Keeps only the message text of each captured line, in order, so the expected list ignores level
// and category.
std::vector<std::string> messages(const CapturingLogSink& sink) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines())
        out.push_back(line.message);
    return out;
}

TEST(StatusBroadcasterTest, EachConnectionIsOneSubscriberAndGetsTheStatusJson) {
    ScopedLogCapture logs;
    StatusBroadcaster broadcaster;
    auto first = std::make_shared<RecordingApp>();
    auto replaced = std::make_shared<RecordingApp>();
    auto second = std::make_shared<RecordingApp>();

    broadcaster.add(replaced, 1);
    broadcaster.add(first, 1);  // the same connection subscribing again
    broadcaster.add(second, 2);
    EXPECT_EQ(broadcaster.subscriberCount(), 2u);

    DaemonStatus status;
    status.generation = 42;
    status.isBlocking = true;
    broadcaster.broadcast(status);
    // Adding under an id already held replaces the earlier subscriber, so the replaced one never
    // hears a broadcast.
    EXPECT_TRUE(replaced->received.empty());
    ASSERT_EQ(first->received.size(), 1u);
    EXPECT_EQ(DaemonStatus::decode(first->received[0]).generation, 42u);
    // One broadcast sends the same encoded bytes to every subscriber.
    EXPECT_EQ(second->received, first->received);

    broadcaster.remove(7);  // not subscribed: nothing happens, nothing is logged
    broadcaster.remove(1);
    broadcaster.broadcast(status);
    // Still one message, because removing id 1 dropped this subscriber before the second
    // broadcast.
    EXPECT_EQ(first->received.size(), 1u);
    EXPECT_EQ(second->received.size(), 2u);
    // The second add under id 1 still logs a line with the total unchanged at 1, and remove(7)
    // logs none.
    EXPECT_EQ(
        messages(logs.sink()),
        (std::vector<std::string>{"Subscriber added (1 total)", "Subscriber added (1 total)",
                                  "Subscriber added (2 total)", "Subscriber removed (1 total)"}));
}

}  // namespace
}  // namespace velantrix::testing
