#pragma once

#include "platform/TcpConnections.hpp"

namespace velantrix {

// What a TCP connection shows of its process's work while its CPU is quiet, as an agent's is
// while its model thinks. A connection that waits for an answer (established, its last data sent
// after its last data received, or data sent and none received yet) shows the process busy now.
// Data that came in shows it at work when it came in, which matters while that is within the
// idle threshold. A connection that is quiet and answered shows nothing.
class ConnectionActivity {
  public:
    static bool isWaitingForAnswer(const TcpConnection& connection);
    static bool receivedWithin(const TcpConnection& connection, double seconds);
    // Whether the connection waits for an answer or received data within the idle threshold.
    static bool showsWork(const TcpConnection& connection, double idleThresholdSeconds);
};

}  // namespace velantrix
