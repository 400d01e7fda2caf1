/*
 * Gives tests a client for the fake login manager's test interface on a D-Bus system bus. Each
 * call opens its own connection with openBus and goes to logind's bus name and object path.
 * instance() settles the bus for the whole process, either by reusing an exported address where
 * the fake answers or by starting a PrivateSystemBus in a temporary folder. Most calls pass a
 * process id, and failures surface as std::runtime_error.
 */
#include "platform/testing/FakeLogin1.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/testing/TestBus.hpp"

namespace velantrix::testing {
namespace {

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kTestInterface = "morvane.velantrix.test.Login1";

using Bus = TestBusHandle;

// Probes the bus with the test method Inhibitors for pid 0. A failed call and openBus throwing
// both mean the fake is not there.
bool fakeAnswers(const std::string& address) {
    try {
        Bus bus = openBus(address);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus.get(), kDestination, kPath, kTestInterface,
                                         "Inhibitors", &error, &reply, "u", 0u);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return r >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Calls one of the fake's test methods that answers with a count.
template <typename... Args>
std::uint32_t askCount(const std::string& address, const char* method, const char* types,
                       Args... args) {
    Bus bus = openBus(address);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kDestination, kPath, kTestInterface, method, &error,
                               &reply, types, args...);
    // The error text is copied before sd_bus_error_free releases it, so it can go into the
    // exception thrown below.
    const std::string message = error.message ? error.message : "";
    sd_bus_error_free(&error);
    uint32_t count = 0;
    // The reply is read only when the call succeeded. A failure of either step throws, with the
    // bus error's text when there was one.
    if (r >= 0)
        r = sd_bus_message_read(reply, "u", &count);
    sd_bus_message_unref(reply);
    if (r < 0)
        throw std::runtime_error(std::string("fake login1: ") + method + " failed: " + message);
    return count;
}

// Calls one of the fake's test methods that answers with nothing.
template <typename... Args>
void tell(const std::string& address, const char* method, const char* types, Args... args) {
    Bus bus = openBus(address);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), kDestination, kPath, kTestInterface, method, &error,
                                     nullptr, types, args...);
    const std::string message = error.message ? error.message : "";
    sd_bus_error_free(&error);
    if (r < 0)
        throw std::runtime_error(std::string("fake login1: ") + method + " failed: " + message);
}

}  // namespace

FakeLogin1& FakeLogin1::instance() {
    // A function-local static is built on the first call and destroyed at program exit, which
    // keeps a private bus alive for the whole run.
    static FakeLogin1 fake;
    return fake;
}

FakeLogin1::FakeLogin1() {
    const char* exported = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // An exported address is used only if the fake answers on it. Otherwise a private bus replaces
    // it.
    if (exported && fakeAnswers(exported)) {
        address_ = exported;
        return;
    }
    startPrivateBus();
}

void FakeLogin1::startPrivateBus() {
    // mkdtemp replaces the six X's with a unique name and creates the folder, which then holds the
    // bus socket.
    char folder[] = "/tmp/velantrix-bus-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("fake login1: cannot make a folder for the bus");
    folder_ = folder;
    bus_ = std::make_unique<PrivateSystemBus>(folder_ + "/system_bus_socket");
    // The address is then exported, overwriting any earlier value, so code under test that
    // connects to the system bus reaches this private one.
    address_ = bus_->address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

FakeLogin1::~FakeLogin1() {
    // The bus is stopped before its folder is removed. folder_ stays empty when an exported bus
    // was reused, so nothing is deleted then, and the error_code overload keeps remove_all from
    // throwing.
    bus_.reset();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::set<std::string> FakeLogin1::openLocks(std::int32_t pid) const {
    std::set<std::string> open;
    // An open lock with what "sleep" and mode "block" becomes "sleep/block"; the set merges locks
    // that repeat the same pair.
    for (const auto& lock : inhibitors(pid))
        if (lock.open)
            open.insert(lock.what + "/" + lock.mode);
    return open;
}

std::vector<FakeInhibitor> FakeLogin1::inhibitors(std::int32_t pid) const {
    Bus bus = openBus(address_);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kDestination, kPath, kTestInterface, "Inhibitors", &error,
                               &reply, "u", static_cast<uint32_t>(pid));
    const std::string message = error.message ? error.message : "";
    sd_bus_error_free(&error);
    if (r < 0)
        throw std::runtime_error("fake login1: Inhibitors failed: " + message);
    std::vector<FakeInhibitor> out;
    // Each element is read as (what, who, why, mode, uid, owner, open), in FakeInhibitor's field
    // order. A failure to enter the array skips the loop and throws below.
    r = sd_bus_message_enter_container(reply, 'a', "(ssssuub)");
    while (r >= 0) {
        const char *what, *who, *why, *mode;
        uint32_t uid, owner;
        int open;
        r = sd_bus_message_read(reply, "(ssssuub)", &what, &who, &why, &mode, &uid, &owner, &open);
        // A result of 0 marks the end of the array. A negative one leaves r negative for the throw
        // after the loop.
        if (r <= 0)
            break;
        // The strings point into the reply, so they are copied into std::string here, before the
        // message is released.
        out.push_back({what, who, why, mode, uid, owner, open != 0});
    }
    sd_bus_message_unref(reply);
    if (r < 0)
        throw std::runtime_error("fake login1: bad Inhibitors reply");
    return out;
}

void FakeLogin1::failInhibit(std::int32_t pid, const std::string& what,
                             const std::string& errorName, const std::string& message) const {
    Bus bus = openBus(address_);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), kDestination, kPath, kTestInterface, "FailInhibit",
                                     &error, nullptr, "usss", static_cast<uint32_t>(pid),
                                     what.c_str(), errorName.c_str(), message.c_str());
    sd_bus_error_free(&error);
    if (r < 0)
        throw std::runtime_error("fake login1: FailInhibit failed");
}

