/*
 * Carries calls between the helper, the daemon and the app as a selector name with a JSON array of
 * positional arguments; replies are JSON arrays too. The xpc:: helpers encode and decode single
 * values: optionals as null, byte data as Base64, errors as domain/code/description objects, and
 * non-finite doubles as tagged strings. On the serving side, each export*XPC() builds a
 * TableExport that maps each selector to a handler, which decodes the arguments, calls the service
 * and encodes the reply. On the calling side, each proxy encodes the arguments and wraps its reply
 * through decoding(). The reply shape each export writes must match, index for index, what the
 * proxy's decoder reads.
 */
#include "shared/model/XPCInterfaces.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "shared/model/Base64.hpp"

namespace velantrix {
namespace xpc {

using json::Json;

json::Json encodeData(const XPCData& data) {
    return base64::encode(data);
}

json::Json encodeOptionalData(const std::optional<XPCData>& data) {
    return data ? encodeData(*data) : Json(nullptr);
}

// JSON numbers cannot hold NaN or infinity, so these become fixed strings that doubleAt() turns
// back into values. Any finite value stays a plain number.
json::Json encodeDouble(double value) {
    if (std::isnan(value))
        return "double:nan";
    if (std::isinf(value))
        return value > 0 ? "double:inf" : "double:-inf";
    return value;
}

json::Json encodeOptionalString(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

json::Json encodeError(const DomainError& error) {
    // These field names must match decodeError(), which requires all three.
    return Json{
        {"domain", error.domain()}, {"code", error.code()}, {"description", error.description()}};
}

json::Json encodeOptionalError(const std::optional<DomainError>& error) {
    return error ? encodeError(*error) : Json(nullptr);
}

DomainError decodeError(const json::Json& value) {
    // The value must be an object holding all three fields.
    const Json& object = json::requireObject(value, "error");
    return DomainError(json::requiredString(object, "domain"), json::requiredInt64(object, "code"),
                       json::requiredString(object, "description"));
}

DomainError malformed(const std::string& what) {
    // Errors raised by this layer itself use errorDomain with malformedMessageCode, so a receiver
    // can tell a bad message apart from a service's own error.
    return DomainError(std::string(errorDomain), malformedMessageCode, what);
}

const json::Json& element(const json::Json& args, std::size_t index) {
    // A non-array and an array that is too short both give "missing argument N", so every *At()
    // reader fails the same way on a truncated call.
    if (!args.is_array() || index >= args.size())
        throw json::DecodingError("missing argument " + std::to_string(index));
    return args[index];
}

namespace {
// Names the position in conversion errors, for example "argument 2".
std::string key(std::size_t index) {
    return "argument " + std::to_string(index);
}
}  // namespace

bool boolAt(const json::Json& args, std::size_t index) {
    return json::toBool(element(args, index), key(index));
}

std::string stringAt(const json::Json& args, std::size_t index) {
    return json::toString(element(args, index), key(index));
}

std::optional<std::string> optionalStringAt(const json::Json& args, std::size_t index) {
    const Json& value = element(args, index);
    if (value.is_null())
        return std::nullopt;
    return json::toString(value, key(index));
}

double doubleAt(const json::Json& args, std::size_t index) {
    const Json& value = element(args, index);
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "double:nan")
            return std::numeric_limits<double>::quiet_NaN();
        if (text == "double:inf")
            return std::numeric_limits<double>::infinity();
        if (text == "double:-inf")
            return -std::numeric_limits<double>::infinity();
    }
    return json::toDouble(value, key(index));
}

XPCData dataAt(const json::Json& args, std::size_t index) {
    // The value goes through stringAt, so a non-string fails as a type error, and a string that is
    // not Base64 fails with its own message.
    auto bytes = base64::decode(stringAt(args, index));
    if (!bytes)
        throw json::DecodingError(key(index) + " is not Base64");
    return *bytes;
}

std::optional<XPCData> optionalDataAt(const json::Json& args, std::size_t index) {
    // Null means absent; any other value must be valid Base64.
    if (element(args, index).is_null())
        return std::nullopt;
    return dataAt(args, index);
}

std::optional<DomainError> optionalErrorAt(const json::Json& args, std::size_t index) {
    const Json& value = element(args, index);
    if (value.is_null())
        return std::nullopt;
    return decodeError(value);
}

}  // namespace xpc

