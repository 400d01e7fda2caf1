// The IPC layer's frame reader and message decoder as a server connection runs them: the input
// is everything a peer writes before it closes, read by a real connection over a socket pair in
// this process, serving the helper's and the daemon's protocols on doubles that answer at once.
//
// The connection admits the peer first, answers only calls the peer made (each with an error
// object or argument list that decodes), never more often than it was called, and ends
// invalidated once the peer has closed: a malformed frame ends this connection alone.

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>

#include <map>

#include "platform/Logger.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "shared/model/CLIFraming.hpp"
#include "shared/model/VelantrixConstants.hpp"
#include "shared/model/XPCInterfaces.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

namespace {

using namespace velantrix;
using fuzz::check;
using json::Json;

class Silent final : public LogSink {
  public:
    void write(const std::string&, const std::string&, LogLevel, const std::string&) override {}
};

class Helper final : public HelperXPCProtocol {
  public:
    void setSleepBlocked(bool blocked,
                         std::function<void(bool, std::optional<DomainError>)> reply) override {
        reply(blocked, std::nullopt);
    }
    void sleepBlockedState(std::function<void(bool)> reply) override { reply(false); }
    void version(std::function<void(std::string)> reply) override { reply("1.11.0"); }
    void handOverSleepBlock(BlockReply reply) override { reply(true, std::nullopt); }
};

class Daemon final : public DaemonXPCProtocol {
  public:
    void status(DataReply reply) override { reply(XPCData{1, 2}, std::nullopt); }
    void subscribe(DataReply reply) override { reply(std::nullopt, std::nullopt); }
    void consumeAwaySummary(DataReply reply) override {
        reply(std::nullopt, DomainError("Velantrix.Daemon", 3, "nothing"));
    }
    void forceReleaseAll(BoolReply reply) override { reply(true); }
    void releaseAssertion(std::string key, BoolReply reply) override { reply(!key.empty()); }
    void setPaused(bool paused, BoolReply reply) override { reply(paused); }
    void placeHold(std::optional<std::string> reason, double, std::optional<std::string> tool,
                   std::function<void(std::optional<std::string>, std::optional<std::string>)>
                       reply) override {
        reply(reason, tool);
    }
    void reloadSettings(BoolReply reply) override { reply(true); }
    void version(std::function<void(std::string)> reply) override { reply("1.11.0"); }
};

class App final : public AppXPCProtocol {
  public:
    void statusChanged(XPCData) override {}
};

// Both services and the app's message on one connection.
class AllServices final : public XPCExportedObject {
  public:
    bool handleCall(const std::string& selector, const Json& args, XPCReply reply) override {
        return helper_->handleCall(selector, args, reply) ||
               daemon_->handleCall(selector, args, reply);
    }
    bool handleOneway(const std::string& selector, const Json& args) override {
        return app_->handleOneway(selector, args);
    }

  private:
    std::shared_ptr<XPCExportedObject> helper_ = exportHelperXPC(std::make_shared<Helper>());
    std::shared_ptr<XPCExportedObject> daemon_ = exportDaemonXPC(std::make_shared<Daemon>());
    std::shared_ptr<XPCExportedObject> app_ = exportAppXPC(std::make_shared<App>());
};

// The frames in a byte stream, up to the first that cannot be read whole or is over the limit.
std::vector<std::string> framesIn(std::string_view bytes,
                                  std::uint32_t limit = CLIFraming::maxBodyLength) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    try {
        for (;;) {
            frames.push_back(CLIFraming::readFrame([&](std::size_t n) {
                const std::string piece(bytes.substr(at, n));
                at += piece.size();
                return piece;
            }));
            if (frames.back().size() > limit) {
                frames.pop_back();
                break;
            }
        }
    } catch (const DomainError&) {
    }
    return frames;
}

// How many calls of each id the peer sent in the frames the server reads.
std::map<std::uint64_t, int> callsIn(std::string_view input, std::uint32_t limit) {
    std::map<std::uint64_t, int> calls;
    for (const std::string& body : framesIn(input, limit)) {
        const auto message = json::tryParse(body);
        if (!message || !message->is_object() || message->value("kind", Json()) != "call")
            continue;
        const Json* id = json::find(*message, "id");
        try {
            if (id != nullptr)
                ++calls[json::toUInt64(*id, "id")];
        } catch (const json::DecodingError&) {
        }
    }
    return calls;
}

void checkAnswers(std::string_view input, const std::string& output, std::uint32_t limit) {
    const auto frames = framesIn(output);
    check(!frames.empty() && json::tryParse(frames.front()) == Json{{"kind", "accepted"}},
          "the peer is admitted before anything else");
    // No frame at or after the first over the service's limit for requests is read.
    auto calls = callsIn(input, limit);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto reply = json::tryParse(frames[i]);
        check(reply && reply->is_object() && reply->value("kind", Json()) == "reply",
              "the server sends nothing but replies", frames[i]);
        const std::uint64_t id = json::toUInt64(reply->at("id"), "id");
        check(calls[id]-- > 0, "only calls are answered, each once", frames[i]);
        if (const Json* error = json::find(*reply, "error")) {
            try {
                xpc::decodeError(*error);
            } catch (const json::DecodingError& e) {
                fuzz::fail("an error reply decodes", e.what());
            }
        } else {
            check(reply->contains("args") && reply->at("args").is_array(),
                  "a reply carries its arguments", frames[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool silenced = [] {
        Logger::setSink(std::make_shared<Silent>());
        return true;
    }();
    (void)silenced;
    const std::string_view input = fuzz::text(data, size);

    asio::io_context io;
    asio::local::stream_protocol::socket server(io);
    asio::local::stream_protocol::socket peer(io);
    asio::local::connect_pair(server, peer);
    // The peer says everything it has to say, then closes its side for writing.
    asio::write(peer, asio::buffer(input.data(), input.size()));
    peer.shutdown(asio::socket_base::shutdown_send);

    // Odd lengths are served with the daemon's limits: requests of at most 16 KiB.
    const IpcOptions options =
        size % 2 == 1 ? ipcOptions(VelantrixConstants::daemonMachServiceName) : IpcOptions{};
    const std::uint32_t limit =
        options.maxInboundFrameBytes != 0 ? options.maxInboundFrameBytes : options.maxFrameBytes;
    int invalidations = 0;
    {
        auto connection = IpcConnection::accepted(io, std::move(server), PeerProcess(), options);
        connection->setExportedObject(std::make_shared<AllServices>());
        connection->setInvalidationHandler([&] { ++invalidations; });
        connection->resume();
        io.run();
    }
    check(invalidations == 1, "a connection the peer closed ends invalidated, once");

    std::string output;
    std::error_code error;
    char buffer[4096];
    for (;;) {
        const std::size_t n = peer.read_some(asio::buffer(buffer), error);
        if (error)
            break;
        output.append(buffer, n);
    }
    checkAnswers(input, output, limit);
    return 0;
}
