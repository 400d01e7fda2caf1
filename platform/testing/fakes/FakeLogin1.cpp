// A stand-in for systemd-logind's inhibitor locks, served on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names. Inhibit(what, who, why, mode) hands out the write end of a
// pipe and keeps the read end, so the fake sees when the caller closes its lock. Tests ask it
// through the "morvane.velantrix.test.Login1" interface on the same object:
//   Inhibitors(u pid) -> a(ssssuub): every lock the process took (pid 0: every process), in
//     order, as what, who, why, mode, uid, pid and whether its descriptor is still open;
//   FailInhibit(u pid, s what, s errorName, s message): refuse that process's later Inhibit
//     calls for what with the error (an empty errorName lifts the refusal).
//   ForgetInhibitors(u pid): forgets the locks that process holds, as a logind that restarted
//     has (they are listed no more, and shown as closed);
//   Suspends(u pid) -> u: how many Suspend calls the process made;
//   EmitPrepareForSleep(u pid, b start): sends logind's PrepareForSleep signal to every
//     connection of that process only, so parallel tests do not see each other's sleeps.
// The lid, as logind's LidClosed and as UPower's LidIsClosed and LidIsPresent (the fake also
// owns org.freedesktop.UPower, with the manager object /org/freedesktop/UPower):
//   SetLid(u pid, b closed): the lid that process sees (open at first);
//   EmitLidChanged(u pid, s service) -> u: sends PropertiesChanged for the lid, of "logind" or
//     of "UPower", to the process's connections; answers how many;
//   SetLidAnnounced(u pid, b announced): false makes logind's description (Introspect) say,
//     as systemd before 256 did, that LidClosed is not announced;
//   SetUPowerLid(u pid, b present): whether UPower tracks the lid for that process (not at
//     first).
// The user's sessions: GetUser(u) names /org/freedesktop/login1/user/_<uid>, whose Display
// property is the display session; ListSessions and LockSession work on these, and each session
// is an object /org/freedesktop/login1/session/<id> with the properties Id, Name, Type, Class,
// Seat, Remote and Active:
//   SetSessions(u pid, s display, a(ssssbb) sessions): that process's user has the display
//     session (empty: none) and these sessions, each as id, type, class, seat (empty: none),
//     remote and active; ListSessions also shows a local graphical session of another user on
//     seat0 ("other") and an ssh login of the user without a seat ("remote"); a user without any
//     session is unknown to GetUser;
//   LockedSessions(u pid) -> as: the sessions that process locked, in order.
// And a logind that does not answer:
//   Stall(u pid, b stalled): every later call of that process to logind or UPower (the test
//     interface aside) goes unanswered.
// Several test processes share one fake, so everything is kept apart by the caller's pid.
// Prints "ready" once it owns its names; ends when the bus goes away.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/TestBus.hpp"

namespace {

using velantrix::testing::connectionsOf;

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
    if (inhibitor.readEnd < 0)
        return false;  // forgotten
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

int forgetInhibitors(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    const int r = sd_bus_message_read(message, "u", &pid);
    if (r < 0)
        return r;
    for (auto& i : inhibitors)
        if (i.pid == pid && i.readEnd >= 0) {
            ::close(i.readEnd);
            i.readEnd = -1;
        }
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

struct Session {
    std::string id, type, sessionClass, seat;
    bool remote = false;
    bool active = false;
};

// What one test process sees of the lid and its sessions.
struct Desk {
    bool lidClosed = false;
    bool lidAnnounced = true;
    bool upowerTracksLid = false;
    bool stalled = false;
    std::string display;
    std::vector<Session> sessions;
    std::vector<std::string> locked;
    uint32_t uid = 0;
};
std::map<uint32_t, Desk> desks;

// The pid of the message's sender, or 0.
uint32_t senderPid(sd_bus_message* message) {
    uint32_t pid = 0, uid = 0;
    if (senderIds(message, pid, uid) < 0)
        return 0;
    desks[pid].uid = uid;
    return pid;
}

Desk& deskOf(sd_bus_message* message) {
    return desks[senderPid(message)];
}

// The pid of the current message's sender, inside a property getter.
Desk& currentDesk(sd_bus* bus) {
    return deskOf(sd_bus_get_current_message(bus));
}

// Sends a signal, filled in by `append`, to every connection of pid only, and answers the test's
// call with how many.
int signalProcess(sd_bus_message* message, uint32_t pid, const char* path, const char* interface,
                  const char* member, const std::function<int(sd_bus_message*)>& append) {
    sd_bus* bus = sd_bus_message_get_bus(message);
    std::vector<std::string> names;
    int r = connectionsOf(bus, pid, names);
    if (r >= 0)
        r = velantrix::testing::signalEach(bus, names, path, interface, member, append);
    if (r < 0)
        return r;
    return sd_bus_reply_method_return(message, "u", static_cast<uint32_t>(names.size()));
}

int emitPrepareForSleep(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    int start = 0;
    int r = sd_bus_message_read(message, "ub", &pid, &start);
    if (r < 0)
        return r;
    return signalProcess(message, pid, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", [start](sd_bus_message* signal) {
                             return sd_bus_message_append(signal, "b", start);
                         });
}

int getLidClosed(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<int>(currentDesk(bus).lidClosed));
}