namespace {

using json::Json;
using Handler = std::function<void(const Json& args, XPCReply reply)>;

// Serves a table of selectors.
class TableExport final : public XPCExportedObject {
  public:
    std::map<std::string, Handler, std::less<>> calls;
    std::map<std::string, std::function<void(const Json&)>, std::less<>> oneways;

    // An unknown selector returns false without touching reply, which leaves the response to the
    // caller. Once a handler is found, it owns reply.
    bool handleCall(const std::string& selector, const Json& args, XPCReply reply) override {
        auto it = calls.find(selector);
        if (it == calls.end())
            return false;
        it->second(args, std::move(reply));
        return true;
    }
    bool handleOneway(const std::string& selector, const Json& args) override {
        auto it = oneways.find(selector);
        if (it == oneways.end())
            return false;
        it->second(args);
        return true;
    }
};

// Data replies always have two entries, [Base64 or null, error or null], the shape decodeData
// reads.
Json dataReply(const std::optional<XPCData>& data, const std::optional<DomainError>& error) {
    return Json::array({xpc::encodeOptionalData(data), xpc::encodeOptionalError(error)});
}

// Decodes a reply into a tuple of values and only then delivers it, so that a reply that does
// not decode goes to the error handler and the reply block never runs twice.
template <typename Decode, typename Deliver>
XPCReply decoding(Decode decode, Deliver deliver, XPCErrorHandler onError) {
    // The lambda owns its own copies of all three callables, so it can outlive the proxy call that
    // created it.
    return [decode = std::move(decode), deliver = std::move(deliver),
            onError = std::move(onError)](Json args) {
        // values lives outside the try so that deliver runs after it. A throw while decoding
        // reaches onError, while a throw from deliver is not caught here and so is not also
        // reported as an error. For example, a block reply of [true] has no index 1, so onError
        // receives a malformed error whose text begins with "malformed reply: ".
        std::optional<decltype(decode(args))> values;
        try {
            values.emplace(decode(args));
        } catch (const std::exception& e) {
            onError(xpc::malformed(std::string("malformed reply: ") + e.what()));
            return;
        }
        std::apply(deliver, std::move(*values));
    };
}

// Each decoder returns a tuple that matches the reply callback's parameters, so std::apply in
// decoding() can unpack it.
auto decodeBool = [](const Json& args) { return std::make_tuple(xpc::boolAt(args, 0)); };
auto decodeBlock = [](const Json& args) {
    return std::make_tuple(xpc::boolAt(args, 0), xpc::optionalErrorAt(args, 1));
};
auto decodeString = [](const Json& args) { return std::make_tuple(xpc::stringAt(args, 0)); };
auto decodeData = [](const Json& args) {
    return std::make_tuple(xpc::optionalDataAt(args, 0), xpc::optionalErrorAt(args, 1));
};

// A proxy answers every call once: through the reply block, or else through its error handler,
// which therefore must exist.
XPCErrorHandler requireHandler(XPCErrorHandler onError) {
    // The handler is checked at construction, so a missing handler fails when the proxy is made
    // rather than on the first bad reply.
    if (!onError)
        throw std::invalid_argument("an XPC proxy needs an error handler");
    return onError;
}

}  // namespace

std::shared_ptr<XPCExportedObject> exportHelperXPC(std::shared_ptr<HelperXPCProtocol> service) {
    auto table = std::make_shared<TableExport>();
    // Adapts the service's (isBlocked, error) callback to a two-entry reply array, the shape
    // decodeBlock reads.
    auto blockReply = [](XPCReply reply) {
        return [reply](bool isBlocked, std::optional<DomainError> error) {
            reply(Json::array({isBlocked, xpc::encodeOptionalError(error)}));
        };
    };
    table->calls.emplace(HelperXPCProtocol::setSleepBlockedSelector,
                         [service, blockReply](const Json& args, XPCReply reply) {
                             // Only argument 0 is read, and the proxy sends exactly [blocked].
                             service->setSleepBlocked(xpc::boolAt(args, 0),
                                                      blockReply(std::move(reply)));
                         });
    table->calls.emplace(HelperXPCProtocol::handOverSleepBlockSelector,
                         [service, blockReply](const Json&, XPCReply reply) {
                             service->handOverSleepBlock(blockReply(std::move(reply)));
                         });
    // State and version replies are single-entry arrays, read by decodeBool and decodeString.
    table->calls.emplace(HelperXPCProtocol::sleepBlockedStateSelector, [service](const Json&,
                                                                                 XPCReply reply) {
        service->sleepBlockedState([reply](bool isBlocked) { reply(Json::array({isBlocked})); });
    });
    table->calls.emplace(
        HelperXPCProtocol::versionSelector, [service](const Json&, XPCReply reply) {
            service->version([reply](std::string version) { reply(Json::array({version})); });
        });
    return table;
}

