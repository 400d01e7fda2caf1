#pragma once

namespace velantrix {

// The process's limit on open descriptors (the soft one), which the kernel enforces.
long openFileLimit();
// Sets the soft limit (never above the hard one); returns false when refused.
bool setOpenFileLimit(long limit);
// Raises the soft limit to the hard one, so that many idle clients of a server cannot use up
// the descriptors the rest of the process needs.
void raiseOpenFileLimit();

}  // namespace velantrix
