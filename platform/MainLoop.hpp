#pragma once

#include <asio/io_context.hpp>

#include "platform/Logger.hpp"

namespace velantrix {

// Runs the program's main loop until it runs out of work or is stopped. A task that throws is
// logged on log and the loop goes on with the next one, so no single request or timer can end a
// program that others rely on.
void runMainLoop(asio::io_context& io, const Logger& log);

}  // namespace velantrix