std::shared_ptr<XPCExportedObject> exportDaemonXPC(std::shared_ptr<DaemonXPCProtocol> service) {
    auto table = std::make_shared<TableExport>();
    // table is captured by reference, and dataCall is called only within this function. Each
    // handler copies service, so the table keeps the service alive.
    auto dataCall = [&](std::string_view selector,
                        void (DaemonXPCProtocol::*method)(DaemonXPCProtocol::DataReply)) {
        table->calls.emplace(selector, [service, method](const Json&, XPCReply reply) {
            ((*service).*
             method)([reply](std::optional<XPCData> data, std::optional<DomainError> error) {
                reply(dataReply(data, error));
            });
        });
    };
    // Single-bool replies, the shape decodeBool reads on the proxy side.
    auto boolReply = [](XPCReply reply) {
        return [reply](bool value) { reply(Json::array({value})); };
    };
    // These three calls take no arguments and reply in the dataReply shape.
    dataCall(DaemonXPCProtocol::statusSelector, &DaemonXPCProtocol::status);
    dataCall(DaemonXPCProtocol::subscribeSelector, &DaemonXPCProtocol::subscribe);
    dataCall(DaemonXPCProtocol::consumeAwaySummarySelector, &DaemonXPCProtocol::consumeAwaySummary);
    table->calls.emplace(DaemonXPCProtocol::forceReleaseAllSelector,
                         [service, boolReply](const Json&, XPCReply reply) {
                             service->forceReleaseAll(boolReply(std::move(reply)));
                         });
    table->calls.emplace(DaemonXPCProtocol::releaseAssertionSelector,
                         [service, boolReply](const Json& args, XPCReply reply) {
                             service->releaseAssertion(xpc::stringAt(args, 0),
                                                       boolReply(std::move(reply)));
                         });
    table->calls.emplace(DaemonXPCProtocol::setPausedSelector,
                         [service, boolReply](const Json& args, XPCReply reply) {
                             service->setPaused(xpc::boolAt(args, 0), boolReply(std::move(reply)));
                         });
    table->calls.emplace(DaemonXPCProtocol::reloadSettingsSelector,
                         [service, boolReply](const Json&, XPCReply reply) {
                             service->reloadSettings(boolReply(std::move(reply)));
                         });
    table->calls.emplace(
        DaemonXPCProtocol::placeHoldSelector, [service](const Json& args, XPCReply reply) {
            // The argument order (reason, ttl, tool) must match DaemonXPCProxy::placeHold, and ttl
            // may arrive as one of the tagged non-finite strings.
            auto reason = xpc::optionalStringAt(args, 0);
            double ttl = xpc::doubleAt(args, 1);
            auto tool = xpc::optionalStringAt(args, 2);
            service->placeHold(
                std::move(reason), ttl, std::move(tool),
                [reply](std::optional<std::string> key, std::optional<std::string> error) {
                    // Both key and error are optional strings, sent as null when absent.
                    reply(Json::array(
                        {xpc::encodeOptionalString(key), xpc::encodeOptionalString(error)}));
                });
        });
    table->calls.emplace(
        DaemonXPCProtocol::versionSelector, [service](const Json&, XPCReply reply) {
            service->version([reply](std::string version) { reply(Json::array({version})); });
        });
    return table;
}

std::shared_ptr<XPCExportedObject> exportAppXPC(std::shared_ptr<AppXPCProtocol> service) {
    auto table = std::make_shared<TableExport>();
    // This is a oneway, so nothing is replied, and a payload that is not Base64 throws out of the
    // handler.
    table->oneways.emplace(AppXPCProtocol::statusChangedSelector, [service](const Json& args) {
        service->statusChanged(xpc::dataAt(args, 0));
    });
    return table;
}

// requireHandler runs in the initialiser, so construction throws when no handler is given.
HelperXPCProxy::HelperXPCProxy(std::shared_ptr<XPCRemoteObject> remote, XPCErrorHandler onError)
    : remote_(std::move(remote)), onError_(requireHandler(std::move(onError))) {}

