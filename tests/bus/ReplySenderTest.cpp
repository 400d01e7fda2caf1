// Whose answers are taken: sd-bus takes any reply that names the serial of a call it waits on,
// whoever sends it, so the answers to our calls are only as good as the bus's rule that a reply
// comes from the connection the call went to. A system bus keeps that rule; so must the tests'.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/SystemBusConnection.hpp"
#include "platform/testing/BusStandIn.hpp"
#include "platform/testing/PrivateSystemBus.hpp"
#include "platform/testing/TestBus.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

TEST(ReplySender, AnAnswerFromAnyoneButTheConnectionCalledIsNotTaken) {
    testing::TempDir dir;
    testing::PrivateSystemBus bus(dir.str() + "/system_bus_socket", /*withFakeLogin1=*/false);
    testing::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    // The one called never answers; someone else answers the call. (It sees the call here, as
    // the tests' bus lets anyone listen in; on a system bus it would guess the call's serial.)
    testing::BusStandIn called(bus.address());
    testing::TestBusHandle someone = testing::openBus(bus.address());
    std::atomic<bool> answered{false};
    const std::string rule =
        "eavesdrop='true',type='method_call',destination='" + called.uniqueName() + "'";
    ASSERT_GE(sd_bus_add_filter(
                  someone.get(), nullptr,
                  [](sd_bus_message* call, void* flag, sd_bus_error*) {
                      if (!sd_bus_message_is_method_call(call, nullptr, "Ask"))
                          return 0;
                      static_cast<std::atomic<bool>*>(flag)->store(
                          sd_bus_reply_method_return(call, "s", "forged") >= 0);
                      return 1;
                  },
                  &answered),
              0);
    ASSERT_GE(
        sd_bus_call_method(someone.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "AddMatch", nullptr, nullptr, "s", rule.c_str()),
        0);

    auto connection = std::make_shared<SystemBusConnection>();
    std::promise<std::string> outcome;
    connection->run([&](sd_bus* connected, const std::string&) {
        callMethodAsync(connected, called.uniqueName().c_str(), "/",
                        "morvane.velantrix.test.Silent", "Ask", nullptr, std::chrono::seconds(1),
                        [&](const CallOutcome& answer) {
                            outcome.set_value(answer.reply ? "a reply" : answer.text);
                        });
    });
    ASSERT_TRUE(testing::eventually([&] {
        sd_bus_process(someone.get(), nullptr);
        return answered.load();
    })) << "the call was seen and answered by someone else";
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(result.get(), "a reply");
}

}  // namespace
}  // namespace velantrix
