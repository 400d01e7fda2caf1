/*
 * Tests the JSON wire form of CLIRequest and CLIResponse. Decode tables pin down which bodies are
 * accepted and which throw json::DecodingError. Round-trip tests check the wire keys that differ
 * from field names: ttl for ttlSeconds, blockingState for blocking, and base64 for statusJSON.
 * They also check that absent fields are left out, that '/' is escaped, and that non-finite
 * doubles make encode throw json::EncodingError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/model/Base64.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"

namespace velantrix {
namespace {

using json::Json;

TEST(CLIRequest, DecodeTable) {
    struct Case {
        const char* body;
        bool decodes;
    };
    // op must be a string naming one of the ops exactly, case included. Unknown keys are ignored
    // and non-object or empty bodies fail. pid must be an integral number in 32-bit signed range,
    // so 20.0 passes while 20.5 and 2147483648 fail. ttl, display and key must be a number, a
    // boolean and a string. An explicit null reads as absent.
    const Case cases[] = {
        {R"({"op":"ping"})", true},
        {R"({"op":"releaseAll","unknown":[1,2]})", true},
        {R"({})", false},
        {R"({"op":null})", false},
        {R"({"op":"Ping"})", false},
        {R"({"op":"sleep"})", false},
        {R"({"op":1})", false},
        {R"(["op","ping"])", false},
        {R"("ping")", false},
        {"", false},
        {R"({"op":"acquire","pid":2147483647})", true},
        {R"({"op":"acquire","pid":-2147483648})", true},
        {R"({"op":"acquire","pid":2147483648})", false},
        {R"({"op":"acquire","pid":20.0})", true},
        {R"({"op":"acquire","pid":20.5})", false},
        {R"({"op":"acquire","pid":"20"})", false},
        {R"({"op":"acquire","pid":true})", false},
        {R"({"op":"acquire","ttl":true})", false},
        {R"({"op":"acquire","ttl":"60"})", false},
        {R"({"op":"acquire","display":1})", false},
        {R"({"op":"acquire","display":"true"})", false},
        {R"({"op":"acquire","key":5})", false},
        {R"({"op":"acquire","key":null,"tool":null,"pid":null,"ttl":null,"display":null})", true},
    };
    for (const auto& c : cases) {
        if (c.decodes)
            EXPECT_NO_THROW(CLIRequest::decode(c.body)) << c.body;
        else
            EXPECT_THROW(CLIRequest::decode(c.body), json::DecodingError) << c.body;
    }
}

TEST(CLIRequest, DecodesEveryFieldAndReadsTtlUnderItsWireKey) {
    // The wire key ttl fills ttlSeconds, and pid 20.0 decodes to the integer 20.
    const auto request = CLIRequest::decode(
        R"({"op":"acquire","key":"codex:abc","tool":"codex","reason":"build","pid":20.0,)"
        R"("processName":"codex","ttl":120,"display":true})");
    EXPECT_EQ(request.op, CLIRequest::Op::acquire);
    EXPECT_EQ(request.key, "codex:abc");
    EXPECT_EQ(request.tool, "codex");
    EXPECT_EQ(request.reason, "build");
    EXPECT_EQ(request.pid, 20);
    EXPECT_EQ(request.processName, "codex");
    EXPECT_EQ(request.ttlSeconds, 120.0);
    EXPECT_EQ(request.display, true);

    // ttlSeconds is not a wire key, so like any unknown key it is ignored and the field stays
    // empty.
    EXPECT_FALSE(CLIRequest::decode(R"({"op":"hold","ttlSeconds":120})").ttlSeconds);
    const auto nulls = CLIRequest::decode(R"({"op":"release","key":null,"display":null})");
    EXPECT_FALSE(nulls.key);
    EXPECT_FALSE(nulls.display);
}

TEST(CLIRequest, EveryOpRoundTripsByItsRawValue) {
    const std::pair<CLIRequest::Op, const char*> ops[] = {
        {CLIRequest::Op::acquire, "acquire"}, {CLIRequest::Op::release, "release"},
        {CLIRequest::Op::status, "status"},   {CLIRequest::Op::ping, "ping"},
        {CLIRequest::Op::hold, "hold"},       {CLIRequest::Op::releaseAll, "releaseAll"},
    };
    for (const auto& [op, raw] : ops) {
        CLIRequest request;
        request.op = op;
        // Parsing both sides compares JSON values, so spacing and key order don't matter. With
        // only op set, no other key may appear.
        EXPECT_EQ(json::parse(request.encode()),
                  Json::parse(std::string(R"({"op":")") + raw + "\"}"));
        EXPECT_EQ(CLIRequest::decode(request.encode()).op, op);
    }
}

TEST(CLIRequest, EncodesWireKeysLeavesAbsentOutAndEscapesSlashes) {
    CLIRequest request;
    request.op = CLIRequest::Op::acquire;
    request.key = "claude:a/b";
    request.tool = "claude";
    request.ttlSeconds = 90.5;
    request.pid = -1;
    const std::string body = request.encode();
    // The slash in the key goes out escaped as '\/', and no raw slash appears in the body.
    EXPECT_NE(body.find(R"("claude:a\/b")"), std::string::npos) << body;
    EXPECT_EQ(body.find(R"(a/b)"), std::string::npos) << body;
    // Absent optionals are left out and never written as null, and the body is a single line.
    EXPECT_EQ(body.find("null"), std::string::npos) << body;
    EXPECT_EQ(body.find('\n'), std::string::npos) << body;
    EXPECT_EQ(
        json::parse(body),
        Json::parse(R"({"op":"acquire","key":"claude:a/b","tool":"claude","ttl":90.5,"pid":-1})"));
    EXPECT_EQ(CLIRequest::decode(body), request);

    // Setting the remaining fields, with a quote, a newline and a non-ASCII letter in reason, must
    // still decode back to an equal request.
    CLIRequest full = request;
    full.reason = "r\"é\n";
    full.processName = "node";
    full.display = false;
    EXPECT_EQ(CLIRequest::decode(full.encode()), full);
}

TEST(CLIRequest, RefusesToEncodeATtlThatIsNotFinite) {
    // Infinities and NaN have no JSON number form, so encode throws instead of producing a body.
    for (double ttl :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        CLIRequest request;
        request.op = CLIRequest::Op::hold;
        request.ttlSeconds = ttl;
        EXPECT_THROW(request.encode(), json::EncodingError) << ttl;
    }
}

TEST(CLIResponse, DecodeTable) {
    struct Case {
        const char* body;
        bool decodes;
    };
    // ok is the one required key and must be a boolean. Counts must be integral numbers,
    // blockingState and anotherUserKeepsAwake must be booleans, appliedTTLSeconds a number, and
    // sleepBlockWarning a string. statusJSON must be a valid base64 string. The keys shown with
    // null read as absent.
    const Case cases[] = {
        {R"({"ok":true})", true},
        {R"({"ok":false,"error":"paused","extra":{}})", true},
        {R"({})", false},
        {R"({"ok":null})", false},
        {R"({"ok":1})", false},
        {R"({"ok":"true"})", false},
        {R"([true])", false},
        {R"({"ok":true,"assertionCount":3.0})", true},
        {R"({"ok":true,"assertionCount":3.5})", false},
        {R"({"ok":true,"assertionCount":true})", false},
        {R"({"ok":true,"releasedCount":"2"})", false},
        {R"({"ok":true,"blockingState":0})", false},
        {R"({"ok":true,"appliedTTLSeconds":false})", false},
        {R"({"ok":true,"statusJSON":"not base64!"})", false},
        {R"({"ok":true,"statusJSON":12})", false},
        {R"({"ok":true,"displayApplied":null,"statusJSON":null,"error":null})", true},
        {R"({"ok":true,"sleepBlockWarning":null})", true},
        {R"({"ok":true,"sleepBlockWarning":false})", false},
        {R"({"ok":true,"anotherUserKeepsAwake":"yes"})", false},
    };
    for (const auto& c : cases) {
        if (c.decodes)
            EXPECT_NO_THROW(CLIResponse::decode(c.body)) << c.body;
        else
            EXPECT_THROW(CLIResponse::decode(c.body), json::DecodingError) << c.body;
    }
}

TEST(CLIResponse, EmptyResponseEncodesOnlyOk) {
    CLIResponse response;
    response.ok = true;
    // The exact string pins the compact form: no spaces, and nothing written for unset fields.
    EXPECT_EQ(response.encode(), R"({"ok":true})");
    EXPECT_EQ(CLIResponse::decode(response.encode()), response);
}

TEST(CLIResponse, EncodesBlockingAsBlockingStateAndRoundTripsEveryField) {
    CLIResponse response;
    response.ok = true;
    response.error = "e";
    response.blocking = true;
    response.assertionCount = 2;
    // The explicit length of 14 keeps the embedded NUL and the byte after it, which a plain C
    // string would drop, because statusJSON carries raw bytes.
    response.statusJSON = std::string("{\"a\":\"x/y\"}\0\xff", 14);
    response.warning = "w";
    response.holdKey = "hold:0A1B2C3D";
    response.appliedTTLSeconds = 3600;
    response.releasedCount = 0;
    response.displayApplied = false;
    response.sleepBlockWarning = "not in place";
    response.anotherUserKeepsAwake = true;
    const Json object = json::parse(response.encode());
    EXPECT_EQ(object.at("sleepBlockWarning"), "not in place");
    EXPECT_EQ(object.at("anotherUserKeepsAwake"), true);
    // blocking goes out under blockingState; a key named blocking on input is ignored and leaves
    // the field unset.
    EXPECT_TRUE(object.contains("blockingState"));
    EXPECT_FALSE(object.contains("blocking"));
    // statusJSON goes out as the base64 of its bytes, not as nested JSON.
    EXPECT_EQ(object.at("statusJSON"), base64::encode(std::string_view(*response.statusJSON)));
    EXPECT_EQ(CLIResponse::decode(response.encode()), response);
    EXPECT_EQ(CLIResponse::decode(R"({"ok":true,"blocking":true})").blocking, std::nullopt);
}

TEST(CLIResponse, StatusJsonIsStandardPaddedBase64) {
    const auto decoded = CLIResponse::decode(R"({"ok":true,"statusJSON":"e30="})");
    // Padding is accepted on input and written on output.
    EXPECT_EQ(decoded.statusJSON, "{}");
    CLIResponse response;
    response.ok = true;
    response.statusJSON = "{}";
    EXPECT_EQ(json::parse(response.encode()).at("statusJSON"), "e30=");
    // "+" and "/" of the standard alphabet survive the slash escaping.
    response.statusJSON = "\xfb\xff";
    // The '/' of the encoding appears escaped in the body, yet decoding restores the same two
    // bytes.
    EXPECT_NE(response.encode().find(R"(+\/8=)"), std::string::npos) << response.encode();
    EXPECT_EQ(CLIResponse::decode(response.encode()).statusJSON, "\xfb\xff");
}

TEST(CLIResponse, RefusesToEncodeAnAppliedTtlThatIsNotFinite) {
    CLIResponse response;
    response.ok = true;
    // A NaN appliedTTLSeconds is refused just like a non-finite ttl in a request.
    response.appliedTTLSeconds = std::nan("");
    EXPECT_THROW(response.encode(), json::EncodingError);
}

}  // namespace
}  // namespace velantrix
