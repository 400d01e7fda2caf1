#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"

namespace velantrix::testing {

// A stand-in for the daemon's command socket: listens on a socket path on a thread of its own,
// records the body of every request it reads, and answers each connection as scripted (the
// default answer is {"ok":true}).
class FakeCommandDaemon {
  public:
    struct Reply {
        enum class Kind {
            respond,         // one frame with the response
            rawBytes,        // exactly these bytes, then close
            closeAfterRead,  // read the request, close without answering
            closeAtOnce,     // close without reading anything
            stayOpen,        // read the request and never answer while the fake lives
            trickle,         // these bytes one at a time, `interval` apart, until the client goes
        };
        Kind kind = Kind::respond;
        CLIResponse response = okResponse();
        std::string bytes;
        double interval = 0;

        static Reply respond(CLIResponse response);
        static Reply raw(std::string bytes);
        static Reply closeAfterRead() { return of(Kind::closeAfterRead); }
        static Reply closeAtOnce() { return of(Kind::closeAtOnce); }
        static Reply stayOpen() { return of(Kind::stayOpen); }
        static Reply trickle(std::string bytes, double intervalSeconds) {
            Reply reply = of(Kind::trickle);
            reply.bytes = std::move(bytes);
            reply.interval = intervalSeconds;
            return reply;
        }

      private:
        static CLIResponse okResponse() {
            CLIResponse ok;
            ok.ok = true;
            return ok;
        }
        static Reply of(Kind kind) {
            Reply reply;
            reply.kind = kind;
            return reply;
        }
    };

    // Listens at socketPath (its folder must exist); throws when it cannot.
    explicit FakeCommandDaemon(std::string socketPath);
    ~FakeCommandDaemon();
    FakeCommandDaemon(const FakeCommandDaemon&) = delete;
    FakeCommandDaemon& operator=(const FakeCommandDaemon&) = delete;

    // Answers for the next connections, in order; after them {"ok":true}.
    void script(std::vector<Reply> replies);

    // The bodies read so far, in order, and the same decoded.
    std::vector<std::string> requestBodies() const;
    std::vector<CLIRequest> requests() const;
    std::size_t connectionCount() const;

    const std::string& socketPath() const { return path_; }

  private:
    void serve();
    void handle(int fd);
    Reply nextReply();

    std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::deque<Reply> script_;
    std::vector<std::string> bodies_;
    std::vector<int> heldOpen_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

}  // namespace velantrix::testing
