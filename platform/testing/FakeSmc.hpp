#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/SmcTransport.hpp"

namespace velantrix::testing {

// A System Management Controller in memory, answering the driver's structure: key info (9), read
// value (5) and key at index (8), with "#KEY" giving the number of keys (big-endian). Keys are
// enumerated in the order they were added.
class FakeSmc final : public SmcTransport {
  public:
    struct Key {
        std::string type;
        std::uint32_t size = 0;
        std::vector<std::uint8_t> bytes;
    };

    bool present = true;                // false: there is no controller to open
    bool refuseOpen = false;            // the controller refuses the connection
    bool enumerable = true;             // false: "#KEY" cannot be read
    std::set<std::string> failInfo;     // key info calls for these keys fail
    std::set<std::string> failRead;     // value reads of these keys fail
    std::set<std::uint32_t> failIndex;  // key-at-index calls for these indexes fail
    int opens = 0;
    int calls = 0;

    void add(const std::string& key, const std::string& type, std::vector<std::uint8_t> bytes);
    void addSp78(const std::string& key, double celsius);
    void addFloat(const std::string& key, float celsius);
    void remove(const std::string& key);
    // Drops the connection, as when the driver went away.
    void disconnect() { open_ = false; }

    static std::vector<std::uint8_t> sp78Bytes(double value);
    static std::vector<std::uint8_t> floatBytes(float value);

    bool open() override;
    bool isOpen() const override { return open_; }
    std::optional<Block> call(const Block& request) override;

  private:
    std::map<std::string, Key> keys_;
    std::vector<std::string> order_;
    bool open_ = false;
};

}  // namespace velantrix::testing
