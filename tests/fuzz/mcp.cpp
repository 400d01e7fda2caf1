// `velantrix mcp` on any input lines: every answer is a JSON-RPC 2.0 message with the request's
// id, and the server never ends early. No daemon listens, so every tool meets an absent daemon
// (the support folder is an empty scratch folder).

#include <cstdlib>
#include <sstream>

#include "cli/MCPServer.hpp"
#include "shared/model/Json.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

namespace {

using namespace velantrix;
using fuzz::check;
using json::Json;

void checkAnswer(const Json& answer, const Json* request) {
    check(answer.is_object(), "an answer is an object");
    check(answer.value("jsonrpc", "") == "2.0", "an answer speaks JSON-RPC 2.0");
    check(answer.contains("result") != answer.contains("error"),
          "an answer holds a result or an error");
    check(answer.contains("id"), "an answer carries an id");
    if (request != nullptr && request->is_object() && request->contains("method")) {
        const auto id = request->find("id");
        check(answer["id"] == (id == request->end() ? Json(nullptr) : *id),
              "an answer carries the request's id");
    }
    // What goes out on the line reads back the same.
    check(json::parse(json::dump(answer)) == answer, "an answer survives its own line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool environment = [] {
        setenv("XDG_DATA_HOME", fuzz::scratchFolder().c_str(), 1);
        return true;
    }();
    (void)environment;
    const std::string_view input = fuzz::text(data, size);

    // One line at a time, as the loop hands them over.
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        std::optional<Json> answer;
        try {
            answer = MCPServer::handleLine(line, "claude-code");
        } catch (const std::exception& e) {
            fuzz::fail("a line never throws", e.what());
        }
        if (answer) {
            const auto request = json::tryParse(line);
            checkAnswer(*answer, request ? &*request : nullptr);
        }
        start = end + 1;
    }

    // The whole input through the server's loop: it reads to the end and writes whole lines.
    std::istringstream in{std::string(input)};
    std::ostringstream out;
    std::ostringstream err;
    check(MCPServer::run({"--tool", "codex"}, CommandIO{in, out, err, -1}) == 0,
          "the server ends with status 0");
    std::istringstream written(out.str());
    std::string line;
    while (std::getline(written, line)) {
        const auto answer = json::tryParse(line);
        check(answer.has_value(), "every written line is JSON", line);
        checkAnswer(*answer, nullptr);
    }
    return 0;
}
