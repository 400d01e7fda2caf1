/*
 * Blocks new descriptors by lowering the soft open-file limit to the lowest free number, keeping
 * the old limit for restore().
 */
#include "platform/testing/ScopedNoNewDescriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/OpenFileLimit.hpp"

namespace velantrix::testing {

ScopedNoNewDescriptors::ScopedNoNewDescriptors() {
    const long previous = openFileLimit();
    // The open returns the lowest free number, e.g. 5 when 0 to 4 are in use; if it fails, nothing
    // changes and active() stays false.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0)
        return;
    ::close(lowestFree);
    if (setOpenFileLimit(lowestFree))
        previous_ = previous;
}

void ScopedNoNewDescriptors::restore() {
    if (previous_ >= 0)
        setOpenFileLimit(previous_);
    previous_ = -1;
}

}  // namespace velantrix::testing
