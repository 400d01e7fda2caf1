#pragma once

#include <optional>
#include <vector>

namespace velantrix {

// Gives the CPU temperature in degrees Celsius: the mean of every sensor that reads plausibly.
class CPUTemperatureReader {
  public:
    // A sensor value is kept only strictly inside this window.
    static constexpr double minPlausibleCelsius = 5.0;
    static constexpr double maxPlausibleCelsius = 120.0;

    virtual ~CPUTemperatureReader() = default;
    // Prepares the reader (connects to the sensors); false when that failed. Reading tries again.
    virtual bool open() = 0;
    // Absent when no sensor gives a plausible value. May run on two threads at once (a read that
    // a wedged driver holds up, and one behind it).
    virtual std::optional<double> readCPUTemperature() = 0;

    // Strictly between the window's ends (a NaN is not).
    static bool isPlausible(double celsius);
    // The arithmetic mean of the plausible values; absent when there is none.
    static std::optional<double> plausibleMean(const std::vector<double>& celsius);
};

}  // namespace velantrix