int getLidIsPresent(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply,
                    void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<int>(currentDesk(bus).upowerTracksLid));
}

// Sets one of a process's flags: (u pid, b value).
template <bool Desk::*Flag>
int setFlag(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    int value = 0;
    const int r = sd_bus_message_read(message, "ub", &pid, &value);
    if (r < 0)
        return r;
    desks[pid].*Flag = value;
    return sd_bus_reply_method_return(message, "");
}

int emitLidChanged(sd_bus_message* message, void*, sd_bus_error* error) {
    uint32_t pid = 0;
    const char* service = nullptr;
    int r = sd_bus_message_read(message, "us", &pid, &service);
    if (r < 0)
        return r;
    const bool logind = std::strcmp(service, "logind") == 0;
    if (!logind && std::strcmp(service, "UPower") != 0)
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no such service: %s", service);
    const bool closed = desks[pid].lidClosed;
    return signalProcess(message, pid, velantrix::testing::lidObject(logind),
                         "org.freedesktop.DBus.Properties", "PropertiesChanged",
                         [logind, closed](sd_bus_message* signal) {
                             return velantrix::testing::appendLidChanged(signal, logind, closed);
                         });
}

int setSessions(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    const char* display = nullptr;
    int r = sd_bus_message_read(message, "us", &pid, &display);
    std::vector<Session> sessions;
    if (r >= 0)
        r = sd_bus_message_enter_container(message, 'a', "(ssssbb)");
    while (r > 0) {
        const char *id, *type, *sessionClass, *seat;
        int remote = 0, active = 0;
        r = sd_bus_message_read(message, "(ssssbb)", &id, &type, &sessionClass, &seat, &remote,
                                &active);
        if (r > 0)
            sessions.push_back({id, type, sessionClass, seat, remote != 0, active != 0});
    }
    if (r < 0)
        return r;
    Desk& desk = desks[pid];
    desk.display = display;
    desk.sessions = std::move(sessions);
    return sd_bus_reply_method_return(message, "");
}

