/*
 * Reads process facts from a procfs tree at root_ (normally /proc): parent, executable, command
 * line, TCP socket inodes, cgroup id, CPU time, start time and boot time. Each query reads its
 * files afresh. It returns absent, -1 or an empty result when the process is gone or its text does
 * not parse. Only the cgroup2 mount point is looked up once and cached. Liveness goes through a
 * probe function, by default signal 0 via kill, and systemProcessTable gives one shared instance
 * over /proc.
 */
#include "platform/linux/LinuxProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/Clock.hpp"
#include "platform/FileSystem.hpp"
#include "platform/linux/MountTable.hpp"

namespace velantrix {
namespace {

// Suffix that readlink of <pid>/exe shows after the path of an executable that has been deleted.
constexpr std::string_view kDeletedSuffix = " (deleted)";

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    // The whole text must parse as T. "12a", "" or a value out of T's range gives absent, and so
    // does "-5" for an unsigned T.
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

// The fields of /proc/<pid>/stat after the process name. The name sits in parentheses and may
// itself hold spaces and ')', so the fields start after the last ')'.
std::optional<std::vector<std::string_view>> statFieldsAfterName(const std::string& stat) {
    // Example: in "42 (a) b) S 1 ..." the last ')' follows "b", so the fields begin with "S".
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
        // Spaces and newlines separate fields, and runs of them produce no empty fields.
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n'))
            ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n')
            ++j;
        if (j > i)
            fields.push_back(rest.substr(i, j - i));
        i = j;
    }
    return fields;
}

// The fields after the name of <root>/<pid>/stat, or absent when the process cannot be read or
// its line has fewer than `atLeast` of them.
std::optional<std::vector<std::string>> readStatFields(const std::string& root, std::int32_t pid,
                                                       std::size_t atLeast) {
    if (pid < 1)
        return std::nullopt;
    const auto stat = readWholeFile(root + "/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    const auto fields = statFieldsAfterName(*stat);
    if (!fields || fields->size() < atLeast)
        return std::nullopt;
    // Copied into strings because the views point into the local stat text.
    return std::vector<std::string>(fields->begin(), fields->end());
}

}  // namespace

// By default: /proc, the current process as the start pid, and signalProbe for liveness.
LinuxProcessTable::LinuxProcessTable() : root_("/proc"), isAlive_(signalProbe) {}

LinuxProcessTable::LinuxProcessTable(std::string root, std::int32_t startPid, LivenessProbe isAlive)
    : root_(std::move(root)), startPid_(startPid), isAlive_(std::move(isAlive)) {}

std::int32_t LinuxProcessTable::currentPid() {
    return static_cast<std::int32_t>(::getpid());
}

long LinuxProcessTable::clockTicksPerSecond() {
    // Computed once. If sysconf fails, it falls back to 100 ticks per second.
    static const long ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? value : 100;
    }();
    return ticks;
}

std::int32_t LinuxProcessTable::startPid() const {
    return startPid_ ? *startPid_ : currentPid();
}

bool LinuxProcessTable::signalProbe(std::int32_t pid) {
    // 0 and negative ids would address process groups, not one process.
    if (pid < 1)
        return false;
    // EPERM means the process exists but may not be signalled by us, so it still counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool LinuxProcessTable::isAlive(std::int32_t pid) const {
    // Without a probe, every pid counts as dead.
    if (pid < 1 || !isAlive_)
        return false;
    return isAlive_(pid);
}

std::int32_t LinuxProcessTable::parentPid(std::int32_t pid) const {
    // fields[0] is the state, fields[1] the parent.
    const auto fields = readStatFields(root_, pid, 2);
    if (!fields)
        return -1;
    const auto parent = parseDecimal<std::int32_t>((*fields)[1]);
    // A parent of 0 is returned as 0; only an unreadable or negative value gives -1.
    if (!parent || *parent < 0)
        return -1;
    return *parent;
}

std::optional<std::string> LinuxProcessTable::executablePath(std::int32_t pid) const {
    if (pid < 1)
        return std::nullopt;
    const std::string link = root_ + "/" + std::to_string(pid) + "/exe";
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        // When readlink fills the whole buffer, the target may have been cut, so the buffer
        // doubles and the read is retried. Example: 4096 bytes returned into 4096 leads to a retry
        // with 8192.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // The suffix is stripped only when something remains before it.
    if (buffer.size() > kDeletedSuffix.size() && buffer.ends_with(kDeletedSuffix))
        buffer.resize(buffer.size() - kDeletedSuffix.size());
    if (buffer.empty())
        return std::nullopt;
    return buffer;
}

