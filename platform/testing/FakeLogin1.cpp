#include "platform/testing/FakeLogin1.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace velantrix::testing {
namespace {

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kTestInterface = "morvane.velantrix.test.Login1";

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

Bus openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    Bus owned(bus);
    if (r < 0)
        throw std::runtime_error("fake login1: cannot connect to " + address + ": " +
                                 std::strerror(-r));
    return owned;
}

// Starts program with its standard output on a pipe and returns the first line it writes.
std::string spawnAndReadLine(const std::vector<std::string>& words, pid_t& pid) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("fake login1: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int r = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (r != 0) {
        ::close(ends[0]);
        throw std::runtime_error("fake login1: cannot start " + words[0] + ": " + std::strerror(r));
    }
    std::string line;
    char c;
    while (::read(ends[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(ends[0]);
    return line;
}

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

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
    const std::string message = error.message ? error.message : "";
    sd_bus_error_free(&error);
    uint32_t count = 0;
    if (r >= 0)
        r = sd_bus_message_read(reply, "u", &count);
    sd_bus_message_unref(reply);
    if (r < 0)
        throw std::runtime_error(std::string("fake login1: ") + method + " failed: " + message);
    return count;
}

}  // namespace

FakeLogin1& FakeLogin1::instance() {
    static FakeLogin1 fake;
    return fake;
}

FakeLogin1::FakeLogin1() {
    const char* exported = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (exported && fakeAnswers(exported)) {
        address_ = exported;
        return;
    }
    startPrivateBus();
}

void FakeLogin1::startPrivateBus() {
    char folder[] = "/tmp/velantrix-bus-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("fake login1: cannot make a folder for the bus");
    folder_ = folder;
    address_ =
        spawnAndReadLine({"/usr/bin/dbus-daemon",
                          "--config-file=" VELANTRIX_SOURCE_DIR "/tests/dbus/system-bus.conf",
                          "--address=unix:path=" + folder_ + "/system_bus_socket", "--nofork",
                          "--nopidfile", "--print-address=1"},
                         busPid_);
    if (address_.empty())
        throw std::runtime_error("fake login1: dbus-daemon did not start");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    if (spawnAndReadLine({VELANTRIX_FAKE_LOGIN1_PATH}, fakePid_) != "ready")
        throw std::runtime_error("fake login1: the fake did not start");
}

FakeLogin1::~FakeLogin1() {
    stop(fakePid_);
    stop(busPid_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::set<std::string> FakeLogin1::openLocks(std::int32_t pid) const {
    std::set<std::string> open;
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
    r = sd_bus_message_enter_container(reply, 'a', "(ssssuub)");
    while (r >= 0) {
        const char *what, *who, *why, *mode;
        uint32_t uid, owner;
        int open;
        r = sd_bus_message_read(reply, "(ssssuub)", &what, &who, &why, &mode, &uid, &owner, &open);
        if (r <= 0)
            break;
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

std::uint32_t FakeLogin1::suspends(std::int32_t pid) const {
    return askCount(address_, "Suspends", "u", static_cast<uint32_t>(pid));
}

std::uint32_t FakeLogin1::emitPrepareForSleep(std::int32_t pid, bool start) const {
    return askCount(address_, "EmitPrepareForSleep", "ub", static_cast<uint32_t>(pid),
                    static_cast<int>(start));
}

}  // namespace velantrix::testing
