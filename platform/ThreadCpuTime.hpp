#pragma once

namespace velantrix {

// The processor time the calling thread has used so far, in user and system mode together, in
// seconds; 0 when it cannot be read.
double threadCpuSeconds();

}  // namespace velantrix
