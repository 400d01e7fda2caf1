/*
 * Converts a 16-byte identifier to and from its 36-character text form, and makes random ones.
 * random() fills all 16 bytes from the platform's random source, then overwrites the version and
 * variant bits. parse() accepts hex digits in either case, while string() always writes upper
 * case, so parse(u.string()) gives back u.
 */
#include "shared/model/Uuid.hpp"

#include "platform/Random.hpp"

namespace velantrix {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

Uuid Uuid::random() {
    Uuid id;
    const auto bytes = randomBytes(16);
    for (std::size_t i = 0; i < 16; ++i)
        id.bytes[i] = bytes[i];
    // Keeps the low nibble of byte 6 and sets its high nibble to 4, which marks a version 4
    // identifier. The next line keeps the low six bits of byte 8 and sets the top two to binary
    // 10, the standard variant.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    Uuid id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Each pair of hex characters yields one byte. The four hyphens sit between groups of 8,
        // 4, 4, 4 and 12 digits, so exactly 16 bytes are filled.
        id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return id;
}

std::string Uuid::string() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace velantrix
