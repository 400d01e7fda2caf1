/*
 * Answers SmcTransport requests from an in-memory key table: it reads each request block and fills
 * a zeroed reply block at fixed byte offsets. Keys live in a map for lookup and in a vector that
 * fixes their index order. The public flags and fail sets make chosen calls fail, and call()
 * answers nothing until open() has succeeded.
 */
#include "platform/testing/FakeSmc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velantrix::testing {
namespace {

// The driver structure's fields, as the controller's documentation lays them out.
std::uint32_t readLE32(const SmcTransport::Block& b, std::size_t at) {
    // Little-endian: bytes 01 02 03 04 starting at `at` give 0x04030201.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void writeLE32(SmcTransport::Block& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Packs up to four characters big-endian, with the first character highest and short text padded
// with zero bytes; text() unpacks the other way and always yields four characters.
std::uint32_t code(const std::string& text) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | static_cast<std::uint8_t>(i < static_cast<int>(text.size()) ? text[i] : 0);
    return v;
}

std::string text(std::uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(v >> shift & 0xFF));
    return out;
}

}  // namespace

void FakeSmc::add(const std::string& key, const std::string& type,
                  std::vector<std::uint8_t> bytes) {
    // A key added again keeps its place in the index order and only has its type, size and bytes
    // replaced.
    if (!keys_.count(key))
        order_.push_back(key);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    keys_[key] = Key{type, size, std::move(bytes)};
}

void FakeSmc::addSp78(const std::string& key, double celsius) {
    add(key, "sp78", sp78Bytes(celsius));
}

void FakeSmc::addFloat(const std::string& key, float celsius) {
    add(key, "flt ", floatBytes(celsius));
}

void FakeSmc::remove(const std::string& key) {
    keys_.erase(key);
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
}

std::vector<std::uint8_t> FakeSmc::sp78Bytes(double value) {
    // Signed 8.8 fixed point, high byte first: 45.5 gives 11648, bytes 0x2D 0x80, and -1.0 gives
    // 0xFF 0x00.
    const auto fixed = static_cast<std::int16_t>(std::lround(value * 256));
    const auto raw = static_cast<std::uint16_t>(fixed);
    return {static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw & 0xFF)};
}

std::vector<std::uint8_t> FakeSmc::floatBytes(float value) {
    std::uint32_t raw;
    // The float's bit pattern, sent low byte first: 1.0f is 0x3F800000, so the bytes are 00 00 80
    // 3F.
    std::memcpy(&raw, &value, 4);
    return {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
            static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
}

bool FakeSmc::open() {
    // Every attempt is counted, and an open connection stays open whatever present and refuseOpen
    // say.
    ++opens;
    if (open_)
        return true;
    if (!present || refuseOpen)
        return false;
    open_ = true;
    return true;
}

std::optional<SmcTransport::Block> FakeSmc::call(const Block& request) {
    ++calls;
    if (!open_)
        return std::nullopt;
    Block reply{};
    const std::string key = text(readLE32(request, 0));
    // The command byte sits at offset 42; key-at-index reads its index at offset 44 and needs no
    // key to exist.
    const std::uint8_t command = request[42];
    if (command == 8) {  // key at index
        const std::uint32_t index = readLE32(request, 44);
        if (failIndex.count(index) || index >= order_.size())
            return std::nullopt;
        writeLE32(reply, 0, code(order_[index]));
        return reply;
    }
    Key found;
    // "#KEY" is not stored; its count comes from the current order, so three keys give the bytes
    // 00 00 00 03.
    if (key == "#KEY") {
        if (!enumerable)
            return std::nullopt;
        const auto n = static_cast<std::uint32_t>(order_.size());
        found = {
            "ui32",
            4,
            {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}};
    } else {
        auto it = keys_.find(key);
        if (it == keys_.end())
            return std::nullopt;
        found = it->second;
    }
    if (command == 9) {  // key info
        // This is checked after the lookup, so an unknown key fails whether or not it is listed
        // here.
        if (failInfo.count(key))
            return std::nullopt;
        writeLE32(reply, 0, code(key));
        writeLE32(reply, 28, found.size);
        writeLE32(reply, 32, code(found.type));
        return reply;
    }
    if (command == 5) {  // read value
        // The size the request gives at offset 28 must match the key's size; at most 32 value
        // bytes go out, starting at offset 48.
        if (failRead.count(key) || readLE32(request, 28) != found.size)
            return std::nullopt;
        writeLE32(reply, 0, code(key));
        std::copy_n(found.bytes.begin(), std::min<std::size_t>(found.bytes.size(), 32),
                    reply.begin() + 48);
        return reply;
    }
    return std::nullopt;
}

}  // namespace velantrix::testing
