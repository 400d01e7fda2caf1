/*
 * Tests the stream wrappers that write to and read from a raw file descriptor. A pipe shows that
 * output arrives whole and in order once it is flushed or the stream is destroyed, and that input
 * is split into lines across buffer refills. /dev/null opened read-only forces a failed write.
 */
#include "platform/DescriptorStream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace velantrix {
namespace {

// Both ends of a pipe, closed when the test ends.
struct Pipe {
    // If pipe() fails, both ends stay -1, which closeEnd skips.
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe() {
        for (int& end : ends)
            closeEnd(end);
    }
    static void closeEnd(int& end) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
    // Closing the write end first lets read return 0 once the pipe is empty, or the loop would
    // block forever.
    std::string drain() {
        closeEnd(ends[1]);
        std::string all;
        char chunk[4096];
        for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
            all.append(chunk, static_cast<std::size_t>(n));
        return all;
    }
    int ends[2] = {-1, -1};
};

TEST(DescriptorStream, OutputReachesTheDescriptorWholeOnFlushAndWhenTheStreamGoes) {
    Pipe pipe;
    // More than the stream's buffer holds, so that it also writes out when full.
    const std::string big(10000, 'x');
    {
        DescriptorOutputStream out(pipe.ends[1]);
        out << "first " << 42 << '\n';
        out.flush();
        char early[64] = {};
        // flush alone must deliver "first 42\n", nine bytes, while the stream is still alive.
        EXPECT_EQ(::read(pipe.ends[0], early, sizeof early), 9);
        EXPECT_EQ(std::string(early), "first 42\n");
        // The 10004 bytes fit in a Linux pipe's default 64 KiB, so writing them before anyone
        // drains does not block.
        out << big << "end\n";
        EXPECT_TRUE(out.good());
    }
    // Whatever the stream still held reaches the pipe when it is destroyed at the closing brace.
    EXPECT_EQ(pipe.drain(), big + "end\n");
}

TEST(DescriptorStream, AFailedWriteMakesTheStreamBad) {
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    {
        DescriptorOutputStream out(readOnly);
        // A write to a descriptor opened read-only fails, and the stream reports this through
        // badbit.
        out << "lost" << std::flush;
        EXPECT_TRUE(out.bad());
    }
    ::close(readOnly);
}

TEST(DescriptorStream, InputIsReadLineByLineAcrossItsBufferUntilTheEnd) {
    Pipe pipe;
    const std::string longLine(5000, 'y');
    // The 5000-byte line is meant to exceed the input buffer, and the last line has no line feed
    // yet must still be returned.
    const std::string text = "one\n" + longLine + "\nlast without a break";
    ASSERT_EQ(::write(pipe.ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    Pipe::closeEnd(pipe.ends[1]);
    DescriptorInputStream in(pipe.ends[0]);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, longLine);
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "last without a break");
    // After the last line, getline reaches end of input and fails.
    EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
}  // namespace velantrix
