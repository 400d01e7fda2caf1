// The argument and reply decoding of the three service protocols, as the IPC layer hands a peer's
// message to them. The first input byte picks a method; the rest is the JSON argument array.
//
// Served side: the arguments go to the exported object; it answers or throws only the errors a
// connection turns into an error reply. Whatever it decoded is then sent again through the
// proxy, looped back to the same exported object, and must arrive unchanged, as must the reply.
// Calling side: the same JSON is taken as a reply to each proxy call; exactly one of the reply
// block and the error handler runs, and what the reply block got encodes and decodes the same.

#include <cmath>

#include "shared/model/XPCInterfaces.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

namespace {

using namespace velantrix;
using fuzz::check;
using json::Json;

// NaN never compares equal to itself, so a NaN sent and a NaN received count as the same value
// here.
bool sameDouble(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// What the services were asked, decoded by the exported objects.
struct Recorded {
    // Each field is filled only by the methods that take that argument; flag is set by both
    // setSleepBlocked and setPaused.
    std::optional<bool> flag;
    std::optional<std::string> text;
    std::optional<std::string> reason;
    std::optional<std::string> tool;
    std::optional<double> ttl;
    std::optional<XPCData> data;
    // Counts every time any of the doubles is reached, so serve can insist on exactly one.
    int calls = 0;
};

class Helper final : public HelperXPCProtocol {
  public:
    explicit Helper(Recorded& r) : r_(r) {}
    void setSleepBlocked(bool blocked,
                         std::function<void(bool, std::optional<DomainError>)> reply) override {
        ++r_.calls;
        r_.flag = blocked;
        // Only an unblocking request gets an error, whose domain holds a quote, a slash and two
        // non-ASCII bytes, so its encoding has to escape them; loopBack compares every part of it.
        reply(blocked, blocked ? std::nullopt
                               : std::optional<DomainError>(DomainError("d/\"\xc3\xa9", -7, "x")));
    }
    void sleepBlockedState(std::function<void(bool)> reply) override {
        ++r_.calls;
        reply(true);
    }
    void version(std::function<void(std::string)> reply) override {
        ++r_.calls;
        reply("1.11.0");
    }
    void handOverSleepBlock(BlockReply reply) override {
        ++r_.calls;
        reply(true, std::nullopt);
    }

  private:
    Recorded& r_;
};

class Daemon final : public DaemonXPCProtocol {
  public:
    explicit Daemon(Recorded& r) : r_(r) {}
    void status(DataReply reply) override { data(std::move(reply)); }
    void subscribe(DataReply reply) override { data(std::move(reply)); }
    void consumeAwaySummary(DataReply reply) override { data(std::move(reply)); }
    void forceReleaseAll(BoolReply reply) override {
        ++r_.calls;
        reply(true);
    }
    void releaseAssertion(std::string key, BoolReply reply) override {
        ++r_.calls;
        // The answer is taken from the key before the key is moved into the record.
        reply(key.empty());
        r_.text = std::move(key);
    }
    void setPaused(bool paused, BoolReply reply) override {
        ++r_.calls;
        r_.flag = paused;
        // The answer is the opposite of the flag, so a reply cannot be mistaken for an echo of the
        // argument.
        reply(!paused);
    }
    void placeHold(std::optional<std::string> reason, double ttlSeconds,
                   std::optional<std::string> tool,
                   std::function<void(std::optional<std::string>, std::optional<std::string>)>
                       reply) override {
        ++r_.calls;
        r_.reason = reason;
        r_.ttl = ttlSeconds;
        r_.tool = tool;
        // The reply carries the arguments back, so their texts travel both ways.
        reply(reason, tool);
    }
    void reloadSettings(BoolReply reply) override {
        ++r_.calls;
        reply(false);
    }
    void version(std::function<void(std::string)> reply) override {
        ++r_.calls;
        reply("1.11.0");
    }

  private:
    // Shared by the three data methods: each counts one call and answers the same three bytes with
    // no error.
    void data(DataReply reply) {
        ++r_.calls;
        reply(XPCData{0, 1, 0xFF}, std::nullopt);
    }
    Recorded& r_;
};

class App final : public AppXPCProtocol {
  public:
    explicit App(Recorded& r) : r_(r) {}
    void statusChanged(XPCData status) override {
        ++r_.calls;
        r_.data = std::move(status);
    }

  private:
    Recorded& r_;
};

// What the other side reads of a value sent: its text, parsed.
Json overTheWire(const Json& value) {
    // Dumping to text and parsing again gives the receiver only what survives the text form, not
    // the sender's in-memory value.
    return json::parse(json::dump(value));
}

// A connection that delivers each message to an exported object at once, or that answers every
// call with fixed reply arguments.
class Loopback final : public XPCRemoteObject {
  public:
    std::shared_ptr<XPCExportedObject> target;
    std::optional<Json> cannedReply;
    void call(std::string selector, Json args, XPCReply onReply, XPCErrorHandler onError) override {
        // A canned reply answers every selector, and the target is never touched.
        if (cannedReply) {
            onReply(*cannedReply);
            return;
        }
        try {
            // The call fails the check when the target does not serve the selector; each reply is
            // sent through text again before the reply block sees it.
            check(target->handleCall(selector, overTheWire(args),
                                     [&](Json reply) { onReply(overTheWire(reply)); }),
                  "the loop reaches a served call");
        } catch (const DomainError& error) {
            onError(error);
        }
    }
    // Messages have no canned path, so a target must be set before send is used.
    void send(std::string selector, Json args) override {
        check(target->handleOneway(selector, overTheWire(args)),
              "the loop reaches a served message");
    }
};

struct Method {
    enum class Side { helper, daemon, app } side;
    std::string_view selector;
};

const std::vector<Method>& methods() {
    using Side = Method::Side;
    // Built once: four helper methods, nine daemon methods and one app message, 14 in all, so
    // input byte 255 picks index 3, handOverSleepBlock.
    static const std::vector<Method> all = {
        {Side::helper, HelperXPCProtocol::setSleepBlockedSelector},
        {Side::helper, HelperXPCProtocol::sleepBlockedStateSelector},
        {Side::helper, HelperXPCProtocol::versionSelector},
        {Side::helper, HelperXPCProtocol::handOverSleepBlockSelector},
        {Side::daemon, DaemonXPCProtocol::statusSelector},
        {Side::daemon, DaemonXPCProtocol::subscribeSelector},
        {Side::daemon, DaemonXPCProtocol::forceReleaseAllSelector},
        {Side::daemon, DaemonXPCProtocol::releaseAssertionSelector},
        {Side::daemon, DaemonXPCProtocol::setPausedSelector},
        {Side::daemon, DaemonXPCProtocol::placeHoldSelector},
        {Side::daemon, DaemonXPCProtocol::reloadSettingsSelector},
        {Side::daemon, DaemonXPCProtocol::versionSelector},
        {Side::daemon, DaemonXPCProtocol::consumeAwaySummarySelector},
        {Side::app, AppXPCProtocol::statusChangedSelector},
    };
    return all;
}

struct Sides {
    // Declared before the exported objects because members are built in declaration order and each
    // double keeps a reference to this record.
    Recorded recorded;
    std::shared_ptr<XPCExportedObject> helper = exportHelperXPC(std::make_shared<Helper>(recorded));
    std::shared_ptr<XPCExportedObject> daemon = exportDaemonXPC(std::make_shared<Daemon>(recorded));
    std::shared_ptr<XPCExportedObject> app = exportAppXPC(std::make_shared<App>(recorded));

    // Any side that is neither helper nor daemon falls to the app object.
    XPCExportedObject& of(Method::Side side) {
        return side == Method::Side::helper   ? *helper
               : side == Method::Side::daemon ? *daemon
                                              : *app;
    }
};

// Serves the arguments; returns what the service recorded when it was reached.
std::optional<Recorded> serve(const Method& method, const Json& args) {
    // A fresh set of doubles per call, so the record starts empty and calls starts at zero.
    Sides sides;
    XPCExportedObject& target = sides.of(method.side);
    const std::string selector(method.selector);
    int replies = 0;
    try {
        // App messages are one-way, so there is no reply to count.
        if (method.side == Method::Side::app) {
            check(target.handleOneway(selector, args), "a served message is taken");
        } else {
            check(target.handleCall(selector, args, [&](Json) { ++replies; }),
                  "a served call is taken");
            check(replies == 1, "a served call is answered exactly once");
        }
    } catch (const DomainError&) {
        // A DomainError is one a connection turns into an error reply, so it is accepted, and
        // nothing is looped back.
        return std::nullopt;
    } catch (const json::DecodingError&) {
        // A decoding failure must come before any answer has been sent.
        check(replies == 0, "a refused call is not answered");
        return std::nullopt;
    }
    check(sides.recorded.calls == 1, "the service is reached once");
    return sides.recorded;
}

// Sends what was recorded again through the proxy, looped back; the service must record the
// same, and the reply block must get what the service answered.
void loopBack(const Method& method, const Recorded& first) {
    // A separate set of doubles, so the second record cannot be confused with the one from serve.
    Sides sides;
    auto loop = std::make_shared<Loopback>();
    // The daemon is the default target; the helper and app branches point the loop elsewhere
    // before they call.
    loop->target = sides.daemon;
    int errors = 0;
    auto onError = [&](const DomainError&) { ++errors; };
    DaemonXPCProxy daemon(loop, onError);
    const Recorded& again = sides.recorded;
    // Only five methods are looped back; the fields read below were filled by serve because that
    // method was reached, so placeHold always has a ttl.
    if (method.selector == DaemonXPCProtocol::placeHoldSelector) {
        bool replied = false;
        // The daemon double echoes reason and tool as its reply, so the key must equal the reason
        // and the error the tool.
        daemon.placeHold(first.reason, *first.ttl, first.tool,
                         [&](std::optional<std::string> key, std::optional<std::string> error) {
                             replied = true;
                             check(key == first.reason && error == first.tool,
                                   "optional texts come back unchanged");
                         });
        check(replied, "a looped call is answered");
        check(again.reason == first.reason && again.tool == first.tool,
              "optional texts arrive unchanged");
        check(sameDouble(*again.ttl, *first.ttl), "a time to live arrives unchanged");
    } else if (method.selector == DaemonXPCProtocol::releaseAssertionSelector) {
        // The reply value is ignored; only the key that arrives is compared.
        daemon.releaseAssertion(*first.text, [](bool) {});
        check(again.text == first.text, "a key arrives unchanged");
    } else if (method.selector == DaemonXPCProtocol::setPausedSelector) {
        daemon.setPaused(*first.flag, [](bool) {});
        check(again.flag == first.flag, "a flag arrives unchanged");
    } else if (method.selector == HelperXPCProtocol::setSleepBlockedSelector) {
        loop->target = sides.helper;
        HelperXPCProxy helper(loop, onError);
        bool replied = false;
        // The helper double sends an error exactly when the flag is false, so the flag decides
        // whether an error must come back.
        helper.setSleepBlocked(*first.flag, [&](bool blocked, std::optional<DomainError> error) {
            replied = true;
            check(blocked == *first.flag && error.has_value() == !blocked,
                  "a flag and an error come back");
            if (error)
                check(error->domain() == "d/\"\xc3\xa9" && error->code() == -7 &&
                          error->description() == "x",
                      "an error comes back unchanged");
        });
        check(replied, "a looped call is answered");
    } else if (method.selector == AppXPCProtocol::statusChangedSelector) {
        loop->target = sides.app;
        // The app proxy takes no error handler, since a one-way message has no reply.
        AppXPCProxy(loop).statusChanged(*first.data);
        check(again.data == first.data, "data arrives unchanged");
    }
    // Covers every branch, and the branches that call nothing trivially pass.
    check(errors == 0, "a looped call meets no error");
}

// Every proxy call answered with the input as its reply.
void answerProxies(const Json& reply) {
    auto loop = std::make_shared<Loopback>();
    // Every proxy call below is answered with the fuzzed JSON, whatever its selector.
    loop->cannedReply = reply;
    int outcomes = 0;
    auto onError = [&](const DomainError& error) {
        ++outcomes;
        // Any error has to carry the malformed-message code; other domains or codes fail.
        check(error.is(xpc::errorDomain, xpc::malformedMessageCode),
              "an undecodable reply is a malformed message");
    };
    auto expectOne = [&](auto call) {
        // The count is reset before each call, so an outcome left over from one call cannot
        // satisfy the next.
        outcomes = 0;
        call();
        check(outcomes == 1, "exactly one of reply and error handler runs");
    };
    HelperXPCProxy helper(loop, onError);
    DaemonXPCProxy daemon(loop, onError);
    // Takes any reply arguments, ignores them and counts one outcome, for the replies whose values
    // are not checked.
    auto counted = [&](auto... ignored) {
        ((void)ignored, ...);
        ++outcomes;
    };
    expectOne([&] {
        helper.setSleepBlocked(true, [&](bool, std::optional<DomainError> error) {
            ++outcomes;
            // A received error is encoded and decoded again and must keep its description.
            if (error)
                check(xpc::decodeError(xpc::encodeError(*error)).description() ==
                          error->description(),
                      "an error reads back");
        });
    });
    expectOne([&] { helper.sleepBlockedState(counted); });
    expectOne([&] { helper.version([&](std::string) { ++outcomes; }); });
    expectOne([&] {
        daemon.status([&](std::optional<XPCData> data, std::optional<DomainError>) {
            ++outcomes;
            // The data is wrapped in a one-element array so that optionalDataAt can read it back
            // at index 0.
            const Json again = Json::array({xpc::encodeOptionalData(data)});
            check(xpc::optionalDataAt(again, 0) == data, "data reads back");
        });
    });
    expectOne([&] { daemon.forceReleaseAll(counted); });
    expectOne([&] { daemon.version([&](std::string) { ++outcomes; }); });
    expectOne([&] {
        // The arguments make no difference here, because the canned reply answers without sending
        // them anywhere.
        daemon.placeHold(std::nullopt, 60, std::nullopt,
                         [&](std::optional<std::string> key, std::optional<std::string> error) {
                             ++outcomes;
                             const Json again = Json::array({xpc::encodeOptionalString(key),
                                                             xpc::encodeOptionalString(error)});
                             check(xpc::optionalStringAt(again, 0) == key &&
                                       xpc::optionalStringAt(again, 1) == error,
                                   "optional texts read back");
                         });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The modulo maps every byte onto a method, so no input byte is wasted.
    const Method& method = methods()[data[0] % methods().size()];
    // Text that does not parse is dropped; JSON that parses but is not an array still goes to the
    // services.
    const auto args = json::tryParse(fuzz::text(data + 1, size - 1));
    if (!args)
        return 0;
    // Only a call the service reached has a record worth sending again.
    if (const auto recorded = serve(method, *args))
        loopBack(method, *recorded);
    // The proxy side runs on every parsed input, whether or not serve reached the service.
    answerProxies(*args);
    return 0;
}
