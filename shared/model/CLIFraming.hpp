#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velantrix {

// One frame on the command socket: the body's length as 4 bytes, big-endian, then the body.
struct CLIFraming {
    static constexpr std::string_view errorDomain = "Velantrix.CLIFraming";
    enum ErrorCode : std::int64_t { shortReadOnLength = 1, frameTooLarge = 2, shortReadOnBody = 3 };

    // The largest body the reader accepts (2^24 - 1 bytes).
    static constexpr std::uint32_t maxBodyLength = 0x00FFFFFF;
    // The largest request body the daemon reads, on the command socket and on the app service:
    // a request whose texts are within their byte bounds takes about 6 KiB, or twice that when
    // every byte is a "/" written as "\/". Only answers (the status) are larger.
    static constexpr std::uint32_t maxRequestBodyLength = 16 * 1024;
    // The reader asks for the body in pieces of at most this many bytes, so a peer that
    // announces a large frame and sends nothing costs no large allocation.
    static constexpr std::size_t readChunkSize = 64 * 1024;

    // Given a byte count, returns exactly that many bytes, or fewer only when the stream ended;
    // may throw.
    using ReadFunction = std::function<std::string(std::size_t)>;

    // Any record with encode() -> JSON text (CLIRequest, CLIResponse). Errors of the record's
    // encoder pass through unchanged.
    template <typename Record>
    static std::string encode(const Record& record) {
        return frame(record.encode());
    }

    // The length header followed by the body. The reader's 2^24 limit is not applied here; a
    // body the 32-bit length cannot express throws DomainError code frameTooLarge.
    static std::string frame(std::string_view body);

    // The body length a 4-byte header announces. Throws DomainError code shortReadOnLength when
    // the header is not 4 bytes, frameTooLarge when the length is over maxBodyLength.
    static std::uint32_t bodyLength(std::string_view header);
    // How many bytes to ask for next while `have` of an announced `length` arrived: at most
    // readChunkSize, so the body grows only as bytes actually come.
    static std::size_t nextChunkSize(std::size_t have, std::uint32_t length);

    // Reads one frame and returns its body. Throws DomainError (domain errorDomain) with code
    // shortReadOnLength, frameTooLarge (before any body byte is read) or shortReadOnBody; errors
    // of the read function pass through unchanged.
    static std::string readFrame(const ReadFunction& read);
};

}  // namespace velantrix
