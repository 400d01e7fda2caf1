#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velantrix {

// The outcome of one system call on a socket or descriptor: the call's result and, when it
// failed, the error number it left.
struct SystemCallResult {
    long value = 0;
    int error = 0;

    bool interrupted() const;
    // The call waited out its time-out (the would-block error).
    bool timedOut() const;
    // The system's text for the error number.
    std::string errorText() const;
};

// The system's text for an error number.
std::string systemErrorText(int error);

// The client end of a local (Unix-domain) stream socket. Owns its descriptor and closes it once,
// at close() or when destroyed. Writes never raise the broken-pipe signal: a write to a peer
// that has gone fails with an error instead.
class LocalStreamSocket {
  public:
    // The longest path, in bytes without the terminating NUL, that connect() accepts.
    static constexpr std::size_t maxPathBytes = 102;

    LocalStreamSocket() = default;
    ~LocalStreamSocket();
    LocalStreamSocket(LocalStreamSocket&& other) noexcept;
    LocalStreamSocket& operator=(LocalStreamSocket&& other) noexcept;
    LocalStreamSocket(const LocalStreamSocket&) = delete;
    LocalStreamSocket& operator=(const LocalStreamSocket&) = delete;

    // Creates the socket; the result's value is 0 on success, -1 with the error otherwise.
    SystemCallResult open();

    // Bounds every later write call and every later read call; a call that waits longer fails
    // with the would-block error (a connect, with the send time-out, too). A time that is not
    // above 0 means no bound; any time above 0, however small, bounds. The results of the
    // underlying settings are ignored.
    void setTimeouts(double sendSeconds, double receiveSeconds);
    // The same for read calls alone.
    void setReceiveTimeout(double seconds);

    // Connects to the socket file at path (at most maxPathBytes bytes, not checked here).
    SystemCallResult connect(std::string_view path);

    // One write or read call: the byte count on success, 0 at end of stream (read), -1 with
    // the error otherwise.
    SystemCallResult write(const char* bytes, std::size_t count);
    SystemCallResult read(char* buffer, std::size_t count);

    void close();

  private:
    int fd_ = -1;
};

// A listening local stream socket, or which call failed and why.
struct LocalListenResult {
    int fd = -1;             // the listening descriptor (close-on-exec), -1 on failure
    std::string failedCall;  // "socket", "bind" or "listen" when fd is -1
    int error = 0;
};

// Listens on a socket file that only its owner may use: removes whatever file is at path, then
// creates the socket and binds it under the file-creation mask 0177 (the process's mask is put
// back at once, whatever the bind did), sets the file to mode 0600 and listens with the backlog.
// The path's length (at most LocalStreamSocket::maxPathBytes) is the caller's to check.
LocalListenResult listenOnOwnerOnlyPath(const std::string& path, int backlog);

// Whether a server listens on the socket file at path: a connection made without waiting was
// taken, or would be once the server's backlog has room. A socket file nobody listens on any
// more, no file or a file of another kind: false.
bool localSocketListening(const std::string& path);

// Takes one waiting connection off a listening socket without waiting. The new descriptor is
// close-on-exec from the start, so no program that the process starts meanwhile, on any thread,
// inherits a client's connection. The value is the descriptor, or -1 with the error (the
// would-block error when no connection is waiting).
SystemCallResult acceptWaitingConnection(int listeningFd);

// Closes a descriptor that nothing else owns (one taken by acceptWaitingConnection, say).
void closeDescriptor(int fd);

}  // namespace velantrix
