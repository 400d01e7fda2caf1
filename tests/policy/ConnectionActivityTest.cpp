/*
 * Checks the rules that decide whether a TCP connection is waiting for an answer and whether it
 * shows work against a 90 s idle threshold. One table of labelled cases drives both checks, then
 * three direct calls probe the bounds of receivedWithin.
 */
#include "shared/policy/ConnectionActivity.hpp"

#include <gtest/gtest.h>

namespace velantrix {
namespace {

TEST(ConnectionActivity, AConnectionShowsWorkWhileItWaitsForAnAnswerOrHasJustReceived) {
    // Going by the labels, the third and fourth connection values are milliseconds since the last
    // send and the last receive. An open connection waits when its receive is older than its send;
    // equal values count as answered unless the fifth value is set and the sixth is not. A receive
    // exactly 90000 ms ago still shows work.
    const struct {
        const char* what;
        TcpConnection connection;
        bool waiting;
        bool showsWork;  // with an idle threshold of 90 s
    } cases[] = {
        {"request sent 200 s ago, no answer yet", {1, true, 200000, 200500}, true, true},
        {"request sent just now", {1, true, 0, 300000}, true, true},
        {"answered 200 s ago, quiet since", {1, true, 200010, 200000}, false, false},
        {"answer streaming in", {1, true, 5000, 10}, false, true},
        {"answer came 90 s ago", {1, true, 95000, 90000}, false, true},
        {"answer came 90.001 s ago", {1, true, 95000, 90001}, false, false},
        {"sent and received in the same tick", {1, true, 120000, 120000}, false, false},
        {"closing, last data sent", {1, false, 100000, 200000}, false, false},
        {"closing, data received 1 s ago", {1, false, 100000, 1000}, false, true},
        // A plain request sent in the tick the connection was set up: no answer has come.
        {"request sent at once, nothing back", {1, true, 60000, 60000, true, false}, true, true},
        {"set up 1 s ago, nothing sent or received",
         {1, true, 1000, 1000, false, false},
         false,
         false},
        {"closing, sent and never answered", {1, false, 200000, 200000, true, false}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConnectionActivity::isWaitingForAnswer(c.connection), c.waiting);
        EXPECT_EQ(ConnectionActivity::showsWork(c.connection, 90), c.showsWork);
    }
    // A receive 0 ms ago is within 0 s, so the bound is inclusive, while 1 ms is past it; a
    // connection flagged as sent but unanswered never counts as having received, even at 0 ms.
    EXPECT_TRUE(ConnectionActivity::receivedWithin({1, true, 0, 0}, 0));
    EXPECT_FALSE(ConnectionActivity::receivedWithin({1, true, 0, 1}, 0));
    EXPECT_FALSE(ConnectionActivity::receivedWithin({1, true, 0, 0, true, false}, 90));
}

}  // namespace
}  // namespace velantrix
