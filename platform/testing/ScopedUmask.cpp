/*
 * Swaps in the process umask on construction and puts the previous one back on destruction.
 */
#include "platform/testing/ScopedUmask.hpp"

#include <sys/stat.h>

namespace velantrix::testing {

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    ::umask(static_cast<mode_t>(old_));
}

}  // namespace velantrix::testing
