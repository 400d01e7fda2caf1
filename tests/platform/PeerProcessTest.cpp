// The process handle a connection's peer is pinned by.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/PeerProcess.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/testing/TestListener.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

// Forks a child that connects to the path and exits at once; returns its pid once reaped.
pid_t connectAndExit(const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::_exit(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : -1;
}

// Forks a child that waits to be killed, with the given pid when the kernel can be steered to
// hand it out (root, through ns_last_pid); -1 when it could not be had.
pid_t childWithPid(pid_t wanted) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << wanted - 1;
            if (!last.flush())
                return -1;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;)
                ::pause();
        }
        if (child == wanted)
            return child;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return -1;
}

// A peer that connected and exited before its credentials were read stays exited, even when its
// pid has been handed to another process meanwhile: the handle is the kernel's own on the
// connecting process, never one opened anew by that pid.
TEST(PeerProcessTest, APeerGoneBeforeItsCredentialsAreReadIsNotTakenForTheNextOwnerOfItsPid) {
    if (realUserId() != 0)
        GTEST_SKIP() << "handing out a chosen pid needs root";
    TempDir dir;
    const std::string path = dir.str() + "/peer.sock";
    TestListener listener(path);
    const pid_t gone = connectAndExit(path);
    ASSERT_GT(gone, 0);
    const pid_t successor = childWithPid(gone);
    if (successor < 0)
        GTEST_SKIP() << "the kernel could not be made to hand out pid " << gone << " again";

    const int fd = listener.accept();
    PeerProcess peer = PeerProcess::ofSocket(fd);
    EXPECT_EQ(peer.pid(), gone);
    EXPECT_FALSE(peer.isAlive());

    ::kill(successor, SIGKILL);
    ::waitpid(successor, nullptr, 0);
}

}  // namespace
}  // namespace velantrix::testing
