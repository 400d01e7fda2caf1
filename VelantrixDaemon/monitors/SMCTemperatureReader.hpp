#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelantrixDaemon/monitors/CPUTemperatureReader.hpp"
#include "platform/SmcTransport.hpp"

namespace velantrix {

// The CPU temperature from the System Management Controller. Finds the CPU sensor keys once by
// enumerating the controller's keys (falling back to five fixed keys), then reads the mean of
// every sensor that gives a plausible value. Logs nothing; every failure is an absent value. One
// read at a time talks to the controller (the connection and the key list are shared): a read
// that comes while another is out waits for it.
//
// Each driver call passes one 80-byte structure (multi-byte fields little-endian, the driver's
// layout): key at 0 (4 bytes), key info data size at 28 (4), data type at 32 (4), command at 42
// (1), index at 44 (4), value bytes at 48 (32). Four-character codes pack their first character
// into the most significant byte.
class SMCReader final : public CPUTemperatureReader {
  public:
    struct KeyInfo {
        std::uint32_t dataSize = 0;
        std::string dataType;
    };
    using ValueBytes = std::array<std::uint8_t, 4>;

    // The driver's commands.
    static constexpr std::uint8_t commandReadValue = 5;
    static constexpr std::uint8_t commandKeyAtIndex = 8;
    static constexpr std::uint8_t commandKeyInfo = 9;
    // Offsets in the structure.
    static constexpr std::size_t keyOffset = 0;
    static constexpr std::size_t dataSizeOffset = 28;
    static constexpr std::size_t dataTypeOffset = 32;
    static constexpr std::size_t commandOffset = 42;
    static constexpr std::size_t indexOffset = 44;
    static constexpr std::size_t valueOffset = 48;

    explicit SMCReader(std::unique_ptr<SmcTransport> transport);

    bool open() override;
    std::optional<double> readCPUTemperature() override;

    std::optional<KeyInfo> readKeyInfo(std::string_view key);
    // The first four value bytes, in the order the controller gives them.
    std::optional<ValueBytes> readKeyValue(std::string_view key, std::uint32_t dataSize);
    // The sensor keys found, once a search found at least one.
    const std::optional<std::vector<std::string>>& cpuSensorKeys() const { return cpuSensorKeys_; }

    // "sp78": signed 16-bit big-endian fixed point over 256; "flt ": little-endian IEEE float.
    // Absent for any other type.
    static std::optional<double> decode(std::string_view dataType, const ValueBytes& bytes);
    static std::uint32_t fourCharCode(std::string_view text);
    // Empty when a byte is not ASCII.
    static std::string fourCharText(std::uint32_t code);

  private:
    // Opens the connection unless it is open. mutex_ held.
    bool connect();
    std::optional<std::vector<std::string>> searchKeys();
    std::optional<SmcTransport::Block> call(std::uint8_t command, std::string_view key,
                                            std::uint32_t dataSize, std::uint32_t index);

    std::mutex mutex_;  // held by open() and by a read
    std::unique_ptr<SmcTransport> transport_;
    std::optional<std::vector<std::string>> cpuSensorKeys_;
};

}  // namespace velantrix
