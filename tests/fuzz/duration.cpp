// The duration texts of `velantrix hold --for`: whatever is typed, the answer is a finite,
// non-negative number of seconds or none, and neither case nor surrounding blanks change it.

#include <charconv>
#include <cmath>

#include "shared/policy/ManualHold.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

using namespace velantrix;
using fuzz::check;

namespace {

bool same(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const auto seconds = DurationParser::parse(text);
    if (seconds)
        check(std::isfinite(*seconds) && *seconds >= 0, "a duration is finite and not negative",
              std::to_string(*seconds));
    check(same(DurationParser::parse(upper(text)), seconds), "case does not matter");
    check(same(DurationParser::parse(" \t" + std::string(text) + " "), seconds),
          "surrounding blanks do not matter");

    // A plain number of seconds, written in its shortest form, reads back exactly.
    if (seconds) {
        char buffer[64];
        const auto written = std::to_chars(std::begin(buffer), std::end(buffer), *seconds);
        const std::string plain(buffer, written.ptr);
        check(same(DurationParser::parse(plain), seconds), "a number of seconds reads back", plain);
    }
    return 0;
}
