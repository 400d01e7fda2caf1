// The command socket as the daemon reads it: one frame from a peer's bytes, its body decoded as
// a request, checked by the validator and handled by the daemon's request handler (on a
// coordinator double that accepts everything), and the same body read as the tool reads the
// daemon's answer.

#include <algorithm>
#include <cmath>

#include "VelantrixDaemon/servers/CLIRequestHandler.hpp"
#include "platform/EscapedText.hpp"
#include "platform/testing/ManualClock.hpp"
#include "shared/model/CLIFraming.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/CLIResponse.hpp"
#include "shared/model/DomainError.hpp"
#include "shared/model/Text.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

namespace {

using namespace velantrix;
using fuzz::check;

// A stream over the input that hands out what is asked, or the rest when less is left.
struct Stream {
    std::string_view bytes;
    std::size_t consumed = 0;

    std::string read(std::size_t count) {
        const std::size_t n = std::min(count, bytes.size() - consumed);
        std::string out(bytes.substr(consumed, n));
        consumed += n;
        return out;
    }
};

std::uint32_t announcedLength(std::string_view input) {
    std::uint32_t length = 0;
    for (std::size_t i = 1; i < 4; ++i)
        length = (length << 8) | static_cast<unsigned char>(input[i]);
    return length;
}

// The frame read, or absent after an error whose code matches what the bytes announce.
std::optional<std::string> readOneFrame(std::string_view input) {
    Stream stream{input};
    try {
        std::string body = CLIFraming::readFrame([&](std::size_t n) { return stream.read(n); });
        check(input.size() >= 4 && input[0] == 0, "a frame is read only under a valid header");
        const std::uint32_t length = announcedLength(input);
        check(body == input.substr(4, length), "the body is exactly the announced bytes");
        check(stream.consumed == 4 + std::size_t{length}, "nothing past the frame is read");
        check(CLIFraming::frame(body) == input.substr(0, 4 + length),
              "framing the body gives back the frame");
        return body;
    } catch (const DomainError& error) {
        check(error.domain() == CLIFraming::errorDomain, "framing errors carry the framing domain");
        std::int64_t expected = CLIFraming::shortReadOnBody;
        if (input.size() < 4)
            expected = CLIFraming::shortReadOnLength;
        else if (input[0] != 0)
            expected = CLIFraming::frameTooLarge;
        check(error.code() == expected, "the framing error names what is wrong",
              std::to_string(error.code()));
        if (expected == CLIFraming::frameTooLarge)
            check(stream.consumed == 4, "no body byte is read for a frame that is too large");
        return std::nullopt;
    }
}

void checkValidator(const CLIRequest& request) {
    const std::string key = request.key.value_or("");
    const std::string tool = request.tool.value_or("");
    if (!CLIRequestValidator::validate(key, tool)) {
        check(!text::trimWhitespaceAndNewlines(key).empty(), "an accepted key is not blank");
        check(text::graphemeCount(key) <= CLIRequestValidator::maxKeyLength,
              "an accepted key is within its length");
        check(text::graphemeCount(tool) <= CLIRequestValidator::maxToolLength,
              "an accepted tool is within its length");
        check(key.size() <= CLIRequestValidator::maxKeyBytes &&
                  tool.size() <= CLIRequestValidator::maxToolBytes,
              "an accepted key and tool are within their byte bounds");
        for (std::string_view prefix : CLIRequestValidator::reservedPrefixes)
            check(!key.starts_with(prefix), "an accepted key is outside the reserved names");
    }
    if (const auto reason = CLIRequestValidator::truncateReason(request.reason)) {
        check(request.reason && request.reason->starts_with(*reason),
              "a truncated reason is a prefix of the reason");
        check(text::graphemeCount(*reason) <= CLIRequestValidator::maxReasonLength,
              "a truncated reason is within its length");
        check(reason->size() <= CLIRequestValidator::maxReasonBytes,
              "a truncated reason is within its byte bound");
        check(text::isValidUtf8(*reason), "a truncated reason splits no code point");
        if (request.reason->size() <= CLIRequestValidator::maxReasonBytes &&
            text::graphemeCount(*request.reason) <= CLIRequestValidator::maxReasonLength)
            check(*reason == *request.reason, "a short reason is kept whole");
    } else {
        check(!request.reason, "a reason is never dropped");
    }
    if (const auto ttl = CLIRequestValidator::clampTTL(request.ttlSeconds))
        check(*ttl > 0 && *ttl <= CLIRequestValidator::maxTTLSeconds,
              "a clamped time to live is within its range");
}

// A coordinator that takes every request and keeps what it was given.
class Accepting final : public DaemonOperations {
  public:
    std::optional<Assertion> acquired;
    void acquire(Assertion assertion, Completion<AcquireResult> done) override {
        acquired = std::move(assertion);
        done(AcquireResult::accepted());
    }
    void placeHold(std::optional<std::string>, std::optional<double> ttlSeconds,
                   std::optional<std::int32_t>, std::optional<std::string>, bool,
                   Completion<HoldResult> done) override {
        done(HoldResult::placed("hold:0a1b2c3d", ttlSeconds.value_or(3600), 1));
    }
    void releaseAssertion(std::string key, Completion<bool> done) override {
        done(key.starts_with("hold:"));
    }
    void forceReleaseAll(Done done) override { done(); }
    void setPaused(bool, Done done) override { done(); }
    void currentStatus(Completion<DaemonStatus> done) override { done(DaemonStatus{}); }
    std::optional<AwaySummary> consumeAwaySummary() override { return std::nullopt; }
    void reloadSettings() override {}
    void relaunchIfBinaryReplaced() override {}
    std::size_t assertionCount() const override { return acquired ? 1 : 0; }
    std::optional<std::string> sleepBlockWarning() const override { return std::nullopt; }
    bool anotherUserKeepsAwake() const override { return false; }
    std::optional<std::string> displayHoldWarning() const override { return std::nullopt; }
};

// The daemon's handler answers once, with a response that goes out as a frame; what it hands
// the coordinator for an acquire is within every bound.
void checkHandler(const CLIRequest& request) {
    testing::ManualClock clock;
    Accepting daemon;
    int answers = 0;
    CLIRequestHandler(daemon, clock).handle(request, [&](CLIResponse response) {
        ++answers;
        try {
            CLIFraming::encode(response);
        } catch (const std::exception& e) {
            fuzz::fail("a response is always sent", e.what());
        }
        if (request.op == CLIRequest::Op::acquire)
            check(response.ok == daemon.acquired.has_value(),
                  "an acquire succeeds exactly when the coordinator got it");
    });
    check(answers == 1, "a request is answered exactly once");
    if (!daemon.acquired)
        return;
    const Assertion& assertion = *daemon.acquired;
    check(!CLIRequestValidator::validate(assertion.key, assertion.tool),
          "an acquired key and tool pass the validator");
    check(!assertion.reason ||
              text::graphemeCount(*assertion.reason) <= CLIRequestValidator::maxReasonLength,
          "an acquired reason is within its length");
    check(!CLIRequestValidator::validateProcessName(assertion.processName),
          "an acquired process name is within its byte bound");
    check(!assertion.expiresAt ||
              (*assertion.expiresAt > assertion.acquiredAt &&
               *assertion.expiresAt <= assertion.acquiredAt + CLIRequestValidator::maxTTLSeconds),
          "an acquired expiry lies within a day");
    try {
        json::dump(assertion.toJSON());
    } catch (const std::exception& e) {
        fuzz::fail("an acquired assertion can be stored", e.what());
    }
}

void checkRequest(std::string_view body) {
    CLIRequest request;
    try {
        request = CLIRequest::decode(body);
    } catch (const json::DecodingError&) {
        return;
    }
    checkValidator(request);
    checkHandler(request);
    // A decoded request holds only finite numbers, so it always encodes, and reads back the same.
    const std::string encoded = CLIRequest(request).encode();
    check(CLIRequest::decode(encoded) == request, "a request reads back as it was written",
          encoded);
    const std::string frame = CLIFraming::encode(request);
    Stream framed{frame};
    check(CLIFraming::readFrame([&](std::size_t n) { return framed.read(n); }) == encoded,
          "a framed request reads back as its body");
}

void checkResponse(std::string_view body) {
    CLIResponse response;
    try {
        response = CLIResponse::decode(body);
    } catch (const json::DecodingError&) {
        return;
    }
    const std::string encoded = response.encode();
    check(CLIResponse::decode(encoded) == response, "a response reads back as it was written",
          encoded);
}

// The text helpers the validator relies on, on bytes that need not be UTF-8.
void checkText(std::string_view bytes) {
    const std::size_t limit = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 8;
    const std::string prefix = text::prefixGraphemes(bytes, limit);
    check(bytes.starts_with(prefix), "a grapheme prefix is a prefix");
    check(text::graphemeCount(prefix) <= limit, "a grapheme prefix is within its limit");
    const std::size_t maxBytes = bytes.size() < 2 ? 0 : static_cast<unsigned char>(bytes[1]);
    const std::string_view within = text::prefixWithinBytes(bytes, maxBytes);
    check(bytes.starts_with(within), "a prefix within bytes is a prefix");
    check(within.size() <= maxBytes || within.size() == bytes.size(),
          "a prefix within bytes is within them, or the whole short text");
    if (text::isValidUtf8(bytes))
        check(text::isValidUtf8(within), "a prefix within bytes splits no code point");
    // What the tool and the log show of the bytes: valid UTF-8 without a control character, nor
    // one that reorders the text after it or separates lines.
    const std::string shown = escapeControlCharacters(bytes);
    check(text::isValidUtf8(shown), "escaped text is valid UTF-8", shown);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        check(byte >= 0x20 && byte != 0x7F, "escaped text holds no C0 control or DEL", shown);
        if (byte == 0xC2 && i + 1 < shown.size())
            check(static_cast<unsigned char>(shown[i + 1]) >= 0xA0,
                  "escaped text holds no C1 control", shown);
    }
    // In valid UTF-8 these bytes are U+061C, U+200E, U+200F, U+2028 to U+202E and U+2066 to
    // U+2069.
    const std::string_view reordering[] = {
        "\xd8\x9c",     "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xa8", "\xe2\x80\xa9",
        "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae",
        "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9"};
    for (const std::string_view character : reordering)
        check(shown.find(character) == std::string::npos,
              "escaped text holds no character that reorders text or separates lines", shown);
    // Text without a control character (nor a lead byte of U+0080 to U+00BF, of U+061C or of
    // U+2000 to U+2FFF) is shown as it is.
    const bool mayHoldControls = std::any_of(bytes.begin(), bytes.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || byte == 0xC2 || byte == 0xD8 || byte == 0xE2;
    });
    if (text::isValidUtf8(bytes) && !mayHoldControls)
        check(shown == bytes, "text without controls is shown as it is");
    const std::string repaired = text::replacingInvalidUtf8(bytes);
    check(text::isValidUtf8(repaired), "repaired text is valid UTF-8");
    if (text::isValidUtf8(bytes))
        check(repaired == bytes, "valid UTF-8 is kept as it is");
    const std::string trimmed = text::trimWhitespaceAndNewlines(bytes);
    check(bytes.find(trimmed) != std::string_view::npos, "trimmed text is part of the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    if (const auto body = readOneFrame(input)) {
        checkRequest(*body);
        checkResponse(*body);
    }
    // The body alone, as a peer that skips the header would have it read.
    checkRequest(input);
    checkResponse(input);
    checkText(input);
    return 0;
}
