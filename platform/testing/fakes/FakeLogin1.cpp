// A stand-in for systemd-logind's inhibitor locks, served on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names. Inhibit(what, who, why, mode) hands out the write end of a
// pipe and keeps the read end, so the fake sees when the caller closes its lock. Tests ask it
// through the "morvane.velantrix.test.Login1" interface on the same object:
//   Inhibitors(u pid) -> a(ssssuub): every lock the process took (pid 0: every process), in
//     order, as what, who, why, mode, uid, pid and whether its descriptor is still open;
//   FailInhibit(u pid, s what, s errorName, s message): refuse that process's later Inhibit
//     calls for what with the error (an empty errorName lifts the refusal).
//   Suspends(u pid) -> u: how many Suspend calls the process made;
//   EmitPrepareForSleep(u pid, b start): sends logind's PrepareForSleep signal to every
//     connection of that process only, so parallel tests do not see each other's sleeps.
// Several test processes share one fake, so everything is kept apart by the caller's pid.
// Prints "ready" once it owns the name; ends when the bus goes away.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Inhibitor {
    std::string what, who, why, mode;
    uint32_t uid = 0;
    uint32_t pid = 0;
    int readEnd = -1;
};

struct Refusal {
    std::string errorName, message;
};

std::vector<Inhibitor> inhibitors;
std::map<std::pair<uint32_t, std::string>, Refusal> refusals;

bool stillOpen(const Inhibitor& inhibitor) {
    pollfd fd{inhibitor.readEnd, POLLIN, 0};
    if (::poll(&fd, 1, 0) < 0)
        return false;
    return (fd.revents & (POLLHUP | POLLERR)) == 0;
}

bool validWhat(const std::string& what) {
    static const std::set<std::string> known = {"shutdown",
                                                "sleep",
                                                "idle",
                                                "handle-power-key",
                                                "handle-suspend-key",
                                                "handle-hibernate-key",
                                                "handle-lid-switch",
                                                "handle-reboot-key"};
    if (what.empty())
        return false;
    std::stringstream parts(what);
    std::string part;
    while (std::getline(parts, part, ':'))
        if (!known.count(part))
            return false;
    return what.back() != ':';
}

int senderIds(sd_bus_message* message, uint32_t& pid, uint32_t& uid) {
    sd_bus_creds* creds = nullptr;
    int r = sd_bus_query_sender_creds(message, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID, &creds);
    if (r < 0)
        return r;
    pid_t p = 0;
    uid_t u = 0;
    r = sd_bus_creds_get_pid(creds, &p);
    if (r >= 0)
        r = sd_bus_creds_get_euid(creds, &u);
    sd_bus_creds_unref(creds);
    pid = static_cast<uint32_t>(p);
    uid = static_cast<uint32_t>(u);
    return r;
}

int inhibit(sd_bus_message* message, void*, sd_bus_error* error) {
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
    if (r < 0)
        return r;
    if (!validWhat(what))
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid what: %s", what);
    if (std::strcmp(mode, "block") != 0 && std::strcmp(mode, "delay") != 0)
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Unknown inhibit mode: %s",
                                 mode);
    uint32_t pid = 0, uid = 0;
    r = senderIds(message, pid, uid);
    if (r < 0)
        return r;
    for (uint32_t key : {pid, 0u}) {
        auto refused = refusals.find({key, what});
        if (refused != refusals.end())
            return sd_bus_error_set(error, refused->second.errorName.c_str(),
                                    refused->second.message.c_str());
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0)
        return -errno;
    inhibitors.push_back({what, who, why, mode, uid, pid, ends[0]});
    r = sd_bus_reply_method_return(message, "h", ends[1]);  // the reply carries a copy
    ::close(ends[1]);
    return r;
}

int appendInhibitor(sd_bus_message* reply, const Inhibitor& i, bool withState) {
    if (withState)
        return sd_bus_message_append(reply, "(ssssuub)", i.what.c_str(), i.who.c_str(),
                                     i.why.c_str(), i.mode.c_str(), i.uid, i.pid,
                                     static_cast<int>(stillOpen(i)));
    return sd_bus_message_append(reply, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(),
                                 i.mode.c_str(), i.uid, i.pid);
}

