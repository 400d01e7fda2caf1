/*
 * Turns each command-socket request into one coordinator call and builds the response from that
 * call's outcome. handle picks the operation. acquire, release, status, hold and releaseAll each
 * pass a continuation to the coordinator and answer through done from inside it. acquire and
 * release read the assertion count from the coordinator when the continuation runs, so the figure
 * includes the request's own effect. An incomplete or invalid acquire or release is answered at
 * once through failure and never reaches the coordinator.
 */
#include "VelantrixDaemon/servers/CLIRequestHandler.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "shared/model/CLIRequestValidator.hpp"

namespace velantrix {
namespace {

// Only error is set; every other field keeps CLIResponse's defaults.
CLIResponse failure(std::string message) {
    CLIResponse response;
    response.error = std::move(message);
    return response;
}

// ok, blocking and the count held after the request.
CLIResponse withCount(bool ok, std::size_t count) {
    CLIResponse response;
    response.ok = ok;
    // blocking is derived from the count alone: withCount(true, 0) reports not blocking, and
    // withCount(true, 3) reports blocking with assertionCount 3. Callers that know better, such as
    // paused or cutoutLatched, overwrite it afterwards.
    response.blocking = count > 0;
    response.assertionCount = static_cast<std::int64_t>(count);
    return response;
}

}  // namespace

// Each case returns at once, handing done on. ping answers ok without touching the coordinator.
void CLIRequestHandler::handle(const CLIRequest& request, Done done) {
    switch (request.op) {
        case CLIRequest::Op::acquire:
            return acquire(request, std::move(done));
        case CLIRequest::Op::release:
            return release(request, std::move(done));
        case CLIRequest::Op::status:
            return status(std::move(done));
        case CLIRequest::Op::ping: {
            CLIResponse response;
            response.ok = true;
            return done(std::move(response));
        }
        case CLIRequest::Op::hold:
            return hold(request, std::move(done));
        case CLIRequest::Op::releaseAll:
            return releaseAll(std::move(done));
    }
}

void CLIRequestHandler::acquire(const CLIRequest& request, Done done) {
    // Key and tool are required before any validation. The pair is validated first, then the
    // process name only when one was sent.
    if (!request.key || !request.tool)
        return done(failure("acquire requires key and tool"));
    if (auto message = CLIRequestValidator::validate(*request.key, *request.tool))
        return done(failure(std::move(*message)));
    if (request.processName)
        if (auto message = CLIRequestValidator::validateProcessName(*request.processName))
            return done(failure(std::move(*message)));
    // An absent display flag counts as false, both for the assertion and for displayApplied.
    const bool display = request.display.value_or(false);
    // Missing fields get defaults here: pid -1 and the tool as process name. The validator
    // truncates the reason and clamps the TTL. The assertion is stamped with the clock's current
    // time and the hook origin.
    Assertion assertion = Assertion::make(
        *request.key, *request.tool, CLIRequestValidator::truncateReason(request.reason),
        request.pid.value_or(-1), request.processName.value_or(*request.tool), clock_.now(),
        CLIRequestValidator::clampTTL(request.ttlSeconds), AssertionOrigin::hook, display);
    daemon_.acquire(std::move(assertion),
                    [this, display, done = std::move(done)](AcquireResult result) {
                        // The count is read when the coordinator answers, so an accepted acquire
                        // already counts itself.
                        const std::size_t count = daemon_.assertionCount();
                        CLIResponse response;
                        switch (result.kind) {
                            case AcquireResult::Kind::accepted:
                                response = withCount(true, count);
                                response.displayApplied = display;
                                response.sleepBlockWarning = daemon_.sleepBlockWarning();
                                if (display)
                                    response.displayHoldWarning = daemon_.displayHoldWarning();
                                break;
                            // A paused daemon still answers ok, but blocking is forced false
                            // whatever the count, since the acquire was ignored.
                            case AcquireResult::Kind::paused:
                                response = withCount(true, count);
                                response.blocking = false;
                                response.warning = "Velantrix is paused — acquire ignored";
                                break;
                            case AcquireResult::Kind::overCapacity:
                                response = withCount(false, count);
                                response.error = "too many active assertions";
                                break;
                            // A latched cutout is refused with the coordinator's own message, and
                            // blocking is forced false.
                            case AcquireResult::Kind::cutoutLatched:
                                response = withCount(false, count);
                                response.blocking = false;
                                response.error = std::move(result.message);
                                break;
                        }
                        done(std::move(response));
                    });
}

void CLIRequestHandler::release(const CLIRequest& request, Done done) {
    if (!request.key)
        return done(failure("release requires key"));
    daemon_.releaseAssertion(
        *request.key, [this, key = *request.key, done = std::move(done)](bool existed) {
            // Releasing an unknown key is still ok; only the warning tells the caller that nothing
            // was released.
            CLIResponse response = withCount(true, daemon_.assertionCount());
            if (!existed)
                response.warning = "no assertion for key '" + key + "' — released nothing";
            done(std::move(response));
        });
}

void CLIRequestHandler::status(Done done) {
    daemon_.currentStatus([done = std::move(done)](DaemonStatus status) {
        CLIResponse response;
        response.ok = true;
        response.blocking = status.isBlocking;
        response.assertionCount = static_cast<std::int64_t>(status.assertions.size());
        // An encoding failure leaves statusJSON unset, while ok, blocking and the count are still
        // sent.
        try {
            response.statusJSON = status.encode();
        } catch (const json::EncodingError&) {
            // The status is still answered, without its snapshot.
        }
        done(std::move(response));
    });
}

void CLIRequestHandler::hold(const CLIRequest& request, Done done) {
    const bool display = request.display.value_or(false);
    // The request's optional fields go to the coordinator unchecked; placeHold decides the
    // defaults and any rejection.
    daemon_.placeHold(
        request.reason, request.ttlSeconds, request.pid, request.tool, display,
        [this, display, done = std::move(done)](HoldResult result) {
            switch (result.kind) {
                case HoldResult::Kind::placed: {
                    CLIResponse response =
                        withCount(true, static_cast<std::size_t>(std::max(result.count, 0)));
                    response.holdKey = std::move(result.key);
                    response.appliedTTLSeconds = result.ttl;
                    response.displayApplied = display;
                    response.sleepBlockWarning = daemon_.sleepBlockWarning();
                    if (display)
                        response.displayHoldWarning = daemon_.displayHoldWarning();
                    return done(std::move(response));
                }
                case HoldResult::Kind::rejected:
                    return done(failure(std::move(result.message)));
                // Disabled and paused are refused with fixed texts, while rejected passes on the
                // coordinator's message.
                case HoldResult::Kind::disabled:
                    return done(failure("Agent holds are turned off in Velantrix settings."));
                case HoldResult::Kind::paused:
                    return done(failure("Velantrix is paused — resume it to place a hold."));
            }
        });
}

void CLIRequestHandler::releaseAll(Done done) {
    // The count is taken before the release, because afterwards it is zero. Three held assertions
    // answer releasedCount 3 with assertionCount 0.
    const std::size_t before = daemon_.assertionCount();
    daemon_.forceReleaseAll([this, before, done = std::move(done)] {
        CLIResponse response = withCount(true, 0);
        response.releasedCount = static_cast<std::int64_t>(before);
        if (before == 0)
            response.warning = "nothing was held — released nothing";
        // The helper has answered the lifting of this user's block by now.
        if (daemon_.anotherUserKeepsAwake())
            response.anotherUserKeepsAwake = true;
        done(std::move(response));
    });
}

}  // namespace velantrix
