#pragma once

#include <functional>
#include <iosfwd>

#include "platform/StandardInput.hpp"

namespace velantrix {

// A stream that is made when a command first uses it: a command that reads and writes nothing
// (a hook's acquire or release) sets up no stream at all, which is most of a C++ program's start.
template <class Stream>
class StreamHandle {
  public:
    // A stream that is there already (the tests' string streams).
    StreamHandle(Stream& stream) : stream_(&stream) {}  // NOLINT(google-explicit-constructor)
    explicit StreamHandle(std::function<Stream&()> make) : make_(std::move(make)) {}

    Stream& operator()() const {
        if (stream_ == nullptr)
            stream_ = &make_();
        return *stream_;
    }

  private:
    std::function<Stream&()> make_;
    mutable Stream* stream_ = nullptr;
};

// Where a command reads and writes: its text streams, and the descriptor of standard input for
// the hook payload and the terminal test.
struct CommandIO {
    StreamHandle<std::istream> in;
    StreamHandle<std::ostream> out;
    StreamHandle<std::ostream> err;
    int inputFd = input::standardInput;

    bool inputIsTerminal() const { return input::isTerminal(inputFd); }
};

}  // namespace velantrix
