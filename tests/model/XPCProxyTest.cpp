/*
 * Checks that HelperXPCProxy and DaemonXPCProxy answer every call exactly once. The answer goes
 * through the reply block when the peer's reply arguments decode into the expected types, and
 * otherwise through the error handler with the malformed-message error. Each proxy is handed a
 * remote object that answers synchronously with one fixed JSON reply. For each reply shape, lists
 * of good and malformed replies are fed through, and the replies and errors are counted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/model/XPCInterfaces.hpp"

namespace velantrix {
namespace {

using json::Json;

// A connection whose peer answers every call with the same reply arguments.
class ScriptedRemote final : public XPCRemoteObject {
  public:
    explicit ScriptedRemote(Json reply) : reply_(std::move(reply)) {}
    // call invokes onReply at once, on the calling thread, with the stored reply and never uses
    // the error handler it gets, so any error counted comes from the proxy itself; send does
    // nothing.
    void call(std::string, Json, XPCReply onReply, XPCErrorHandler) override { onReply(reply_); }
    void send(std::string, Json) override {}

  private:
    Json reply_;
};

// How many times a call was answered through its reply block and through the error handler.
struct Answers {
    int replies = 0;
    int errors = 0;
};

using Call = std::function<void(const std::shared_ptr<XPCRemoteObject>&, Answers&)>;

// A call through a proxy of that type that counts its answers; every error must be the
// malformed-reply one.
template <typename Proxy>
Call through(std::function<void(Proxy&, Answers&)> invoke) {
    // Builds a fresh proxy per invocation whose error handler checks the domain and code before
    // counting; answers is captured by reference, which holds because the proxy does not outlive
    // this call.
    return [invoke](const std::shared_ptr<XPCRemoteObject>& remote, Answers& answers) {
        Proxy proxy(remote, [&answers](const DomainError& error) {
            EXPECT_TRUE(error.is(xpc::errorDomain, xpc::malformedMessageCode));
            ++answers.errors;
        });
        invoke(proxy, answers);
    };
}
// These bind the two instantiations of the template so each shape can build its Call for the right
// proxy type.
const auto helperCall = through<HelperXPCProxy>;
const auto daemonCall = through<DaemonXPCProxy>;

struct Shape {
    const char* name;
    Call call;
    // Replies that decode (extra elements and unknown keys are ignored), then ones that do not.
    std::vector<Json> good;
    std::vector<Json> malformed;
};

TEST(XPCProxy, AnswersEveryCallOnceWhateverTheReply) {
    const Json error{{"domain", "d"}, {"code", 1}, {"description", "x"}};
    const Json errorWithExtra{{"domain", "d"}, {"code", 1}, {"description", "x"}, {"more", 2}};
    // Replies are JSON arrays of positional arguments. Good ones show that extra trailing elements
    // and extra keys in an error object are ignored. Malformed ones include too few elements,
    // wrong types, an error object missing fields, base64 that does not decode, and a reply that
    // is not an array.
    const Shape shapes[] = {
        {"a flag and an optional error",
         helperCall([](HelperXPCProxy& p, Answers& a) {
             p.setSleepBlocked(true, [&a](bool, std::optional<DomainError>) { ++a.replies; });
         }),
         {Json::array({true, nullptr}), Json::array({false, errorWithExtra, 5})},
         {Json::array(), Json::array({true}), Json::array({"yes", nullptr}),
          Json::array({true, "failed"}), Json::array({true, Json{{"domain", "d"}}}), Json(true),
          Json::object()}},
        {"a flag",
         helperCall([](HelperXPCProxy& p, Answers& a) {
             p.sleepBlockedState([&a](bool) { ++a.replies; });
         }),
         {Json::array({true}), Json::array({false, "extra"})},
         {Json::array(), Json::array({1}), Json::array({nullptr}), Json("true")}},
        {"a text",
         helperCall(
             [](HelperXPCProxy& p, Answers& a) { p.version([&a](std::string) { ++a.replies; }); }),
         {Json::array({"1.11.0"}), Json::array({"1.11.0", 1})},
         {Json::array(), Json::array({11}), Json::array({nullptr}), Json(nullptr)}},
        {"optional data and an optional error",
         daemonCall([](DaemonXPCProxy& p, Answers& a) {
             p.status([&a](std::optional<XPCData>, std::optional<DomainError>) { ++a.replies; });
         }),
         {Json::array({"e30=", nullptr}), Json::array({nullptr, error, "extra"})},
         {Json::array(), Json::array({"e30="}), Json::array({7, nullptr}),
          Json::array({"not base64!", nullptr}), Json::array({nullptr, 3})}},
        {"a daemon's flag",
         daemonCall(
             [](DaemonXPCProxy& p, Answers& a) { p.forceReleaseAll([&a](bool) { ++a.replies; }); }),
         {Json::array({true}), Json::array({false, nullptr})},
         {Json::array(), Json::array({"true"}), Json::array({0})}},
        {"a daemon's text",
         daemonCall(
             [](DaemonXPCProxy& p, Answers& a) { p.version([&a](std::string) { ++a.replies; }); }),
         {Json::array({"1.11.0"})},
         {Json::array(), Json::array({false})}},
        {"an optional key and an optional error text",
         daemonCall([](DaemonXPCProxy& p, Answers& a) {
             p.placeHold(
                 "r", 60, "mcp",
                 [&a](std::optional<std::string>, std::optional<std::string>) { ++a.replies; });
         }),
         {Json::array({"hold:0a1b2c3d", nullptr}), Json::array({nullptr, "paused", {1, 2}})},
         {Json::array(), Json::array({nullptr}), Json::array({1, nullptr}),
          Json::array({nullptr, Json::object()})}},
    };
    for (const Shape& shape : shapes) {
        // Pairs each list with whether its replies should decode, so a good reply expects one
        // reply and no error and a malformed one the reverse; an answer given twice or never fails
        // either way.
        for (const auto& [replies, decodes] :
             {std::pair{&shape.good, true}, std::pair{&shape.malformed, false}}) {
            for (const Json& reply : *replies) {
                Answers answers;
                shape.call(std::make_shared<ScriptedRemote>(reply), answers);
                EXPECT_EQ(answers.replies, decodes ? 1 : 0) << shape.name << ": " << reply.dump();
                EXPECT_EQ(answers.errors, decodes ? 0 : 1) << shape.name << ": " << reply.dump();
            }
        }
    }
}

TEST(XPCProxy, RefusesAnEmptyErrorHandler) {
    const auto remote = std::make_shared<ScriptedRemote>(Json::array());
    // An empty std::function as error handler is refused at construction with invalid_argument,
    // for both proxy types.
    EXPECT_THROW(HelperXPCProxy(remote, {}), std::invalid_argument);
    EXPECT_THROW(DaemonXPCProxy(remote, {}), std::invalid_argument);
}

}  // namespace
}  // namespace velantrix
