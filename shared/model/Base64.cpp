/*
 * Encodes bytes to standard Base64 with padding, and decodes it strictly. Encoding packs each
 * three input bytes into a 24-bit number and emits four 6-bit alphabet indexes, then pads a one-
 * or two-byte tail. Decoding maps each character back through a reverse table built at compile
 * time. It rejects the whole input on any stray character, misplaced padding or bad length.
 */
#include "shared/model/Base64.hpp"

#include <array>

namespace velantrix::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1 so the decoder can reject it with one
// comparison.
constexpr std::array<int, 256> makeReverse() {
    std::array<int, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kReverse = makeReverse();

template <typename Bytes>
std::string encodeBytes(const Bytes& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
    };
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        // Example: the single byte 0xFF gives n = 0xFF0000, indexes 63 and 48, and the text
        // "/w==".
        const std::uint32_t n = at(i) << 16;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

}  // namespace

std::string encode(const std::vector<std::uint8_t>& bytes) {
    return encodeBytes(bytes);
}
std::string encode(std::string_view bytes) {
    return encodeBytes(bytes);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only in the third or fourth position of the final group; anywhere
            // else it reaches the table, gets -1 and fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // data after padding
            v[k] = kReverse[static_cast<unsigned char>(c)];
            if (v[k] < 0)
                return std::nullopt;
        }
        const std::uint32_t n =
            static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // Each '=' drops one output byte: two give one byte and one gives two, with padded
        // positions counted as zero in n.
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8 & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    }
    return out;
}

}  // namespace velantrix::base64
