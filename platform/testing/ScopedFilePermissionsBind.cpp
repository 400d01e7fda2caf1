#include "platform/testing/ScopedFilePermissionsBind.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velantrix::testing {

namespace {

constexpr std::uint32_t kOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// The calling thread's own capabilities, through the system calls themselves: the C library's
// wrappers, where there are any, may change those of every thread of the process.
bool readCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool setEffective(std::uint32_t effective) {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (!readCapabilities(data))
        return false;
    data[0].effective = effective;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedFilePermissionsBind::ScopedFilePermissionsBind() {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (!readCapabilities(data))
        throw std::system_error(errno, std::generic_category(), "capget");
    effective_ = data[0].effective;
    if ((effective_ & kOverrides) != 0 && !setEffective(effective_ & ~kOverrides))
        throw std::system_error(errno, std::generic_category(), "capset");
}

ScopedFilePermissionsBind::~ScopedFilePermissionsBind() {
    // Taking back what the permitted set still holds does not fail.
    if ((effective_ & kOverrides) != 0)
        setEffective(effective_);
}

}  // namespace velantrix::testing