int lockedSessions(sd_bus_message* message, void*, sd_bus_error*) {
    uint32_t pid = 0;
    int r = sd_bus_message_read(message, "u", &pid);
    if (r < 0)
        return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(message, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& id : desks[pid].locked)
        if (r >= 0)
            r = sd_bus_message_append(reply, "s", id.c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

bool hasSessions(const Desk& desk) {
    return !desk.display.empty() || !desk.sessions.empty();
}

// The sessions ListSessions shows the process: another user's and an ssh login of the user,
// then the user's own as the test set them.
std::vector<std::pair<uint32_t, Session>> listedSessions(const Desk& desk) {
    if (!hasSessions(desk))
        return {};
    std::vector<std::pair<uint32_t, Session>> listed = {
        {desk.uid + 1, {"other", "x11", "user", "seat0", false, true}},
        {desk.uid, {"remote", "tty", "user", "", true, true}}};
    for (const Session& session : desk.sessions)
        listed.emplace_back(desk.uid, session);
    return listed;
}

constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session/";

std::string userPath(uint32_t uid) {
    return "/org/freedesktop/login1/user/_" + std::to_string(uid);
}

int getUser(sd_bus_message* message, void*, sd_bus_error* error) {
    uint32_t uid = 0;
    int r = sd_bus_message_read(message, "u", &uid);
    if (r < 0)
        return r;
    const Desk& desk = deskOf(message);
    if (!hasSessions(desk) || uid != desk.uid)
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchUser",
                                 "User ID %u is not logged in or lingering", uid);
    return sd_bus_reply_method_return(message, "o", userPath(uid).c_str());
}

int listSessions(sd_bus_message* message, void*, sd_bus_error*) {
    const Desk& desk = deskOf(message);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(message, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(susso)");
    for (const auto& [uid, session] : listedSessions(desk)) {
        const std::string path = kSessionPrefix + session.id;
        if (r >= 0)
            r = sd_bus_message_append(reply, "(susso)", session.id.c_str(), uid, "user",
                                      session.seat.c_str(), path.c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int lockSession(sd_bus_message* message, void*, sd_bus_error* error) {
    const char* id = nullptr;
    int r = sd_bus_message_read(message, "s", &id);
    if (r < 0)
        return r;
    Desk& desk = deskOf(message);
    const bool own = (id == desk.display && !desk.display.empty()) ||
                     std::any_of(desk.sessions.begin(), desk.sessions.end(),
                                 [id](const Session& session) { return session.id == id; });
    if (!own)
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession",
                                 "No session '%s' known", id);
    desk.locked.emplace_back(id);
    return sd_bus_reply_method_return(message, "");
}

int getDisplay(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
    const Desk& desk = currentDesk(bus);
    const std::string path =
        desk.display.empty() ? std::string("/") : kSessionPrefix + desk.display;
    return sd_bus_message_append(reply, "(so)", desk.display.c_str(), path.c_str());
}

// The description systemd before 256 gives of logind's manager, reduced to the lid: LidClosed
// is marked as never announced.
constexpr const char* kUnannouncedDescription =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.freedesktop.login1.Manager\">\n"
    "  <property name=\"Docked\" type=\"b\" access=\"read\">\n"
    "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
    "  </property>\n"
    "  <property name=\"LidClosed\" type=\"b\" access=\"read\">\n"
    "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
    "  </property>\n"
    "  <signal name=\"PrepareForSleep\">\n"
    "   <arg type=\"b\" name=\"start\"/>\n"
    "  </signal>\n"
    " </interface>\n"
    "</node>\n";

bool isTestCall(sd_bus_message* message) {
    const char* interface = sd_bus_message_get_interface(message);
    return interface && std::strcmp(interface, "morvane.velantrix.test.Login1") == 0;
}

// Runs before the objects: leaves a stalled process's calls unanswered, and describes logind
// as an older one to a process that asked for that.
int filter(sd_bus_message* message, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr) || isTestCall(message))
        return 0;
    const char* destination = sd_bus_message_get_destination(message);
    if (!destination || (std::strcmp(destination, "org.freedesktop.login1") != 0 &&
                         std::strcmp(destination, "org.freedesktop.UPower") != 0))
        return 0;
    // Most calls need not know who asks.
    if (std::none_of(desks.begin(), desks.end(), [](const auto& entry) {
            return entry.second.stalled || !entry.second.lidAnnounced;
        }))
        return 0;
    const Desk& desk = deskOf(message);
    if (desk.stalled)
        return 1;  // handled: never answered
    if (!desk.lidAnnounced &&
        sd_bus_message_is_method_call(message, "org.freedesktop.DBus.Introspectable",
                                      "Introspect") &&
        std::strcmp(sd_bus_message_get_path(message), "/org/freedesktop/login1") == 0) {
        const int r = sd_bus_reply_method_return(message, "s", kUnannouncedDescription);
        return r < 0 ? r : 1;
    }
    return 0;
}

const sd_bus_vtable userVtable[] = {SD_BUS_VTABLE_START(0),
                                    SD_BUS_PROPERTY("Display", "(so)", getDisplay, 0, 0),
                                    SD_BUS_VTABLE_END};

// The session at path among those the asking process is shown, or absent.
std::optional<Session> sessionAt(sd_bus* bus, const char* path) {
    if (std::strncmp(path, kSessionPrefix, std::strlen(kSessionPrefix)) != 0)
        return std::nullopt;
    const char* id = path + std::strlen(kSessionPrefix);
    for (const auto& [uid, session] : listedSessions(currentDesk(bus)))
        if (session.id == id)
            return session;
    return std::nullopt;
}

int findSession(sd_bus* bus, const char* path, const char*, void*, void** found, sd_bus_error*) {
    *found = nullptr;
    return sessionAt(bus, path) ? 1 : 0;
}

// One property of a session: its text (Id, Name, Type, Class), its seat or a flag.
int getSessionProperty(sd_bus* bus, const char* path, const char*, const char* property,
                       sd_bus_message* reply, void*, sd_bus_error* error) {
    const std::optional<Session> session = sessionAt(bus, path);
    if (!session)
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session at %s",
                                 path);
    const std::string name = property;
    if (name == "Id" || name == "Name" || name == "Type" || name == "Class")
        return sd_bus_message_append(reply, "s",
                                     name == "Id"     ? session->id.c_str()
                                     : name == "Name" ? "user"
                                     : name == "Type" ? session->type.c_str()
                                                      : session->sessionClass.c_str());
    if (name == "Seat") {
        const std::string seatPath =
            session->seat.empty() ? "/" : "/org/freedesktop/login1/seat/" + session->seat;
        return sd_bus_message_append(reply, "(so)", session->seat.c_str(), seatPath.c_str());
    }
    return sd_bus_message_append(
        reply, "b", static_cast<int>(name == "Remote" ? session->remote : session->active));
}

const sd_bus_vtable sessionVtable[] = {SD_BUS_VTABLE_START(0),
                                       SD_BUS_PROPERTY("Id", "s", getSessionProperty, 0, 0),
                                       SD_BUS_PROPERTY("Name", "s", getSessionProperty, 0, 0),
                                       SD_BUS_PROPERTY("Seat", "(so)", getSessionProperty, 0, 0),
                                       SD_BUS_PROPERTY("Remote", "b", getSessionProperty, 0, 0),
                                       SD_BUS_PROPERTY("Type", "s", getSessionProperty, 0, 0),
                                       SD_BUS_PROPERTY("Class", "s", getSessionProperty, 0, 0),
                                       SD_BUS_PROPERTY("Active", "b", getSessionProperty, 0, 0),
                                       SD_BUS_VTABLE_END};

int findUser(sd_bus*, const char* path, const char*, void*, void** found, sd_bus_error*) {
    *found = nullptr;
    return std::strncmp(path, "/org/freedesktop/login1/user/_", 30) == 0 ? 1 : 0;
}

const sd_bus_vtable upowerVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("LidIsPresent", "b", getLidIsPresent, 0, 0),
    SD_BUS_PROPERTY("LidIsClosed", "b", getLidClosed, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", listInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Suspend", "b", "", suspend, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUser", "u", "o", getUser, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListSessions", "", "a(susso)", listSessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LockSession", "s", "", lockSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("LidClosed", "b", getLidClosed, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable testVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibitors", "u", "a(ssssuub)", testInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("FailInhibit", "usss", "", failInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ForgetInhibitors", "u", "", forgetInhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Suspends", "u", "u", testSuspends, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EmitPrepareForSleep", "ub", "u", emitPrepareForSleep,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLid", "ub", "", setFlag<&Desk::lidClosed>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EmitLidChanged", "us", "u", emitLidChanged, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLidAnnounced", "ub", "", setFlag<&Desk::lidAnnounced>,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetUPowerLid", "ub", "", setFlag<&Desk::upowerTracksLid>,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetSessions", "usa(ssssbb)", "", setSessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LockedSessions", "u", "as", lockedSessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stall", "ub", "", setFlag<&Desk::stalled>, SD_BUS_VTABLE_UNPRIVILEGED),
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
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/login1/user",
                                       "org.freedesktop.login1.User", userVtable, findUser,
                                       nullptr);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/login1/session",
                                       "org.freedesktop.login1.Session", sessionVtable, findSession,
                                       nullptr);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/UPower",
                                     "org.freedesktop.UPower", upowerVtable, nullptr);
    if (r >= 0)
        r = sd_bus_add_filter(bus, nullptr, filter, nullptr);
    if (r < 0)
        return fail("cannot serve the object", r);
    r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0)
        return fail("cannot own org.freedesktop.login1", r);
    r = sd_bus_request_name(bus, "org.freedesktop.UPower", 0);
    if (r < 0)
        return fail("cannot own org.freedesktop.UPower", r);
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
