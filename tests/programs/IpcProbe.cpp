// A peer process for tests. Copied under other names, it is also the executable whose identity
// the caller check judges.
//
//   velantrix_ipc_probe raw <socket>
//       connects a plain socket, prints "connected", waits until standard input ends.
//   velantrix_ipc_probe wait
//       waits until standard input ends.
//   velantrix_ipc_probe forkexec <socket> <program> [<argument> ...]
//       connects a plain socket, then forks: the child keeps the socket, prints "holder <pid>"
//       and then "admitted" when the server admits the connection or "refused" when it closes
//       it; the process that connected execs the program with the arguments (which keeps the
//       socket open too).
//   velantrix_ipc_probe flood <socket> <count>
//       connects a plain socket and sends count version calls without ever reading; prints
//       "flooding" after the first, then "sent <count>" or, when the other side closed,
//       "closed after <n>"; then waits until standard input ends.
//   velantrix_ipc_probe frame <socket> <file>
//       connects a plain socket, sends the file's bytes as one frame (the length first), reads
//       until the other side closes and prints "closed".
//   velantrix_ipc_probe call <socket> <selector> <json-args> [<selector> <json-args> ...]
//       sends each call in turn over the IPC layer and prints "reply <json>" or
//       "error <domain> <code> <description>" for each, then "done"; then reads further calls
//       from standard input, one "<selector> <json-args>" a line, answering each the same way,
//       until standard input ends. "interrupted" and "invalidated" are printed when the
//       connection reports them, and "oneway <selector> <json-args>" for each one-way message
//       the other side sends.
//   velantrix_ipc_probe reconnect <socket> <count>
//       count times over the IPC layer: connects, asks for the version, waits for the answer (a
//       reply or, refused, an error) and closes; then prints "answered <n>" with the number of
//       replies.
//   velantrix_ipc_probe serve <socket> answer|silent
//       listens on the socket over the IPC layer (mode 0666), admitting every client, prints
//       "listening", then "call <selector>" for each call; "answer" replies to every call as a
//       helper that blocked sleep would ([true,null]), "silent" never replies. Serves until
//       standard input ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "platform/LocalSocket.hpp"
#include "platform/StandardInput.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcListener.hpp"

using namespace velantrix;

namespace {

// Lines come from the main thread and from the connection's handlers: one at a time.
std::mutex outputMutex;
void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

void waitForEndOfInput() {
    char buffer[64];
    for (;;) {
        const SystemCallResult result = input::read(input::standardInput, buffer, sizeof buffer);
        if (result.value > 0 || (result.value < 0 && result.interrupted()))
            continue;
        return;
    }
}

int raw(const std::string& path) {
    LocalStreamSocket socket;
    if (socket.open().value != 0 || socket.connect(path).value != 0) {
        std::cout << "connect failed" << std::endl;
        return 1;
    }
    std::cout << "connected" << std::endl;
    waitForEndOfInput();
    socket.close();
    return 0;
}

int forkExec(char** argv) {
    // Not close-on-exec: the program exec'd below inherits the connected socket.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::cout << "connect failed" << std::endl;
        return 1;
    }
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        std::cout << "holder " << ::getpid() << std::endl;
        char byte;
        ssize_t n;
        do {
            n = ::read(fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        std::cout << (n > 0 ? "admitted" : "refused") << std::endl;
        return 0;
    }
    ::execv(argv[3], argv + 3);
    std::cout << "exec failed" << std::endl;
    return 1;
}

std::string framed(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// Writes all the bytes; false when the other side closed first.
bool writeAll(LocalStreamSocket& socket, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const SystemCallResult result = socket.write(bytes.data() + sent, bytes.size() - sent);
        if (result.value <= 0 && !result.interrupted())
            return false;
        if (result.value > 0)
            sent += static_cast<std::size_t>(result.value);
    }
    return true;
}

int flood(const std::string& path, long count) {
    LocalStreamSocket socket;
    if (socket.open().value != 0 || socket.connect(path).value != 0) {
        std::cout << "connect failed" << std::endl;
        return 1;
    }
    // Calls go out a hundred to a write.
    constexpr long kBatch = 100;
    long sent = 0;
    while (sent < count) {
        std::string calls;
        const long batch = std::min(kBatch, count - sent);
        for (long i = 1; i <= batch; ++i)
            calls += framed(R"({"kind":"call","id":)" + std::to_string(sent + i) +
                            R"(,"sel":"versionWithReply:","args":[]})");
        if (!writeAll(socket, calls))
            break;
        if (sent == 0)
            std::cout << "flooding" << std::endl;
        sent += batch;
    }
    std::cout << (sent == count ? "sent " : "closed after ") << sent << std::endl;
    waitForEndOfInput();
    return 0;
}

int frame(const std::string& path, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LocalStreamSocket socket;
    if (socket.open().value != 0 || socket.connect(path).value != 0) {
        std::cout << "connect failed" << std::endl;
        return 1;
    }
    // Closed while sending: the answer is the same.
    (void)writeAll(socket, framed(body));
    char buffer[4096];
    for (;;) {
        const SystemCallResult result = socket.read(buffer, sizeof buffer);
        if (result.value == 0 || (result.value < 0 && !result.interrupted()))
            break;
    }
    std::cout << "closed" << std::endl;
    return 0;
}

// Takes no calls; prints every one-way message.
class PrintingObject final : public XPCExportedObject {
  public:
    bool handleCall(const std::string&, const json::Json&, XPCReply) override { return false; }
    bool handleOneway(const std::string& selector, const json::Json& args) override {
        say("oneway " + selector + " " + json::dump(args));
        return true;
    }
};

int calls(int argc, char** argv) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto connection = IpcConnection::connect(io, argv[2]);
    connection->setInterruptionHandler([] { say("interrupted"); });
    connection->setInvalidationHandler([] { say("invalidated"); });
    connection->setExportedObject(std::make_shared<PrintingObject>());
    connection->resume();
    // The answer is printed by its handler, on the connection's thread, so that it comes out in
    // the order the connection saw things: a reply read before the peer closed is printed before
    // "interrupted".
    auto callOnce = [&](const std::string& selector, const std::string& argsText) {
        std::promise<void> answered;
        auto args = json::tryParse(argsText);
        connection->call(
            selector, args ? *args : json::Json::array(),
            [&](json::Json reply) {
                say("reply " + json::dump(reply));
                answered.set_value();
            },
            [&](const DomainError& e) {
                say("error " + e.domain() + " " + std::to_string(e.code()) + " " + e.description());
                answered.set_value();
            });
        answered.get_future().get();
    };
    for (int i = 3; i + 1 < argc; i += 2)
        callOnce(argv[i], argv[i + 1]);
    say("done");
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        callOnce(line.substr(0, space), space == std::string::npos ? "[]" : line.substr(space + 1));
    }
    connection->invalidate();
    work.reset();
    io.stop();
    runner.join();
    return 0;
}

