/*
 * Reads the CPU temperature through an SMC transport. Each request packs a command, key, size and
 * index into one zero-filled block, and fields are read from the reply at fixed offsets. The first
 * read that connects searches for sensor keys and caches them. Later reads fetch each cached key's
 * info, then its value, and decode it by data type. mutex_ keeps open() and readCPUTemperature()
 * from running at once.
 */
#include "VelantrixDaemon/monitors/SMCTemperatureReader.hpp"

#include <cstring>
#include <utility>

namespace velantrix {
namespace {

// The structure's multi-byte fields are little-endian, whatever the host.
std::uint32_t readLE32(const SmcTransport::Block& block, std::size_t at) {
    // The byte at at is least significant: bytes 01 02 00 00 give 0x00000201, which is 513.
    return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
           static_cast<std::uint32_t>(block[at + 2]) << 16 |
           static_cast<std::uint32_t>(block[at + 3]) << 24;
}

void writeLE32(SmcTransport::Block& block, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr const char* kFallbackKeys[] = {"TC0P", "TC0D", "TC0E", "TC0F", "TCXC"};

// An enumeration longer than this is not a real controller's; stop there rather than spend
// billions of driver calls on a corrupt count.
constexpr std::uint32_t kMaxEnumeratedKeys = 65536;

bool startsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can match only at the start, so "Tpx" starts with "Tp" but
    // "xTp" does not.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

SMCReader::SMCReader(std::unique_ptr<SmcTransport> transport) : transport_(std::move(transport)) {}

bool SMCReader::open() {
    std::lock_guard lock(mutex_);
    return connect();
}

bool SMCReader::connect() {
    return transport_->isOpen() || transport_->open();
}

std::uint32_t SMCReader::fourCharCode(std::string_view text) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i)
        code = code << 8 | static_cast<std::uint8_t>(text[i]);
    return code;
}

std::string SMCReader::fourCharText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(code >> shift);
        // Any non-ASCII byte discards the whole code, so a garbled key comes back empty.
        if (byte > 0x7F)
            return {};
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::optional<double> SMCReader::decode(std::string_view dataType, const ValueBytes& bytes) {
    if (dataType == "sp78") {
        // Big-endian, unlike the structure: bytes 2A 80 give 10880 / 256 = 42.5, and FF 00 give
        // -256 / 256 = -1.0.
        const auto raw = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
        return static_cast<std::int16_t>(raw) / 256.0;
    }
    if (dataType == "flt ") {
        const std::uint32_t raw =
            static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        float value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    return std::nullopt;
}

std::optional<SmcTransport::Block> SMCReader::call(std::uint8_t command, std::string_view key,
                                                   std::uint32_t dataSize, std::uint32_t index) {
    // Zero-filled, so fields this call does not set go out as zero.
    SmcTransport::Block request{};
    writeLE32(request, keyOffset, fourCharCode(key));
    writeLE32(request, dataSizeOffset, dataSize);
    request[commandOffset] = command;
    writeLE32(request, indexOffset, index);
    return transport_->call(request);
}

std::optional<SMCReader::KeyInfo> SMCReader::readKeyInfo(std::string_view key) {
    const auto reply = call(commandKeyInfo, key, 0, 0);
    if (!reply)
        return std::nullopt;
    return KeyInfo{readLE32(*reply, dataSizeOffset),
                   fourCharText(readLE32(*reply, dataTypeOffset))};
}

std::optional<SMCReader::ValueBytes> SMCReader::readKeyValue(std::string_view key,
                                                             std::uint32_t dataSize) {
    const auto reply = call(commandReadValue, key, dataSize, 0);
    if (!reply)
        return std::nullopt;
    // Only the first four bytes of the value area are kept, whatever dataSize says.
    return ValueBytes{(*reply)[valueOffset], (*reply)[valueOffset + 1], (*reply)[valueOffset + 2],
                      (*reply)[valueOffset + 3]};
}

std::optional<double> SMCReader::readCPUTemperature() {
    std::lock_guard lock(mutex_);
    if (!connect())
        return std::nullopt;
    // A failed search leaves the cache absent, so the next read searches again.
    if (!cpuSensorKeys_)
        cpuSensorKeys_ = searchKeys();
    if (!cpuSensorKeys_)
        return std::nullopt;
    std::vector<double> values;
    for (const std::string& key : *cpuSensorKeys_) {
        // Reconnects before each key in case the transport closed mid-loop. Keys not exactly four
        // characters long are skipped.
        if (!connect() || key.size() != 4)
            continue;
        const auto info = readKeyInfo(key);
        if (!info)
            continue;
        const auto bytes = readKeyValue(key, info->dataSize);
        if (!bytes)
            continue;
        if (const auto celsius = decode(info->dataType, *bytes))
            values.push_back(*celsius);
    }
    return plausibleMean(values);
}

std::optional<std::vector<std::string>> SMCReader::searchKeys() {
    std::vector<std::string> found;
    std::uint32_t count = 0;
    // The #KEY value holds the key count big-endian. If its info or value cannot be read, count
    // stays 0, nothing is enumerated and only the fixed keys are tried.
    if (const auto info = readKeyInfo("#KEY")) {
        if (const auto bytes = readKeyValue("#KEY", info->dataSize))
            count = static_cast<std::uint32_t>((*bytes)[0]) << 24 |
                    static_cast<std::uint32_t>((*bytes)[1]) << 16 |
                    static_cast<std::uint32_t>((*bytes)[2]) << 8 | (*bytes)[3];
    }
    if (count > kMaxEnumeratedKeys)
        count = kMaxEnumeratedKeys;
    for (std::uint32_t index = 0; index < count; ++index) {
        const auto reply = call(commandKeyAtIndex, {}, 0, index);
        if (!reply)
            continue;
        const std::string key = fourCharText(readLE32(*reply, keyOffset));
        // Only Tp and Te keys of type flt with a plausible current value are kept. An empty text
        // from fourCharText fails both prefixes.
        if (!startsWith(key, "Tp") && !startsWith(key, "Te"))
            continue;
        const auto info = readKeyInfo(key);
        if (!info || info->dataType != "flt ")
            continue;
        const auto bytes = readKeyValue(key, info->dataSize);
        if (!bytes)
            continue;
        const auto celsius = decode(info->dataType, *bytes);
        if (celsius && isPlausible(*celsius))
            found.push_back(key);
    }
    if (!found.empty())
        return found;
    // A fixed key needs only to be readable and of a decodable type; its value is not checked for
    // plausibility here.
    for (const char* key : kFallbackKeys) {
        if (!connect())
            continue;
        const auto info = readKeyInfo(key);
        if (!info)
            continue;
        if (!readKeyValue(key, info->dataSize))
            continue;
        if (info->dataType == "sp78" || info->dataType == "flt ")
            found.push_back(key);
    }
    // Absent rather than empty, so the caller leaves the cache unset and retries.
    if (found.empty())
        return std::nullopt;
    return found;
}

}  // namespace velantrix