// Answers with the locks that pass the filter: logind's own list (withState false), or the
// tests' list that also says whether each descriptor is still open.
template <typename Filter>
int replyWithInhibitors(sd_bus_message* message, bool withState, Filter&& include) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(message, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', withState ? "(ssssuub)" : "(ssssuu)");
    for (const auto& i : inhibitors)
        if (r >= 0 && include(i))
            r = appendInhibitor(reply, i, withState);
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int listInhibitors(sd_bus_message* message, void*, sd_bus_error*) {
    return replyWithInhibitors(message, false, [](const Inhibitor& i) { return stillOpen(i); });
}

int testInhibitors(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    int r = sd_bus_message_read(message, "u", &pid);
    if (r < 0)
        return r;
    return replyWithInhibitors(message, true,
                               [pid](const Inhibitor& i) { return pid == 0 || i.pid == pid; });
}

int failInhibit(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    const char *what, *errorName, *text;
    int r = sd_bus_message_read(message, "usss", &pid, &what, &errorName, &text);
    if (r < 0)
        return r;
    if (*errorName)
        refusals[{pid, what}] = {errorName, text};
    else
        refusals.erase({pid, what});
    return sd_bus_reply_method_return(message, "");
}

std::map<uint32_t, uint32_t> suspends;

int suspend(sd_bus_message* message, void*, sd_bus_error*) {
    int interactive = 0;
    int r = sd_bus_message_read(message, "b", &interactive);
    uint32_t pid = 0, uid = 0;
    if (r >= 0)
        r = senderIds(message, pid, uid);
    if (r < 0)
        return r;
    ++suspends[pid];
    return sd_bus_reply_method_return(message, "");
}

int testSuspends(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    int r = sd_bus_message_read(message, "u", &pid);
    if (r < 0)
        return r;
    return sd_bus_reply_method_return(message, "u", suspends[pid]);
}

// The unique names of the bus connections that belong to pid.
int connectionsOf(sd_bus* bus, uint32_t pid, std::vector<std::string>& names) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", nullptr, &reply, "");
    std::vector<std::string> unique;
    if (r >= 0) {
        char** all = nullptr;
        r = sd_bus_message_read_strv(reply, &all);
        for (char** n = all; r >= 0 && n && *n; ++n)
            if (**n == ':')
                unique.push_back(*n);
        for (char** n = all; n && *n; ++n)
            free(*n);
        free(all);
    }
    sd_bus_message_unref(reply);
    for (const auto& name : unique) {
        sd_bus_message* owner = nullptr;
        uint32_t ownerPid = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                               &owner, "s", name.c_str()) >= 0 &&
            sd_bus_message_read(owner, "u", &ownerPid) >= 0 && ownerPid == pid)
            names.push_back(name);
        sd_bus_message_unref(owner);
    }
    return r;
}

int emitPrepareForSleep(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    int start = 0;
    int r = sd_bus_message_read(message, "ub", &pid, &start);
    if (r < 0)
        return r;
    sd_bus* bus = sd_bus_message_get_bus(message);
    std::vector<std::string> names;
    r = connectionsOf(bus, pid, names);
    for (const auto& name : names) {
        sd_bus_message* signal = nullptr;
        if (r >= 0)
            r = sd_bus_message_new_signal(bus, &signal, "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "PrepareForSleep");
        if (r >= 0)
            r = sd_bus_message_set_destination(signal, name.c_str());
        if (r >= 0)
            r = sd_bus_message_append(signal, "b", start);
        if (r >= 0)
            r = sd_bus_send(bus, signal, nullptr);
        sd_bus_message_unref(signal);
    }
    if (r < 0)
        return r;
    return sd_bus_reply_method_return(message, "u", static_cast<uint32_t>(names.size()));
}

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", listInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Suspend", "b", "", suspend, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable testVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibitors", "u", "a(ssssuub)", testInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("FailInhibit", "usss", "", failInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Suspends", "u", "u", testSuspends, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EmitPrepareForSleep", "ub", "u", emitPrepareForSleep,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int fail(const char* what, int r) {
    std::fprintf(stderr, "fake login1: %s: %s\n", what, std::strerror(-r));
    return 1;
}

}  // namespace

int main() {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0)
        return fail("cannot connect to the bus", r);
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", managerVtable, nullptr);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                     "morvane.velantrix.test.Login1", testVtable, nullptr);
    if (r < 0)
        return fail("cannot serve the object", r);
    r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0)
        return fail("cannot own org.freedesktop.login1", r);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            break;  // the bus went away
        if (r > 0)
            continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR)
            break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