std::optional<std::vector<std::string>> LinuxProcessTable::arguments(std::int32_t pid,
                                                                     std::size_t maxBytes) const {
    if (pid < 1)
        return std::nullopt;
    const auto read =
        readRegularFilePrefix(root_ + "/" + std::to_string(pid) + "/cmdline", maxBytes);
    if (!read)
        return std::nullopt;
    std::string_view content(read->bytes);
    if (read->truncated) {
        // The bound cut the last word: only those ended within it count.
        const auto lastEnd = content.rfind('\0');
        // Example: a bound that cuts "ls\0-la\0--color\0" to "ls\0-la\0--co" keeps "ls\0-la\0",
        // giving the words ls and -la. Without any NUL in the prefix, no word is complete and the
        // result is absent.
        content =
            lastEnd == std::string_view::npos ? std::string_view() : content.substr(0, lastEnd + 1);
    }
    // An empty cmdline gives absent rather than an empty list.
    if (content.empty())
        return std::nullopt;
    std::vector<std::string> words;
    std::size_t start = 0;
    // The trailing NUL ends the loop without producing an empty last word, because start then
    // equals the size.
    while (start < content.size()) {
        auto end = content.find('\0', start);
        if (end == std::string_view::npos)
            end = content.size();
        words.emplace_back(content.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

ProcessTable::DescriptorSockets LinuxProcessTable::tcpSocketInodes(
    std::int32_t pid, std::size_t maxDescriptors) const {
    DescriptorSockets sockets;
    if (pid < 1)
        return sockets;
    const std::string folderPath = root_ + "/" + std::to_string(pid) + "/fd";
    // The folder is opened as a descriptor so readlinkat can resolve entries relative to it.
    // fdopendir takes it over, so closedir closes it; only the fdopendir failure path closes it by
    // hand.
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return sockets;
    DIR* dir = ::fdopendir(folder);
    if (dir == nullptr) {
        ::close(folder);
        return sockets;
    }
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // At maxDescriptors counted entries the scan stops and marks the result partial.
        if (sockets.descriptorsRead == maxDescriptors) {
            sockets.whole = false;
            break;
        }
        ++sockets.descriptorsRead;
        // "socket:[" and at most 20 digits and "]".
        char target[32];
        // readlinkat does not add a NUL. A length equal to the buffer size may mean the target was
        // cut, so such links are skipped.
        const ssize_t n = ::readlinkat(folder, entry->d_name, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
            continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        if (!link.starts_with(prefix) || !link.ends_with(']'))
            continue;
        const auto inode = parseDecimal<std::uint64_t>(
            link.substr(prefix.size(), link.size() - prefix.size() - 1));
        if (!inode)
            continue;
        // The socket's protocol, as the system names it ("TCP", "TCPv6", "UNIX-STREAM", "UDP"...);
        // one it does not name may be TCP.
        char protocol[32];
        const ssize_t length = ::getxattr((folderPath + "/" + entry->d_name).c_str(),
                                          "system.sockprotoname", protocol, sizeof protocol);
        // When the attribute cannot be read (length 0 or below), the socket is kept as a possible
        // TCP socket.
        if (length > 0) {
            const std::string_view name(protocol,
                                        ::strnlen(protocol, static_cast<std::size_t>(length)));
            if (name != "TCP" && name != "TCPv6")
                continue;
        }
        sockets.inodes.push_back(*inode);
    }
    ::closedir(dir);
    return sockets;
}

std::optional<std::uint64_t> LinuxProcessTable::cgroupId(std::int32_t pid) const {
    if (pid < 1)
        return std::nullopt;
    // call_once makes the lookup happen once per table even across threads. A failed lookup stays
    // cached, so every later call returns absent.
    std::call_once(cgroupMountFound_, [this] {
        const auto mounts = MountTable::read(root_ + "/self/mountinfo");
        if (!mounts)
            return;
        for (const MountEntry& mount : mounts->entries())
            if (mount.fileSystemType == "cgroup2" && mount.root == "/") {
                cgroupMount_ = mount.mountPoint;
                return;
            }
    });
    if (!cgroupMount_)
        return std::nullopt;
    const auto groups = readWholeFile(root_ + "/" + std::to_string(pid) + "/cgroup");
    if (!groups)
        return std::nullopt;
    // The unified hierarchy's line: "0::" and the group's path, which starts with "/.." for a
    // group outside this process's view.
    std::string_view rest(*groups);
    std::string_view path;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line.starts_with("0::")) {
            // Example: "0::/user.slice/app" gives path "/user.slice/app".
            path = line.substr(3);
            break;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Paths under "/.." lie outside this view and cannot be resolved under the mount. With no
    // "0::" line, path stays empty and is rejected too.
    if (!path.starts_with('/') || path == "/.." || path.starts_with("/../"))
        return std::nullopt;
    // The group's folder stands for it: its file handle holds the id.
    std::uint64_t id = 0;
    // Room for a file_handle followed by an 8-byte handle; handle_bytes tells the kernel how much
    // room there is.
    alignas(file_handle) unsigned char buffer[sizeof(file_handle) + sizeof id]{};
    auto* handle = reinterpret_cast<file_handle*>(buffer);
    handle->handle_bytes = sizeof id;
    int mountId = 0;
    // The root group "/" resolves to the mount point itself. Example: mount "/sys/fs/cgroup" and
    // path "/user.slice" give "/sys/fs/cgroup/user.slice".
    const std::string at = *cgroupMount_ + (path == "/" ? std::string() : std::string(path));
    if (::name_to_handle_at(AT_FDCWD, at.c_str(), handle, &mountId, 0) != 0 ||
        handle->handle_bytes != sizeof id)
        return std::nullopt;
    // The 8 handle bytes after the file_handle header are returned as the id.
    std::memcpy(&id, buffer + sizeof(file_handle), sizeof id);
    return id;
}

std::vector<std::int32_t> LinuxProcessTable::listPids() const {
    std::vector<std::int32_t> pids;
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr)
        return pids;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // Only all-digit names are processes; "self", "stat" and the like are skipped.
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (const auto pid = parseDecimal<std::int32_t>(name); pid && *pid > 0)
            pids.push_back(*pid);
    }
    ::closedir(dir);
    // Sorted ascending, since readdir returns entries in no set order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<double> LinuxProcessTable::cpuSeconds(std::int32_t pid) const {
    // After the name: state(0) ppid(1) ... utime(11) stime(12), counted in clock ticks.
    const auto fields = readStatFields(root_, pid, 13);
    if (!fields)
        return std::nullopt;
    const auto user = parseDecimal<unsigned long long>((*fields)[11]);
    const auto system = parseDecimal<unsigned long long>((*fields)[12]);
    if (!user || !system)
        return std::nullopt;
    // Example: utime 250 and stime 50 at 100 ticks per second give 3.0 seconds.
    return (static_cast<double>(*user) + static_cast<double>(*system)) /
           static_cast<double>(clockTicksPerSecond());
}

std::optional<std::uint64_t> LinuxProcessTable::startTime(std::int32_t pid) const {
    // After the name: state(0) ... starttime(19), the 22nd field of the line.
    const auto fields = readStatFields(root_, pid, 20);
    if (!fields)
        return std::nullopt;
    // starttime is returned raw, in clock ticks since boot.
    return parseDecimal<std::uint64_t>((*fields)[19]);
}

std::optional<double> LinuxProcessTable::bootTime() const {
    const auto stat = readWholeFile(root_ + "/stat");
    if (!stat)
        return std::nullopt;
    std::string_view rest(*stat);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        // The wanted line has the form "btime <seconds>".
        if (!line.starts_with("btime "))
            continue;
        line.remove_prefix(6);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.remove_suffix(1);
        const auto seconds = parseDecimal<long long>(line);
        // A boot time of zero or below counts as unreadable.
        if (!seconds || *seconds < 1)
            return std::nullopt;
        // Unix-epoch seconds minus kReferenceDateOffset.
        return static_cast<double>(*seconds) - kReferenceDateOffset;
    }
    return std::nullopt;
}

const ProcessTable& systemProcessTable() {
    // Built on first use; the language makes this initialisation thread-safe.
    static const LinuxProcessTable table;
    return table;
}

}  // namespace velantrix
