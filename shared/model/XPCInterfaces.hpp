#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/model/DomainError.hpp"
#include "shared/model/Json.hpp"

// The three service protocols of the system, declared once for all programs, with the one wire
// form of every method: a call names its selector and carries its arguments as a JSON array; the
// reply carries the reply block's parameters as a JSON array in declaration order. Data travels as
// Base64 text, an error as {"domain","code","description"}, an absent value as null, and a double
// that is not finite as the tagged text "double:nan", "double:inf" or "double:-inf".
namespace velantrix {

using XPCData = std::vector<std::uint8_t>;
// Answers one call with the reply's parameters; to be called exactly once.
using XPCReply = std::function<void(json::Json args)>;
using XPCErrorHandler = std::function<void(const DomainError& error)>;

// What one side of a connection serves to the other.
class XPCExportedObject {
  public:
    virtual ~XPCExportedObject() = default;
    // Takes a call. Returns false, without touching the reply, when the selector is not served.
    // Throwing a DomainError (or a json::DecodingError for malformed arguments) before replying
    // answers the call with that error.
    virtual bool handleCall(const std::string& selector, const json::Json& args,
                            XPCReply reply) = 0;
    // Takes a one-way message; false when the selector is not served.
    virtual bool handleOneway(const std::string& selector, const json::Json& args) = 0;
};

// The other side of a connection, as the calling code reaches it. For every call exactly one of
// onReply and onError runs, never from inside call() itself.
class XPCRemoteObject {
  public:
    virtual ~XPCRemoteObject() = default;
    virtual void call(std::string selector, json::Json args, XPCReply onReply,
                      XPCErrorHandler onError) = 0;
    // A one-way message; never blocks.
    virtual void send(std::string selector, json::Json args) = 0;
};

namespace xpc {

// Errors of argument and reply decoding.
inline constexpr std::string_view errorDomain = "Velantrix.XPC";
inline constexpr std::int64_t malformedMessageCode = 1;

json::Json encodeData(const XPCData& data);
json::Json encodeOptionalData(const std::optional<XPCData>& data);
json::Json encodeDouble(double value);
json::Json encodeOptionalString(const std::optional<std::string>& text);
json::Json encodeError(const DomainError& error);
json::Json encodeOptionalError(const std::optional<DomainError>& error);
// Strict: an object with a text domain, an integral code and a text description.
DomainError decodeError(const json::Json& value);

// Element i of an argument array, decoded strictly; throw json::DecodingError.
const json::Json& element(const json::Json& args, std::size_t index);
bool boolAt(const json::Json& args, std::size_t index);
std::string stringAt(const json::Json& args, std::size_t index);
std::optional<std::string> optionalStringAt(const json::Json& args, std::size_t index);
double doubleAt(const json::Json& args, std::size_t index);
XPCData dataAt(const json::Json& args, std::size_t index);
std::optional<XPCData> optionalDataAt(const json::Json& args, std::size_t index);
std::optional<DomainError> optionalErrorAt(const json::Json& args, std::size_t index);

DomainError malformed(const std::string& what);

}  // namespace xpc

// What the privileged helper offers the daemon.
class HelperXPCProtocol {
  public:
    static constexpr std::string_view setSleepBlockedSelector = "setSleepBlocked:reply:";
    static constexpr std::string_view sleepBlockedStateSelector = "sleepBlockedStateWithReply:";
    static constexpr std::string_view versionSelector = "versionWithReply:";
    static constexpr std::string_view handOverSleepBlockSelector = "handOverSleepBlockWithReply:";

    using BlockReply = std::function<void(bool isBlocked, std::optional<DomainError> error)>;

    virtual ~HelperXPCProtocol() = default;
    virtual void setSleepBlocked(bool blocked, BlockReply reply) = 0;
    virtual void sleepBlockedState(std::function<void(bool isBlocked)> reply) = 0;
    virtual void version(std::function<void(std::string version)> reply) = 0;
    // A daemon that exits while it still wants the block: the helper keeps the block for this
    // user for a short grace, which a daemon of the user ends by sending its own wish with
    // setSleepBlocked (a restart), and answers like setSleepBlocked with true. A helper from
    // before this call answers it as a selector it does not serve.
    virtual void handOverSleepBlock(BlockReply reply) = 0;
};

// What the daemon offers the menu-bar app.
class DaemonXPCProtocol {
  public:
    static constexpr std::string_view statusSelector = "statusWithReply:";
    static constexpr std::string_view subscribeSelector = "subscribeWithReply:";
    static constexpr std::string_view forceReleaseAllSelector = "forceReleaseAllWithReply:";
    static constexpr std::string_view releaseAssertionSelector = "releaseAssertionWithKey:reply:";
    static constexpr std::string_view setPausedSelector = "setPaused:reply:";
    static constexpr std::string_view placeHoldSelector =
        "placeHoldWithReason:ttlSeconds:tool:reply:";
    static constexpr std::string_view reloadSettingsSelector = "reloadSettingsWithReply:";
    static constexpr std::string_view versionSelector = "versionWithReply:";
    static constexpr std::string_view consumeAwaySummarySelector = "consumeAwaySummaryWithReply:";

