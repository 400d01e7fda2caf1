// Stand-ins for the processes that the real systemd's test (scripts/test-systemd) sets beside the
// daemon's idle sweep: another user's flood of loopback sockets, a model server that never
// answers, an agent whose request to it waits, and an idle agent holding a Unix socket pair to a
// child. Each is meant to run as a transient service with Type=forking: the program forks its
// workers, waits until each has made what it holds, and exits 0 then (1 when one could not), so
// that systemd-run returns once they are in place. The workers stay until they are killed.
//
//   sweep-stand-ins flood N      N loopback TCP sockets (connected pairs), as many processes as
//                                the descriptor limit needs
//   sweep-stand-ins model PORT   listens on 127.0.0.1:PORT, takes connections in, never answers
//   sweep-stand-ins ask PORT     connects to 127.0.0.1:PORT, sends a request, waits for the answer
//   sweep-stand-ins pair         holds one end of a Unix socket pair whose other end a child holds
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Closed sockets go at once, without the kernel keeping their connections in TIME_WAIT.
static int closes_at_once(int fd) {
    const struct linger linger = {1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
}

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    return address;
}

// A listener on 127.0.0.1 (any free port for port 0), its address in address; -1 on failure.
static int listen_on(int port, struct sockaddr_in* address) {
    *address = loopback(port);
    socklen_t length = sizeof *address;
    const int one = 1;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listener, (struct sockaddr*)address, length) != 0 || listen(listener, 4096) != 0 ||
        getsockname(listener, (struct sockaddr*)address, &length) != 0)
        return -1;
    return listener;
}

// Connected pairs of sockets, each listener taking in 10,000 connections (ports to connect from
// are shared out per address the connections go to).
static int open_sockets(long count) {
    struct sockaddr_in address;
    int listener = -1;
    for (long opened = 0; opened < count; opened += 2) {
        if (opened % 20000 == 0 && (listener = listen_on(0, &address)) < 0)
            return -1;
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || closes_at_once(client) != 0 ||
            connect(client, (struct sockaddr*)&address, sizeof address) != 0)
            return -1;
        const int server = accept(listener, NULL, NULL);
        if (server < 0 || closes_at_once(server) != 0)
            return -1;
    }
    return 0;
}

static int model(int port) {
    struct sockaddr_in address;
    return listen_on(port, &address);
}

static int ask(int port) {
    const struct sockaddr_in address = loopback(port);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof address) != 0 ||
        write(fd, "request", 7) != 7)
        return -1;
    return fd;
}

static int pair(void) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    return child < 0 ? -1 : 0;
}

// Starts a worker that makes what it holds, tells the parent through ready once it has, and then
// keeps it until killed: the model takes connections in and never answers, the agent waits for
// its answer, the others wait.
static void start_worker(int ready, const char* what, long argument) {
    const pid_t worker = fork();
    if (worker < 0)
        exit(1);
    if (worker > 0)
        return;
    int fd = 0;
    if (strcmp(what, "flood") == 0)
        fd = open_sockets(argument);
    else if (strcmp(what, "model") == 0)
        fd = model((int)argument);
    else if (strcmp(what, "ask") == 0)
        fd = ask((int)argument);
    else
        fd = pair();
    if (fd < 0) {
        perror(what);
        _exit(1);
    }
    if (write(ready, "", 1) != 1)
        _exit(1);
    close(ready);
    if (strcmp(what, "model") == 0)
        for (;;)
            accept(fd, NULL, NULL);
    char answer[64];
    if (strcmp(what, "ask") == 0)
        while (read(fd, answer, sizeof answer) > 0) {
        }
    for (;;)
        pause();
}

int main(int argc, char** argv) {
    if (argc < 2 || (strcmp(argv[1], "pair") != 0 && argc != 3)) {
        fprintf(stderr, "usage: %s flood N | model PORT | ask PORT | pair\n", argv[0]);
        return 2;
    }
    const char* what = argv[1];
    const long argument = argc == 3 ? atol(argv[2]) : 0;
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    int workers = 1;
    if (strcmp(what, "flood") == 0) {
        // As many sockets in each process as its descriptor limit takes, with some to spare.
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 1024)
            return 1;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 1;
        const long each = (long)(limit.rlim_max - 64 < 200000 ? limit.rlim_max - 64 : 200000) & ~1L;
        workers = 0;
        for (long left = argument; left > 0; left -= each, ++workers)
            start_worker(ready[1], what, left < each ? (left + 1) & ~1L : each);
    } else {
        start_worker(ready[1], what, argument);
    }
    close(ready[1]);
    char byte;
    for (int done = 0; done < workers; ++done)
        if (read(ready[0], &byte, 1) != 1) {
            // A worker failed: the others go too.
            signal(SIGTERM, SIG_IGN);
            kill(0, SIGTERM);
            return 1;
        }
    return 0;
}
