#pragma once

#include "platform/TcpConnections.hpp"

namespace velantrix {

// Whether a TCP connection shows its process at work while its CPU is quiet, as an agent is
// while its model thinks: the connection waits for an answer (established, its last data sent
// after its last data received, or data sent and none received yet), or data came in on it
// within the idle threshold. A connection that is quiet and answered does not.
class ConnectionActivity {
  public:
    static bool isWaitingForAnswer(const TcpConnection& connection);
    static bool receivedWithin(const TcpConnection& connection, double seconds);
    static bool showsWork(const TcpConnection& connection, double idleThresholdSeconds);
};

}  // namespace velantrix
