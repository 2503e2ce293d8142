/*
 * Makes the PKCE pair and the state from OpenSSL's random generator, and encodes them as text that
 * fits in a URL unescaped. A failed draw is passed up as an error before anything is encoded.
 */
#include "calendar/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace nimbrel::calendar::oauth {
namespace {

template <std::size_t N>
Result<std::array<unsigned char, N>> random_bytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("no random bytes available");
  return bytes;
}

}  // namespace

std::string base64(std::span<const unsigned char> bytes) {
  // EVP_EncodeBlock writes a final NUL and returns the length without it.
  std::string buffer(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()), bytes.data(), static_cast<int>(bytes.size()));
  // For 32 bytes the buffer has 45 characters and n is 44, which cuts off the NUL; empty input
  // gives an empty string.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string base64url(std::span<const unsigned char> bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::string s256_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

Result<Pkce> new_pkce() {
  auto bytes = NIMBREL_TRY(random_bytes<32>());
  Pkce pkce{.verifier = base64url(bytes), .challenge = {}};
  // Hashes the 43-character text, not the 32 raw bytes, because the provider hashes the verifier
  // as it is sent.
  pkce.challenge = s256_challenge(pkce.verifier);
  return pkce;
}

Result<std::string> new_state() {
  auto bytes = NIMBREL_TRY(random_bytes<16>());
  return base64url(bytes);
}

}  // namespace nimbrel::calendar::oauth