int reconnect(const std::string& path, long count) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    long answered = 0;
    for (long i = 0; i < count; ++i) {
        auto connection = IpcConnection::connect(io, path);
        connection->resume();
        std::promise<bool> outcome;
        connection->call(
            "versionWithReply:", json::Json::array(), [&](json::Json) { outcome.set_value(true); },
            [&](const DomainError&) { outcome.set_value(false); });
        answered += outcome.get_future().get() ? 1 : 0;
        connection->invalidate();
    }
    say("answered " + std::to_string(answered));
    work.reset();
    io.stop();
    runner.join();
    return 0;
}

// Answers every call as a helper that applied the block would, or never.
class ServingObject final : public XPCExportedObject {
  public:
    explicit ServingObject(bool answering) : answering_(answering) {}
    bool handleCall(const std::string& selector, const json::Json&, XPCReply reply) override {
        say("call " + selector);
        if (answering_) {
            reply(json::Json::array({true, nullptr}));
        } else {
            // Kept unanswered for good: a reply dropped would tell the caller so.
            std::lock_guard lock(mutex_);
            unanswered_.push_back(std::move(reply));
        }
        return true;
    }
    bool handleOneway(const std::string&, const json::Json&) override { return true; }

  private:
    const bool answering_;
    std::mutex mutex_;
    std::vector<XPCReply> unanswered_;
};

int serve(const std::string& path, const std::string& mode) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto object = std::make_shared<ServingObject>(mode == "answer");
    auto listener = IpcListener::bind(io, path, 0666);
    listener->setAcceptCheck([object](const std::shared_ptr<IpcConnection>& connection) {
        connection->setExportedObject(object);
        return true;
    });
    listener->resume();
    std::thread runner([&] { io.run(); });
    say("listening");
    waitForEndOfInput();
    listener->stop();
    work.reset();
    io.stop();
    runner.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::string(argv[1]) == "raw")
        return raw(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "wait") {
        waitForEndOfInput();
        return 0;
    }
    if (argc >= 4 && std::string(argv[1]) == "forkexec")
        return forkExec(argv);
    if (argc >= 4 && std::string(argv[1]) == "flood")
        return flood(argv[2], std::atol(argv[3]));
    if (argc >= 4 && std::string(argv[1]) == "frame")
        return frame(argv[2], argv[3]);
    if (argc >= 4 && std::string(argv[1]) == "serve")
        return serve(argv[2], argv[3]);
    if (argc >= 4 && std::string(argv[1]) == "reconnect")
        return reconnect(argv[2], std::atol(argv[3]));
    if (argc >= 3 && std::string(argv[1]) == "call")
        return calls(argc, argv);
    std::cerr << "usage: velantrix_ipc_probe raw|wait|forkexec|flood|frame|reconnect|call ..."
              << std::endl;
    return 2;
}
