/*
 * Fills a buffer of the asked size from the kernel's getrandom, calling it again until every byte
 * is filled.
 */
#include "platform/Random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace velantrix {

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered bytes, so the call is simply
            // retried.
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed");
        }
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace velantrix
