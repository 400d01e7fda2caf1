// The hook payload an agent writes to `velantrix acquire`: read from a pipe in pieces (the
// first input byte sets the piece size), its end found by the scanner, its fields taken by the
// payload readers.

#include "cli/CLIStdin.hpp"
#include "cli/JsonEndScanner.hpp"
#include "shared/model/HookPayload.hpp"
#include "shared/model/Json.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

namespace {

using namespace velantrix;
using fuzz::check;
using State = JsonEndScanner::State;

// A pipe whose pieces are all there at once and whose writer has gone; time stands still.
class PieceSource final : public CLIStdin::Source {
  public:
    // Only a view of the bytes is kept, so the caller's buffer must outlive the source; the read
    // position starts at zero.
    PieceSource(std::string_view bytes, std::size_t pieceSize)
        : bytes_(bytes), pieceSize_(pieceSize) {}
    bool isTerminal() const override { return false; }
    // The middle value turns false once every byte has been handed out, which is how the reader
    // can tell that nothing more is waiting.
    input::PollOutcome pollReadable(int) override { return {1, offset_ < bytes_.size(), true}; }
    SystemCallResult read(char* buffer, std::size_t count) override {
        // Each read gives the smallest of the request, the piece size and what is left: a request
        // of 4096 with piece size 7 and 3 bytes left gives 3; after the last byte it gives a count
        // of zero.
        const std::size_t n = std::min({count, pieceSize_, bytes_.size() - offset_});
        bytes_.copy(buffer, n, offset_);
        offset_ += n;
        return {static_cast<long>(n), 0};
    }
    double now() const override { return 0; }

  private:
    std::string_view bytes_;
    std::size_t pieceSize_;
    std::size_t offset_ = 0;
};

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A whole object or array, as the tool takes a payload.
bool isCompleteDocument(std::string_view bytes) {
    // Text that does not parse is never complete, so the bracket test below is only reached for
    // valid JSON.
    if (!json::tryParse(bytes))
        return false;
    std::string_view rest = bytes;
    // A UTF-8 byte order mark is skipped so that the first significant character behind it can
    // still be seen.
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    const auto first = rest.find_first_not_of(" \t\n\r");
    // Scalars such as 42 or "x" parse but are not payloads; only a first character of { or [
    // counts.
    return first != std::string_view::npos && (rest[first] == '{' || rest[first] == '[');
}

void checkScanner(std::string_view payload, std::size_t pieceSize) {
    const bool complete = isCompleteDocument(payload);
    std::size_t closing = payload.size();  // the byte that closes a complete document
    // The trailing blanks are stepped over so that closing ends one past the last bracket:
    // `{"a":1}` followed by a newline and a space has size 9 and closing 7. A complete document
    // always has a non-blank byte, so the loop stops before zero.
    if (complete)
        while (isJsonBlank(payload[closing - 1]))
            --closing;
    JsonEndScanner scanner;
    for (std::size_t offset = 0; offset < payload.size(); offset += pieceSize) {
        const State state = scanner.feed(payload.substr(offset, pieceSize));
        if (!complete)
            continue;
        // A piece covers offset up to offset + pieceSize, so with closing 7 and pieces of 3,
        // offsets 0 and 3 must be incomplete and offset 6, which holds the bracket, a candidate;
        // pieces after that are not checked.
        if (offset + pieceSize < closing)
            check(state == State::incomplete, "a document is incomplete before its end");
        else if (offset < closing)
            check(state == State::candidate, "a document is a candidate where it closes");
    }
}

void checkReader(std::string_view payload, std::size_t pieceSize) {
    PieceSource source(payload, pieceSize);
    const auto read = CLIStdin::readData(source);
    // An empty pipe gives no value at all, and any byte gives some value.
    check(read.has_value() == !payload.empty(), "a payload is read whenever there are bytes");
    if (!read)
        return;
    check(payload.starts_with(*read), "the reader gives the bytes in order");
    // A read shorter than the payload must itself be valid JSON, so it may stop only where a
    // document has closed.
    check(*read == payload || json::Json::accept(*read),
          "the reader stops early only at a complete document");
    if (isCompleteDocument(payload))
        check(isCompleteDocument(*read), "a complete document is read complete");
}

void checkFields(std::string_view payload) {
    const auto document = json::tryParse(payload);
    const bool object = document && document->is_object();
    // A field counts only when the payload is an object and its value is a non-empty string;
    // anything else is expected to read as none.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (!object)
            return std::nullopt;
        const auto it = document->find(key);
        if (it == document->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return std::nullopt;
        return it->get<std::string>();
    };
    check(HookPayload::sessionID(payload) == text(HookPayload::sessionIDKey),
          "the session id is the payload's non-empty text");
    check(HookPayload::agentID(payload) == text(HookPayload::agentIDKey),
          "the agent id is the payload's non-empty text");
    const bool background = HookPayload::runInBackground(payload);
    check(!background || object, "only an object asks for a background run");
    if (const auto deadline = HookPayload::monitorDeadline(payload)) {
        check(text(HookPayload::toolNameKey) == std::string(HookPayload::monitorToolName),
              "only a monitor call has a deadline");
        // Persistent deadlines skip the range test; any other value must be positive and at most
        // the millisecond limit divided by 1000.
        if (!deadline->isPersistent())
            check(deadline->value > 0 && deadline->value <= HookPayload::maxMonitorTimeoutMs / 1000,
                  "a monitor deadline is within an hour");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // A zero byte becomes 1 because a piece size of zero would keep the scanner loop from ever
    // advancing; sizes run from 1 to 255.
    const std::size_t pieceSize = data[0] == 0 ? 1 : data[0];
    const std::string_view payload = fuzz::text(data + 1, size - 1);
    checkScanner(payload, pieceSize);
    checkReader(payload, pieceSize);
    checkFields(payload);
    return 0;
}
