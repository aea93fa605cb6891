// Strict base64 (RFC 4648) shared by the whole program: the standard alphabet ("+", "/")
// for PEM bodies and the mail server's settings, the URL-safe one ("-", "_") for ACME.
//
// Decoding is strict: only characters of the chosen alphabet, no white space, and the
// encoding must be canonical (the unused low bits of the last character are zero). With
// `padded` the text must be padded with "=" to a multiple of four; without it no "=" may
// appear at all. Any violation throws quillon::Error with a short description.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool pad = true);
std::string base64_encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool pad = true);

// Throws quillon::Error on any text that is not the canonical encoding of some bytes.
std::vector<uint8_t> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                   bool padded = true);

// Shorthands for ACME: URL-safe alphabet, no padding.
inline std::string base64url_encode(std::span<const uint8_t> data) {
  return base64_encode(data, Base64Alphabet::UrlSafe, false);
}
inline std::string base64url_encode(std::string_view data) {
  return base64_encode(data, Base64Alphabet::UrlSafe, false);
}
inline std::vector<uint8_t> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, false);
}

}  // namespace quillon
