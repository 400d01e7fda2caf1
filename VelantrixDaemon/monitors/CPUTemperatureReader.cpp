/*
 * Keeps only sensor values strictly inside the plausibility window and averages them; for example
 * 40, 130 and NaN give 40.
 */
#include "VelantrixDaemon/monitors/CPUTemperatureReader.hpp"

namespace velantrix {

bool CPUTemperatureReader::isPlausible(double celsius) {
    return celsius > minPlausibleCelsius && celsius < maxPlausibleCelsius;
}

std::optional<double> CPUTemperatureReader::plausibleMean(const std::vector<double>& celsius) {
    double sum = 0;
    int count = 0;
    for (double value : celsius) {
        if (!isPlausible(value))
            continue;
        sum += value;
        ++count;
    }
    // Every value was dropped, or none was given: absent rather than a division by zero.
    if (count == 0)
        return std::nullopt;
    return sum / count;
}

}  // namespace velantrix
