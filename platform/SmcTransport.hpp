#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velantrix {

// The System Management Controller's driver interface: one structure of fixed layout passed to
// the driver and back (see SMCReader for the layout and the commands).
class SmcTransport {
  public:
    static constexpr std::size_t blockSize = 80;
    using Block = std::array<std::uint8_t, blockSize>;

    virtual ~SmcTransport() = default;
    // Connects to the controller unless already connected. False when there is no controller or
    // it refuses the connection; a later call tries again.
    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    // Sends the request and returns the driver's reply; absent when the call fails.
    virtual std::optional<Block> call(const Block& request) = 0;
};

}  // namespace velantrix
