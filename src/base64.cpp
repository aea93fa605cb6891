/*
 * Turns bytes into base64 text and back, each call choosing between the standard and the URL-safe
 * 64-symbol alphabet. Encoding packs every three input bytes into 24 bits and writes four symbols,
 * then writes a last group of one or two bytes as two or three symbols with optional "=". Decoding
 * maps each character through a 256-entry table built at compile time, splits off the padding
 * first, and feeds 6-bit values into a small accumulator that releases a byte whenever eight bits
 * have gathered.
 */
#include "base64.hpp"

#include <array>

#include "error.hpp"

namespace quillon {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
}

// Marks a byte outside the alphabet in a decode table; it cannot clash with a real symbol value,
// which is always 0 to 63.
constexpr uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

[[noreturn]] void invalid_symbol(char c, size_t offset) {
  throw Error(
      fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(c)), offset));
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet, bool pad) {
  const std::string_view sym = symbols(alphabet);
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8
  // characters, enough with or without padding.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    out.push_back(sym[(n >> 6) & 63]);
    out.push_back(sym[n & 63]);
  }
  const size_t rest = data.size() - i;
  // One leftover byte is 8 bits: two symbols carry them, the second with four zero bits below the
  // data.
  if (rest == 1) {
    const uint32_t n = uint32_t{data[i]} << 16;
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    out.push_back(sym[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), alphabet, pad);
}

std::vector<uint8_t> base64_decode(std::string_view text, Base64Alphabet alphabet, bool padded) {
  const DecodeTable& table = alphabet == Base64Alphabet::UrlSafe ? kUrlSafeTable : kStandardTable;

  // Split off the padding first so the loop below sees only alphabet characters.
  size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) throw Error("Invalid padding");
    size_t pads = 0;
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
    // Padding is only ever needed to fill the last group.
    if (pads > 0 && data_len % 4 + pads != 4) throw Error("Invalid padding");
  }
  // A lone character in the last group holds only 6 bits, less than one byte, so no text of such a
  // length can be an encoding.
  if (data_len % 4 == 1) throw Error("Invalid input length");

  std::vector<uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const uint8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == kInvalid) invalid_symbol(text[i], i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps only the bits not yet emitted; the bit count cycles 6, 12 to 4, 10 to 2, 8 to 0, so
      // acc never holds more than 12 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits of the last character must be zero, else two texts would decode alike.
  if (bits > 0 && acc != 0) {
    throw Error(fmt::format("Invalid last symbol {}, offset {}.",
                            static_cast<unsigned>(static_cast<uint8_t>(text[data_len - 1])), data_len - 1));
  }
  return out;
}

}  // namespace quillon