    using DataReply =
        std::function<void(std::optional<XPCData> data, std::optional<DomainError> error)>;
    using BoolReply = std::function<void(bool)>;

    virtual ~DaemonXPCProtocol() = default;
    virtual void status(DataReply reply) = 0;
    virtual void subscribe(DataReply reply) = 0;
    virtual void forceReleaseAll(BoolReply reply) = 0;
    virtual void releaseAssertion(std::string key, BoolReply reply) = 0;
    virtual void setPaused(bool paused, BoolReply reply) = 0;
    virtual void placeHold(
        std::optional<std::string> reason, double ttlSeconds, std::optional<std::string> tool,
        std::function<void(std::optional<std::string> key, std::optional<std::string> error)>
            reply) = 0;
    virtual void reloadSettings(BoolReply reply) = 0;
    virtual void version(std::function<void(std::string version)> reply) = 0;
    virtual void consumeAwaySummary(DataReply reply) = 0;
};

// What the menu-bar app offers back to the daemon.
class AppXPCProtocol {
  public:
    static constexpr std::string_view statusChangedSelector = "statusChanged:";

    virtual ~AppXPCProtocol() = default;
    virtual void statusChanged(XPCData status) = 0;
};

// Serves an implementation of a protocol on a connection: decodes each call's arguments (a
// malformed call is answered with an error of xpc::errorDomain) and encodes its reply.
std::shared_ptr<XPCExportedObject> exportHelperXPC(std::shared_ptr<HelperXPCProtocol> service);
std::shared_ptr<XPCExportedObject> exportDaemonXPC(std::shared_ptr<DaemonXPCProtocol> service);
std::shared_ptr<XPCExportedObject> exportAppXPC(std::shared_ptr<AppXPCProtocol> service);

// Calls a protocol over a connection. A reply that cannot be decoded, or a call the connection
// fails, goes to the proxy's error handler instead of the reply block: exactly one of them runs.
// The handler is required: building a proxy with an empty one throws std::invalid_argument.
class HelperXPCProxy final : public HelperXPCProtocol {
  public:
    HelperXPCProxy(std::shared_ptr<XPCRemoteObject> remote, XPCErrorHandler onError);
    void setSleepBlocked(bool blocked, BlockReply reply) override;
    void sleepBlockedState(std::function<void(bool isBlocked)> reply) override;
    void version(std::function<void(std::string version)> reply) override;
    void handOverSleepBlock(BlockReply reply) override;

  private:
    std::shared_ptr<XPCRemoteObject> remote_;
    XPCErrorHandler onError_;
};

class DaemonXPCProxy final : public DaemonXPCProtocol {
  public:
    DaemonXPCProxy(std::shared_ptr<XPCRemoteObject> remote, XPCErrorHandler onError);
    void status(DataReply reply) override;
    void subscribe(DataReply reply) override;
    void forceReleaseAll(BoolReply reply) override;
    void releaseAssertion(std::string key, BoolReply reply) override;
    void setPaused(bool paused, BoolReply reply) override;
    void placeHold(
        std::optional<std::string> reason, double ttlSeconds, std::optional<std::string> tool,
        std::function<void(std::optional<std::string> key, std::optional<std::string> error)> reply)
        override;
    void reloadSettings(BoolReply reply) override;
    void version(std::function<void(std::string version)> reply) override;
    void consumeAwaySummary(DataReply reply) override;

  private:
    void callData(std::string_view selector, DataReply reply);
    void callBool(std::string_view selector, json::Json args, BoolReply reply);
    std::shared_ptr<XPCRemoteObject> remote_;
    XPCErrorHandler onError_;
};

class AppXPCProxy final : public AppXPCProtocol {
  public:
    explicit AppXPCProxy(std::shared_ptr<XPCRemoteObject> remote);
    void statusChanged(XPCData status) override;

  private:
    std::shared_ptr<XPCRemoteObject> remote_;
};

}  // namespace velantrix
