/*
 * Tests CLIFraming, which wraps a body in a 4-byte big-endian length and reads one such frame back
 * through a caller-supplied read function. Every framing failure is a DomainError in the
 * Velantrix.CLIFraming domain with code 1, 2 or 3. ScriptedStream stands in for a socket and
 * records every request size, so tests can check how much was asked for and where reading stopped.
 * The cases cover the largest accepted length, a refused oversized length, short reads, trailing
 * bytes and read functions that throw or over-deliver.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "shared/model/CLIFraming.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"
#include "shared/model/DomainError.hpp"

namespace velantrix {
namespace {

// A stream of scripted bytes read through CLIFraming's read function contract: each call
// returns the count asked for, or fewer when the stream has ended. Records every request.
struct ScriptedStream {
    explicit ScriptedStream(std::string script) : bytes(std::move(script)) {}

    std::string bytes;
    std::size_t position = 0;
    std::vector<std::size_t> requests;

    // Hands out at most the bytes left, so a request past the end yields a short string instead of
    // failing; position shows how far readFrame has read.
    CLIFraming::ReadFunction reader() {
        return [this](std::size_t count) {
            requests.push_back(count);
            const std::size_t n = std::min(count, bytes.size() - position);
            std::string out = bytes.substr(position, n);
            position += n;
            return out;
        };
    }
    // Zero when nothing was requested, so the bound checks below also hold for an untouched
    // stream.
    std::size_t largestRequest() const {
        return requests.empty() ? 0 : *std::max_element(requests.begin(), requests.end());
    }
};

std::string header(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d)};
}

// The code of the framing error readFrame throws, or 0 when it returns.
std::int64_t framingErrorCode(ScriptedStream& stream) {
    // A return of 0 can't be mistaken for a framing failure, whose codes here are 1 to 3.
    try {
        CLIFraming::readFrame(stream.reader());
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), "Velantrix.CLIFraming");
        return error.code();
    }
    return 0;
}

TEST(CLIFraming, EncodePrefixesTheBigEndianLength) {
    CLIRequest request;
    request.op = CLIRequest::Op::ping;
    const std::string framed = CLIFraming::encode(request);
    const std::string body = R"({"op":"ping"})";
    // The body is 13 bytes, so the header is 00 00 00 0D; the exact match also shows that encode
    // writes compact JSON.
    EXPECT_EQ(framed, header(0, 0, 0, static_cast<unsigned char>(body.size())) + body);

    // 0x01020304 masked to its low 16 bits is 0x0304, a 772-byte body, which frames as 00 00 03
    // 04.
    const std::string big(0x01020304 & 0xFFFF, 'x');
    EXPECT_EQ(CLIFraming::frame(big).substr(0, 4), header(0, 0, 0x03, 0x04));
    // An empty payload frames to the 4-byte header alone.
    EXPECT_EQ(CLIFraming::frame("").size(), 4u);
}

TEST(CLIFraming, ErrorsCarryDomainCodeAndDescription) {
    struct Case {
        std::string bytes;
        std::int64_t code;
        const char* description;
    };
    // Code 1 means fewer than 4 header bytes. Code 2 means an announced length of 01 00 00 00 (16
    // MiB) or more, while 00 FF FF FF is accepted further down. Code 3 means fewer body bytes than
    // announced, such as 10 announced and 9 sent, or 0x020000 = 131072 announced and 70000 sent.
    const Case cases[] = {
        {"", 1, "Short read on length"},
        {header(0, 0, 0, 0).substr(0, 3), 1, "Short read on length"},
        {header(1, 0, 0, 0) + "body", 2, "Frame too large"},
        {header(0xFF, 0xFF, 0xFF, 0xFF), 2, "Frame too large"},
        {header(0, 0, 0, 10) + std::string(9, 'x'), 3, "Short read on body"},
        {header(0, 2, 0, 0) + std::string(70000, 'x'), 3, "Short read on body"},
    };
    for (const auto& c : cases) {
        ScriptedStream stream(c.bytes);
        try {
            CLIFraming::readFrame(stream.reader());
            ADD_FAILURE() << "no error for code " << c.code;
        } catch (const DomainError& error) {
            EXPECT_EQ(error.domain(), "Velantrix.CLIFraming");
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.description(), c.description);
            // what() carries the same text as description().
            EXPECT_STREQ(error.what(), c.description);
        }
    }
}

TEST(CLIFraming, OversizedFrameIsRefusedBeforeAnyBodyRead) {
    ScriptedStream stream(header(1, 0, 0, 0) + std::string(100, 'x'));
    EXPECT_EQ(framingErrorCode(stream), 2);
    // Only the 4-byte header was requested, so the length is refused before a single body byte is
    // read.
    EXPECT_EQ(stream.requests, std::vector<std::size_t>{4});
    EXPECT_EQ(stream.position, 4u);
}

TEST(CLIFraming, EmptyFrameGivesAnEmptyBody) {
    ScriptedStream stream(header(0, 0, 0, 0));
    EXPECT_EQ(CLIFraming::readFrame(stream.reader()), "");
}

TEST(CLIFraming, LargestFrameIsReadInFullInBoundedPieces) {
    // 0x00FFFFFF is the largest length accepted, one below the refused 16 MiB; the final 'z' shows
    // up a body that was cut short or put together out of order.
    const std::size_t length = 0x00FFFFFF;
    std::string body(length, 'a');
    body.back() = 'z';
    ScriptedStream stream(header(0, 0xFF, 0xFF, 0xFF) + body);
    EXPECT_EQ(CLIFraming::readFrame(stream.reader()), body);
    EXPECT_EQ(stream.position, stream.bytes.size());
    // The body is gathered in requests of at most readChunkSize bytes, never in one request for
    // the full length.
    EXPECT_LE(stream.largestRequest(), CLIFraming::readChunkSize);
}

TEST(CLIFraming, LyingPeerIsNeverAskedForTheAnnouncedLength) {
    // Announces 16 MiB - 1 and sends three bytes: the reader must not ask for (and so make the
    // read function allocate) the whole announced length.
    ScriptedStream stream(header(0, 0xFF, 0xFF, 0xFF) + "abc");
    // The three body bytes run out well before the announced length, so this is code 3, a short
    // read on the body.
    EXPECT_EQ(framingErrorCode(stream), 3);
    EXPECT_LE(stream.largestRequest(), CLIFraming::readChunkSize);
}

TEST(CLIFraming, ReadsOnlyItsOwnFrameFromTheStream) {
    CLIResponse response;
    response.ok = true;
    response.warning = "w/x";
    ScriptedStream stream(CLIFraming::encode(response) + "trailing");
    EXPECT_EQ(CLIResponse::decode(CLIFraming::readFrame(stream.reader())), response);
    // readFrame stops at the end of its frame and leaves the following bytes unread.
    EXPECT_EQ(stream.bytes.substr(stream.position), "trailing");
}

TEST(CLIFraming, ReadFunctionErrorsPassThroughUnchanged) {
    struct Broken : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    int calls = 0;
    // The first call answers the 4-byte header request with a length of 5, so a body read follows,
    // and that read throws.
    const CLIFraming::ReadFunction failsOnBody = [&](std::size_t count) -> std::string {
        if (++calls == 1)
            return header(0, 0, 0, static_cast<unsigned char>(count + 1));
        throw Broken("timed out");
    };
    // The read function's own exception type comes out of readFrame; it is not turned into a
    // DomainError.
    EXPECT_THROW(CLIFraming::readFrame(failsOnBody), Broken);
    const CLIFraming::ReadFunction failsAtOnce = [](std::size_t) -> std::string {
        throw Broken("reset");
    };
    EXPECT_THROW(CLIFraming::readFrame(failsAtOnce), Broken);
}

TEST(CLIFraming, ReadFunctionGivingMoreThanAskedIsRefused) {
    // Every call returns one byte more than asked, which readFrame refuses with a DomainError
    // instead of using the extra byte.
    const CLIFraming::ReadFunction tooMuch = [](std::size_t count) {
        return std::string(count + 1, '\0');
    };
    EXPECT_THROW(CLIFraming::readFrame(tooMuch), DomainError);
}

}  // namespace
}  // namespace velantrix
