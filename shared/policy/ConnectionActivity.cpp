#include "shared/policy/ConnectionActivity.hpp"

namespace velantrix {

bool ConnectionActivity::isWaitingForAnswer(const TcpConnection& connection) {
    if (!connection.established || !connection.dataSent)
        return false;
    // A request sent in the same clock tick as the connection was set up has the same time as
    // the handshake's answer: a connection that has received no data at all is still waiting.
    return !connection.dataReceived || connection.msSinceDataSent < connection.msSinceDataReceived;
}

bool ConnectionActivity::receivedWithin(const TcpConnection& connection, double seconds) {
    return connection.dataReceived &&
           static_cast<double>(connection.msSinceDataReceived) <= seconds * 1000.0;
}

bool ConnectionActivity::showsWork(const TcpConnection& connection, double idleThresholdSeconds) {
    return isWaitingForAnswer(connection) || receivedWithin(connection, idleThresholdSeconds);
}

}  // namespace velantrix