void FakeLogin1::forgetLocks(std::int32_t pid) const {
    tell(address_, "ForgetInhibitors", "u", static_cast<uint32_t>(pid));
}

std::uint32_t FakeLogin1::suspends(std::int32_t pid) const {
    return askCount(address_, "Suspends", "u", static_cast<uint32_t>(pid));
}

std::uint32_t FakeLogin1::emitPrepareForSleep(std::int32_t pid, bool start) const {
    // The bool travels as an int because sd-bus reads a 'b' argument as an int from the variadic
    // list; the same holds for every 'b' below.
    return askCount(address_, "EmitPrepareForSleep", "ub", static_cast<uint32_t>(pid),
                    static_cast<int>(start));
}

}  // namespace velantrix::testing

namespace velantrix::testing {

void FakeLogin1::setLid(std::int32_t pid, bool closed) const {
    tell(address_, "SetLid", "ub", static_cast<uint32_t>(pid), static_cast<int>(closed));
}

std::uint32_t FakeLogin1::emitLidChanged(std::int32_t pid, const std::string& service) const {
    return askCount(address_, "EmitLidChanged", "us", static_cast<uint32_t>(pid), service.c_str());
}

void FakeLogin1::setLidAnnounced(std::int32_t pid, bool announced) const {
    tell(address_, "SetLidAnnounced", "ub", static_cast<uint32_t>(pid),
         static_cast<int>(announced));
}

void FakeLogin1::setUPowerLid(std::int32_t pid, bool present) const {
    tell(address_, "SetUPowerLid", "ub", static_cast<uint32_t>(pid), static_cast<int>(present));
}

void FakeLogin1::setSessions(std::int32_t pid, const std::string& display,
                             const std::vector<FakeSession>& sessions) const {
    Bus bus = openBus(address_);
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call, kDestination, kPath, kTestInterface,
                                           "SetSessions");
    // Each step runs only while r is not negative, so the first failure skips the rest, including
    // the call, and reaches the single throw.
    if (r >= 0)
        r = sd_bus_message_append(call, "us", static_cast<uint32_t>(pid), display.c_str());
    if (r >= 0)
        r = sd_bus_message_open_container(call, 'a', "(ssssbb)");
    // Each session is one (ssssbb) entry in this order: id, type, class, seat, remote, active.
    for (const auto& session : sessions)
        if (r >= 0)
            r = sd_bus_message_append(call, "(ssssbb)", session.id.c_str(), session.type.c_str(),
                                      session.sessionClass.c_str(), session.seat.c_str(),
                                      static_cast<int>(session.remote),
                                      static_cast<int>(session.active));
    if (r >= 0)
        r = sd_bus_message_close_container(call);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0)
        r = sd_bus_call(bus.get(), call, 0, &error, nullptr);
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    if (r < 0)
        throw std::runtime_error("fake login1: SetSessions failed");
}

std::vector<std::string> FakeLogin1::lockedSessions(std::int32_t pid) const {
    Bus bus = openBus(address_);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kDestination, kPath, kTestInterface, "LockedSessions",
                               &error, &reply, "u", static_cast<uint32_t>(pid));
    sd_bus_error_free(&error);
    char** ids = nullptr;
    // read_strv hands over a NULL-terminated array, and the caller frees both it and its strings.
    // On failure ids stays null and the loop below adds nothing.
    if (r >= 0)
        r = sd_bus_message_read_strv(reply, &ids);
    sd_bus_message_unref(reply);
    std::vector<std::string> out;
    for (char** id = ids; id && *id; ++id) {
        out.emplace_back(*id);
        free(*id);
    }
    free(ids);
    if (r < 0)
        throw std::runtime_error("fake login1: LockedSessions failed");
    return out;
}

void FakeLogin1::stall(std::int32_t pid, bool stalled) const {
    tell(address_, "Stall", "ub", static_cast<uint32_t>(pid), static_cast<int>(stalled));
}

}  // namespace velantrix::testing
