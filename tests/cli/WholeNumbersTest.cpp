#include "cli/WholeNumbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace velantrix {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// The tool rounds without the math library; it must give what std::round gives, halves away
// from zero included, on both sides of zero and where a double holds no fraction any more.
TEST(WholeNumbers, RoundedGivesWhatStdRoundGives) {
    const double cases[] = {0.0,
                            -0.0,
                            0.5,
                            -0.5,
                            1.5,
                            -1.5,
                            2.5,
                            -2.5,
                            0.49999999999999994,
                            -0.49999999999999994,
                            1.4999999999999998,
                            4503599627370495.5,
                            -4503599627370495.5,
                            4503599627370497.0,
                            9007199254740993.0,
                            59.99999,
                            1e15 + 0.5,
                            std::nextafter(0.5, 0.0),
                            std::nextafter(-0.5, 0.0)};
    for (const double value : cases)
        EXPECT_EQ(wholeNumbers::rounded(value), static_cast<std::int64_t>(std::round(value)))
            << value;
}

TEST(WholeNumbers, RoundedSaturatesWhatIsNotAWholeNumberOfTheRange) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(wholeNumbers::rounded(infinity), Limits::max());
    EXPECT_EQ(wholeNumbers::rounded(-infinity), Limits::min());
    EXPECT_EQ(wholeNumbers::rounded(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(wholeNumbers::rounded(1e300), Limits::max());
    EXPECT_EQ(wholeNumbers::rounded(-1e300), Limits::min());
    EXPECT_EQ(wholeNumbers::rounded(9223372036854775807.0), Limits::max());
}

}  // namespace
}  // namespace velantrix
