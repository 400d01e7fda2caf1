/*
 * Gives the descriptor streams their buffers: output collects characters in a fixed array and
 * hands them to write() when full, on sync and on destruction, while input refills its array with
 * one read() each time it runs dry. Both retry a call interrupted by a signal (EINTR).
 */
#include "platform/DescriptorStream.hpp"

#include <unistd.h>

#include <cerrno>

namespace velantrix {

DescriptorOutputBuffer::DescriptorOutputBuffer(int fd) : fd_(fd) {
    setp(buffer_, buffer_ + sizeof buffer_);
}

DescriptorOutputBuffer::~DescriptorOutputBuffer() {
    sync();
}

// The buffer is flushed before c is stored, so c always lands in an emptied array; a failed flush
// returns eof, which makes the stream bad.
DescriptorOutputBuffer::int_type DescriptorOutputBuffer::overflow(int_type c) {
    if (sync() != 0)
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int DescriptorOutputBuffer::sync() {
    const char* next = pbase();
    const char* const end = pptr();
    int result = 0;
    while (next < end) {
        const ssize_t n = ::write(fd_, next, static_cast<std::size_t>(end - next));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write or a real error ends the loop; the bytes not yet written are then
        // dropped.
        if (n <= 0) {
            result = -1;
            break;
        }
        next += n;
    }
    // The buffer is reset even after a failure, so unsent bytes are discarded rather than retried
    // on the next flush.
    setp(buffer_, buffer_ + sizeof buffer_);
    return result;
}

DescriptorInputBuffer::int_type DescriptorInputBuffer::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
        n = ::read(fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    // A read of 0 bytes (end of input) and a failed read both end the stream as eof.
    if (n <= 0)
        return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
}

}  // namespace velantrix
