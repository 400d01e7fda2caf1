// Loaded into a program by the tests (LD_PRELOAD) to make it as slow as a loaded machine at one
// moment: between binding a local socket named cli.sock and listening on it, it waits half a
// second. A connection to the socket meanwhile is refused as though nobody were there.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string_view>

extern "C" int listen(int fd, int backlog) {
    using Listen = int (*)(int, int);
    static const auto next = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && std::string_view(address.sun_path).ends_with("/cli.sock"))
        ::usleep(500'000);
    return next(fd, backlog);
}
