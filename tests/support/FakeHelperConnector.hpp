#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixDaemon/servers/HelperConnector.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix::testing {

// A scripted helper behind the helper client's connector seam. Everything it reports (replies,
// call errors, connection events) is posted to the scheduler, never delivered from inside the
// call, as the IPC layer does. Unless scripted otherwise, each setSleepBlocked: call is applied
// and answered with the state asked for.
class FakeHelperConnector final : public HelperConnector {
  public:
    // What the helper does with one setSleepBlocked: call.
    struct Script {
        enum class Kind { apply, answer, hang, failCall, loseConnection };
        Kind kind = Kind::apply;
        // answer: the reply's state and error.
        bool isBlocked = false;
        std::optional<DomainError> error;

        // Applies the state and answers with it.
        static Script apply() { return {}; }
        // Answers with this state and error, whatever was asked.
        static Script answer(bool isBlocked, std::optional<DomainError> error = std::nullopt) {
            return {Kind::answer, isBlocked, std::move(error)};
        }
        // Never answers on its own; answerHeld() answers it later.
        static Script hang() { return {Kind::hang, false, std::nullopt}; }
        // The call fails as a whole (the proxy's error), the connection stays.
        static Script failCall() { return {Kind::failCall, false, std::nullopt}; }
        // The helper goes away with the call unanswered: every pending call of the connection
        // fails, then the connection reports its interruption.
        static Script loseConnection() { return {Kind::loseConnection, false, std::nullopt}; }
    };

    explicit FakeHelperConnector(Scheduler& scheduler);
    ~FakeHelperConnector() override;

    // Queues scripts for the next calls, in order; once they are used up, calls are applied.
    void script(Script next);
    void script(std::initializer_list<Script> next);
    // New connections are refused: each reports its invalidation (with the cause given) and
    // fails its calls.
    void refuseConnections(bool refuse, std::string cause = {}) {
        refuse_ = refuse;
        refuseCause_ = std::move(cause);
    }
    void setVersion(std::string version) { version_ = std::move(version); }
    // Another user's wish keeps the computer blocked: the state the helper reports when asked
    // for it is blocked, whatever this client applied.
    void setAnotherUserBlocks(bool blocks) { anotherUserBlocks_ = blocks; }
    // false: a helper from before the hand-over, which does not serve it.
    void takeHandOvers(bool take) { takesHandOvers_ = take; }

    // Answers the oldest call left hanging, even when its connection is gone by now (a reply
    // already on its way). Returns false when no call hangs.
    bool answerHeld(bool isBlocked, std::optional<DomainError> error = std::nullopt);
    // The helper closes the current connection: pending calls fail, then the interruption.
    void loseConnection();

    // What the client asked, in order: the argument of every setSleepBlocked: call.
    const std::vector<bool>& requests() const { return requests_; }
    std::size_t versionRequests() const { return versionRequests_; }
    std::size_t stateRequests() const { return stateRequests_; }
    std::size_t handOvers() const { return handOvers_; }
    // Connections the client opened, and those it invalidated itself.
    std::size_t connectionsOpened() const { return opened_; }
    std::size_t connectionsInvalidated() const { return invalidatedByClient_; }
    // Connections that are neither invalidated nor lost.
    std::size_t openConnections() const;
    // The state the helper applied last (false at first).
    bool isBlocked() const { return blocked_; }

    std::shared_ptr<HelperConnection> connect(Events events) override;
    const std::string& socketPath() const override { return socketPath_; }

  private:
    class Connection;
    class Proxy;
    friend class Connection;
    friend class Proxy;
    struct Held;

    Script nextScript();

    Scheduler& scheduler_;
    std::string socketPath_ = "/run/fake-helper.sock";
    std::deque<Script> scripts_;
    bool refuse_ = false;
    std::string refuseCause_;
    std::string version_;
    std::vector<bool> requests_;
    std::size_t versionRequests_ = 0;
    std::size_t stateRequests_ = 0;
    bool anotherUserBlocks_ = false;
    std::size_t handOvers_ = 0;
    bool takesHandOvers_ = true;
    std::size_t opened_ = 0;
    std::size_t invalidatedByClient_ = 0;
    bool blocked_ = false;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::deque<std::shared_ptr<Held>> held_;
};

}  // namespace velantrix::testing
