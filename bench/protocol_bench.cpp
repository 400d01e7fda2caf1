// Costs of one command-socket exchange: framing, and encoding and decoding of the records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "shared/model/CLIFraming.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/CLIResponse.hpp"

namespace velantrix {
namespace {

// All fields are set to fixed values, so every encode and decode run works on the same bytes.
CLIRequest acquireRequest() {
    CLIRequest request;
    request.op = CLIRequest::Op::acquire;
    request.key = "claude:6f1c2a7e-1b2d-4c3e-9f00-0123456789ab";
    request.tool = "claude";
    request.reason = "Working on /home/user/project/src/main.cpp";
    request.pid = 48213;
    request.processName = "claude";
    request.ttlSeconds = 3600;
    request.display = false;
    return request;
}

// The status body grows by whole copies of one assertion entry until it reaches at least
// statusBytes. It therefore exceeds statusBytes by less than one entry's length.
CLIResponse statusResponse(std::size_t statusBytes) {
    CLIResponse response;
    response.ok = true;
    response.blocking = true;
    response.assertionCount = 3;
    std::string status = R"({"assertions":[)";
    while (status.size() < statusBytes)
        status += R"({"key":"codex:s","tool":"codex","pid":123,"path":"/usr/bin/codex"},)";
    // Every appended entry ends in a comma, so the last comma becomes the array's closing bracket
    // before the object is closed.
    status.back() = ']';
    status += '}';
    response.statusJSON = status;
    return response;
}

// Reads from an in-memory frame with the read function contract of the socket readers.
CLIFraming::ReadFunction memoryReader(const std::string& bytes, std::size_t& position) {
    // Hands out at most count bytes from position, then an empty string once the frame is used up.
    // Both bytes and position are captured by reference, so they must outlive the returned
    // function.
    return [&bytes, &position](std::size_t count) {
        const std::size_t n = std::min(count, bytes.size() - position);
        std::string out = bytes.substr(position, n);
        position += n;
        return out;
    };
}

// Measures framing and encoding of the request only, without any socket.
void BM_RequestEncode(benchmark::State& state) {
    const CLIRequest request = acquireRequest();
    for (auto _ : state)
        benchmark::DoNotOptimize(CLIFraming::encode(request));
}
BENCHMARK(BM_RequestEncode);

// The body is encoded once outside the loop, so only decoding is timed.
void BM_RequestDecode(benchmark::State& state) {
    const std::string body = acquireRequest().encode();
    for (auto _ : state)
        benchmark::DoNotOptimize(CLIRequest::decode(body));
}
BENCHMARK(BM_RequestDecode);

// What the daemon does per acquire: read the frame, decode it, validate key and tool.
void BM_RequestReadDecodeValidate(benchmark::State& state) {
    // The frame is built once. Each iteration restarts position at 0, so every read sees the whole
    // frame.
    const std::string frame = CLIFraming::encode(acquireRequest());
    for (auto _ : state) {
        std::size_t position = 0;
        const CLIRequest request =
            CLIRequest::decode(CLIFraming::readFrame(memoryReader(frame, position)));
        // Dereferences key and tool directly, which relies on acquireRequest having set both.
        benchmark::DoNotOptimize(CLIRequestValidator::validate(*request.key, *request.tool));
        benchmark::DoNotOptimize(CLIRequestValidator::truncateReason(request.reason));
    }
}
BENCHMARK(BM_RequestReadDecodeValidate);

void BM_StatusResponseEncode(benchmark::State& state) {
    const CLIResponse response = statusResponse(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CLIFraming::encode(response));
    // Throughput counts the requested size range(0), not the exact frame length.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Two status sizes: 1 KiB and 64 KiB.
BENCHMARK(BM_StatusResponseEncode)->Arg(1 << 10)->Arg(64 << 10);

void BM_StatusResponseReadDecode(benchmark::State& state) {
    const std::string frame =
        CLIFraming::encode(statusResponse(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        std::size_t position = 0;
        benchmark::DoNotOptimize(
            CLIResponse::decode(CLIFraming::readFrame(memoryReader(frame, position))));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StatusResponseReadDecode)->Arg(1 << 10)->Arg(64 << 10);

// The largest frame the reader accepts, read in its bounded pieces.
void BM_ReadLargestFrame(benchmark::State& state) {
    // A body of exactly maxBodyLength bytes, the limit the reader accepts, wrapped in its frame.
    const std::string frame = CLIFraming::frame(std::string(CLIFraming::maxBodyLength, 'x'));
    for (auto _ : state) {
        std::size_t position = 0;
        benchmark::DoNotOptimize(CLIFraming::readFrame(memoryReader(frame, position)));
    }
    // Bytes per iteration are the body length; the frame header is left out.
    state.SetBytesProcessed(state.iterations() * CLIFraming::maxBodyLength);
}
BENCHMARK(BM_ReadLargestFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velantrix
