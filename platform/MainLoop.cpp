/*
 * Restarts io.run after each exception that escapes a handler, logging its text; returns only when
 * run itself returns.
 */
#include "platform/MainLoop.hpp"

#include <exception>
#include <string>

namespace velantrix {

void runMainLoop(asio::io_context& io, const Logger& log) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            log.error(std::string("main loop handler failed: ") + e.what());
        } catch (...) {
            log.error("main loop handler failed: unknown exception");
        }
    }
}

}  // namespace velantrix
