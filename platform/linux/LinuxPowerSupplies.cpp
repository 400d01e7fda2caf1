/*
 * Reads power sources from sysfs and watches kernel uevents for power_supply changes. read lists
 * class/power_supply in sorted order and builds one PowerSource for each entry that has a type
 * file; charge is read only for a present internal battery. watch opens a NETLINK_KOBJECT_UEVENT
 * socket bound to the kernel's group and hands it to a PollThread. Its drain calls onChange once
 * for each batch that holds a matching message. The two paths share no state.
 */
#include "platform/linux/LinuxPowerSupplies.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/linux/PollThread.hpp"
#include "platform/linux/SysfsAttributes.hpp"

namespace velantrix {
namespace {

// The kernel's own uevent multicast group (udev re-broadcasts on another).
constexpr unsigned kKernelEvents = 1;

// Reads one charge attribute, a count that cannot be negative. Missing: absent and no problem.
// Unreadable or not such a number: absent and the problem noted.
std::optional<std::int64_t> chargeAttribute(const std::string& folder, const std::string& name,
                                            std::string& problem) {
    const AttributeText attribute = readAttribute(folder + "/" + name);
    if (attribute.status == AttributeText::Status::missing)
        return std::nullopt;
    if (attribute.status == AttributeText::Status::unreadable) {
        problem = name + ": " + attribute.error;
        return std::nullopt;
    }
    // Example: "45000000" gives 45000000, while "-1" or "n/a" gives absent and records the
    // problem.
    const auto value = parseAttributeInteger(attribute.text);
    if (value && *value >= 0)
        return value;
    problem = name + ": not a charge (\"" + attribute.text + "\")";
    return std::nullopt;
}

void readCharge(const std::string& folder, PowerSource& source) {
    struct Pair {
        const char* now;
        const char* full;
        PowerSource::Measure measure;
    };
    static const Pair pairs[] = {{"energy_now", "energy_full", PowerSource::Measure::energy},
                                 {"charge_now", "charge_full", PowerSource::Measure::charge}};
    for (const auto& [now, full, measure] : pairs) {
        // One problem string serves both attributes of a pair, so a failure on the full figure
        // overwrites one on the current figure.
        std::string problem;
        const auto current = chargeAttribute(folder, now, problem);
        const auto max = chargeAttribute(folder, full, problem);
        // A full charge of 0 (firmware that does not know it) says nothing: try the next measure.
        if (current && max && *max > 0) {
            // Example: energy_now 30000000 with energy_full 0 is skipped; charge_now 2000000 with
            // charge_full 4000000 then gives the charge measure, 2000000 of 4000000.
            source.currentCapacity = current;
            source.maxCapacity = max;
            source.measure = measure;
            return;
        }
        // Only the first problem found is kept on the source, and it stays even when a later
        // measure succeeds.
        if (!problem.empty() && source.problem.empty())
            source.problem = problem;
    }
    std::string problem;
    // Last resort: capacity is read as a percentage of 100, so 57 gives 57 of 100.
    if (const auto capacity = chargeAttribute(folder, "capacity", problem)) {
        source.currentCapacity = capacity;
        source.maxCapacity = 100;
        source.measure = PowerSource::Measure::percent;
        return;
    }
    if (!problem.empty() && source.problem.empty())
        source.problem = problem;
}

bool drainEvents(int fd, const PowerSupplies::Event& onChange) {
    bool notice = false;
    for (;;) {
        char buffer[8192];
        sockaddr_nl sender{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // Each recvmsg returns one datagram, that is, one uevent message.
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            // The receive buffer overflowed. Reading goes on, and the notice makes onChange run so
            // the caller reads the state again.
            if (error == ENOBUFS) {  // events were lost: read everything again to be safe
                notice = true;
                continue;
            }
            if (notice)
                onChange();
            // EAGAIN means the socket is drained and still usable; any other error returns false.
            return error == EAGAIN || error == EWOULDBLOCK;
        }
        // Only the kernel speaks on this group; ignore anything else.
        if (sender.nl_pid != 0)
            continue;
        // The message's length comes from n; the buffer holds NULs, so it is not treated as a C
        // string.
        if (LinuxPowerSupplies::isPowerSupplyEvent(
                std::string_view(buffer, static_cast<std::size_t>(n))))
            notice = true;
    }
}

}  // namespace

std::vector<PowerSource> LinuxPowerSupplies::read() {
    std::vector<PowerSource> sources;
    const std::string base = sysRoot_ + "/class/power_supply";
    for (const std::string& name : sortedFolderEntries(base)) {
        const std::string folder = base + "/" + name;
        const AttributeText type = readAttribute(folder + "/type");
        if (type.status == AttributeText::Status::missing)
            continue;  // gone while listed, or not a supply
        PowerSource source;
        source.name = name;
        if (type.status == AttributeText::Status::unreadable) {
            source.problem = "type: " + type.error;
            sources.push_back(std::move(source));
            continue;
        }
        const AttributeText scope = readAttribute(folder + "/scope");
        // Scope "Device" marks a peripheral's battery. A missing or unreadable scope counts as the
        // computer's own battery.
        source.internalBattery =
            type.text == "Battery" &&
            !(scope.status == AttributeText::Status::ok && scope.text == "Device");
        // An empty bay of a second battery: present reads 0 and the charge figures say nothing.
        const AttributeText present = readAttribute(folder + "/present");
        // Only a readable "0" means the bay is empty; a missing present file counts as present.
        const bool absent = present.status == AttributeText::Status::ok && present.text == "0";
        if (type.text == "Mains") {
            const AttributeText online = readAttribute(folder + "/online");
            source.mainsOnline = online.status == AttributeText::Status::ok && online.text == "1";
        }
        // Charge and status are read only for present internal batteries. Other sources carry only
        // their name, mainsOnline and any problem.
        if (source.internalBattery && !absent) {
            readCharge(folder, source);
            const AttributeText status = readAttribute(folder + "/status");
            // Any status other than "Discharging", including an unreadable one, sets onBattery to
            // false.
            source.onBattery =
                status.status == AttributeText::Status::ok && status.text == "Discharging";
        }
        sources.push_back(std::move(source));
    }
    return sources;
}

bool LinuxPowerSupplies::isPowerSupplyEvent(std::string_view message) {
    // Messages from udev start with "libudev"; the kernel's with "action@devpath".
    if (message.substr(0, message.find('\0')).find('@') == std::string_view::npos)
        return false;
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t end = message.find('\0', at);
        if (end == std::string_view::npos)
            end = message.size();
        // Only the exact line "SUBSYSTEM=power_supply" matches, not a prefix of it.
        if (message.substr(at, end - at) == "SUBSYSTEM=power_supply")
            return true;
        // After the last line, end + 1 passes the size and the loop stops.
        at = end + 1;
    }
    return false;
}

std::unique_ptr<Subscription> LinuxPowerSupplies::watch(Event onChange, SourceLost onLost) {
    // SOCK_NONBLOCK is required because drainEvents reads until EAGAIN.
    const int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        throw std::runtime_error(std::string("uevent socket: ") + std::strerror(errno));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelEvents;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        // errno is saved first, because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("uevent socket: ") + std::strerror(error));
    }
    return watchSocket(fd, std::move(onChange), std::move(onLost));
}

std::unique_ptr<Subscription> LinuxPowerSupplies::watchSocket(int fd, Event onChange,
                                                              SourceLost onLost) {
    return std::make_unique<PollThread>(
        fd, [fd, onChange] { return drainEvents(fd, onChange); },
        [onLost] { onLost("the uevent socket failed"); }, [fd] { ::close(fd); });
}

}  // namespace velantrix