void HelperXPCProxy::setSleepBlocked(bool blocked, BlockReply reply) {
    // onError_ is passed twice: inside decoding() for replies that do not decode, and to call()
    // for failures the remote reports itself.
    remote_->call(std::string(setSleepBlockedSelector), Json::array({blocked}),
                  decoding(decodeBlock, std::move(reply), onError_), onError_);
}

void HelperXPCProxy::handOverSleepBlock(BlockReply reply) {
    remote_->call(std::string(handOverSleepBlockSelector), Json::array(),
                  decoding(decodeBlock, std::move(reply), onError_), onError_);
}

void HelperXPCProxy::sleepBlockedState(std::function<void(bool isBlocked)> reply) {
    remote_->call(std::string(sleepBlockedStateSelector), Json::array(),
                  decoding(decodeBool, std::move(reply), onError_), onError_);
}

void HelperXPCProxy::version(std::function<void(std::string version)> reply) {
    remote_->call(std::string(versionSelector), Json::array(),
                  decoding(decodeString, std::move(reply), onError_), onError_);
}

DaemonXPCProxy::DaemonXPCProxy(std::shared_ptr<XPCRemoteObject> remote, XPCErrorHandler onError)
    : remote_(std::move(remote)), onError_(requireHandler(std::move(onError))) {}

// Shared by the three data calls, which send no arguments.
void DaemonXPCProxy::callData(std::string_view selector, DataReply reply) {
    remote_->call(std::string(selector), Json::array(),
                  decoding(decodeData, std::move(reply), onError_), onError_);
}

// Shared by the calls that reply with one bool; args must be the array the export side reads.
void DaemonXPCProxy::callBool(std::string_view selector, Json args, BoolReply reply) {
    remote_->call(std::string(selector), std::move(args),
                  decoding(decodeBool, std::move(reply), onError_), onError_);
}

void DaemonXPCProxy::status(DataReply reply) {
    callData(statusSelector, std::move(reply));
}
void DaemonXPCProxy::subscribe(DataReply reply) {
    callData(subscribeSelector, std::move(reply));
}
void DaemonXPCProxy::consumeAwaySummary(DataReply reply) {
    callData(consumeAwaySummarySelector, std::move(reply));
}
void DaemonXPCProxy::forceReleaseAll(BoolReply reply) {
    callBool(forceReleaseAllSelector, Json::array(), std::move(reply));
}
void DaemonXPCProxy::releaseAssertion(std::string key, BoolReply reply) {
    callBool(releaseAssertionSelector, Json::array({std::move(key)}), std::move(reply));
}
void DaemonXPCProxy::setPaused(bool paused, BoolReply reply) {
    callBool(setPausedSelector, Json::array({paused}), std::move(reply));
}
void DaemonXPCProxy::reloadSettings(BoolReply reply) {
    callBool(reloadSettingsSelector, Json::array(), std::move(reply));
}

void DaemonXPCProxy::placeHold(
    std::optional<std::string> reason, double ttlSeconds, std::optional<std::string> tool,
    std::function<void(std::optional<std::string> key, std::optional<std::string> error)> reply) {
    // ttlSeconds goes through encodeDouble, so infinity or NaN reach the daemon as tagged strings.
    remote_->call(std::string(placeHoldSelector),
                  Json::array({xpc::encodeOptionalString(reason), xpc::encodeDouble(ttlSeconds),
                               xpc::encodeOptionalString(tool)}),
                  decoding(
                      [](const Json& args) {
                          return std::make_tuple(xpc::optionalStringAt(args, 0),
                                                 xpc::optionalStringAt(args, 1));
                      },
                      std::move(reply), onError_),
                  onError_);
}

void DaemonXPCProxy::version(std::function<void(std::string version)> reply) {
    remote_->call(std::string(versionSelector), Json::array(),
                  decoding(decodeString, std::move(reply), onError_), onError_);
}

// There is no error handler, because statusChanged is only ever sent without a reply and there is
// nothing to decode.
AppXPCProxy::AppXPCProxy(std::shared_ptr<XPCRemoteObject> remote) : remote_(std::move(remote)) {}

void AppXPCProxy::statusChanged(XPCData status) {
    // Uses send() rather than call(): this is a oneway, matching the export's oneways table.
    remote_->send(std::string(statusChangedSelector), Json::array({xpc::encodeData(status)}));
}

}  // namespace velantrix
