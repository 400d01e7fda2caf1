#include "shared/model/CLIFraming.hpp"

#include <algorithm>
#include <limits>

#include "shared/model/DomainError.hpp"

namespace velantrix {
namespace {

[[noreturn]] void fail(CLIFraming::ErrorCode code, const char* description) {
    throw DomainError(std::string(CLIFraming::errorDomain), code, description);
}

}  // namespace

std::string CLIFraming::frame(std::string_view body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max())
        fail(frameTooLarge, "Frame too large");
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    out += static_cast<char>((length >> 24) & 0xFF);
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
    out.append(body);
    return out;
}

std::uint32_t CLIFraming::bodyLength(std::string_view header) {
    // A read function that returns more than asked breaks its contract; using only part of
    // what it gave would silently drop bytes, so that is refused as well.
    if (header.size() != 4)
        fail(shortReadOnLength, "Short read on length");
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i]));
    };
    if (byte(0) != 0)
        fail(frameTooLarge, "Frame too large");
    return (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

std::size_t CLIFraming::nextChunkSize(std::size_t have, std::uint32_t length) {
    return have >= length ? 0 : std::min<std::size_t>(readChunkSize, length - have);
}

std::string CLIFraming::readFrame(const ReadFunction& read) {
    const std::uint32_t length = bodyLength(read(4));

    // The announced length is only a claim: grow the body as bytes actually arrive.
    std::string body;
    while (body.size() < length) {
        const std::size_t want = nextChunkSize(body.size(), length);
        const std::string chunk = read(want);
        if (chunk.size() != want)
            fail(shortReadOnBody, "Short read on body");
        body += chunk;
    }
    return body;
}

}  // namespace velantrix
