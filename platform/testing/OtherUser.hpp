#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velantrix::testing {

// A control group of its own, made under the unified hierarchy's mount as systemd gives each user
// a slice: the sockets a process makes once moved into it carry it. Empty (path() "") where no
// unified hierarchy is mounted or no group can be made there (not root, a chroot without /sys):
// processes then stay in the group they are in. Removed once its processes have ended, when
// destroyed.
class OwnControlGroup {
  public:
    OwnControlGroup();
    ~OwnControlGroup();
    OwnControlGroup(const OwnControlGroup&) = delete;
    OwnControlGroup& operator=(const OwnControlGroup&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A process forked from this one, with no descriptor of ours: as another user (this process must
// be root for that), it first drops to uid and gid otherUid with no groups. Given a control group
// (OwnControlGroup::path()), it moves into it before anything else. It does its work, says
// it is ready, and then keeps what it opened until it is destroyed (or this process ends). Its
// work uses system calls only, as a forked child of a program with threads must.
class ForkedWorker {
  public:
    // A uid of no account that no other test acts as: the tens of thousands of sockets its
    // processes hold would slow every look at that user's processes (the helper's caller check
    // reads each descriptor of the peer's user), and tests that run beside these ones act as
    // nobody (65534).
    static constexpr uid_t otherUid = 61234;

    // What the process does, given the descriptor limit it has raised to its hard limit; false
    // when it could not. It may set a value to hand back. Then, once ready, what it keeps doing
    // until it is to stop, which the descriptor given becomes readable for (by default it waits
    // for that). Throws std::runtime_error when the process did not get ready in 60 s.
    using Work = bool (*)(const void* context, std::size_t descriptorLimit, std::uint16_t& value);
    using Keep = void (*)(const void* context, int stop);
    // As another user, the process acts as uid (and gid) `uid`.
    ForkedWorker(bool asOtherUser, Work work, const void* context, Keep keep = nullptr,
                 const std::string& controlGroup = {}, uid_t uid = otherUid);
    ~ForkedWorker();
    ForkedWorker(const ForkedWorker&) = delete;
    ForkedWorker& operator=(const ForkedWorker&) = delete;

    pid_t pid() const { return pid_; }
    // The value its work handed back.
    std::uint16_t value() const { return value_; }

  private:
    // Stops the process and waits for it.
    void end();

    pid_t pid_ = -1;
    int stop_ = -1;
    std::uint16_t value_ = 0;
};

// Sockets of another user on loopback: connections between two of its own sockets, spread over
// as many of its processes as its descriptor limit needs, all in a control group of their own
// where one can be made.
class OtherUserSockets {
  public:
    explicit OtherUserSockets(std::size_t sockets);

    // Whether its processes are in a control group of their own.
    bool inGroupOfTheirOwn() const { return !group_.path().empty(); }

  private:
    OwnControlGroup group_;
    std::vector<std::unique_ptr<ForkedWorker>> processes_;
};

// Another user's client of a port on 127.0.0.1: it connects and sends one request at once, then
// another every period seconds (none again when period is 0) on the same connection, reading
// whatever comes back.
class OtherUserClient {
  public:
    OtherUserClient(std::uint16_t port, double period);

    struct Target {
        std::uint16_t port;
        double period;
    };

  private:
    Target target_;
    std::unique_ptr<ForkedWorker> process_;
};

// A server of our own on 127.0.0.1, as an agent's tree runs one (a dev server, a language
// server): a process of this user that answers every request it reads at once, and is otherwise
// quiet.
class AnsweringServer {
  public:
    AnsweringServer();

    pid_t pid() const { return process_->pid(); }
    std::uint16_t port() const { return process_->value(); }

  private:
    std::unique_ptr<ForkedWorker> process_;
};

// A quiet agent of our own that holds a Unix socket pair to a child of its (as a Node agent holds
// one for each MCP server it runs over standard input and output), and no TCP socket.
class UnixPairAgent {
  public:
    UnixPairAgent();

    pid_t pid() const { return process_->pid(); }

  private:
    std::unique_ptr<ForkedWorker> process_;
};

}  // namespace velantrix::testing
