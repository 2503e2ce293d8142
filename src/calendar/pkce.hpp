#pragma once
// The random values of one OAuth authorisation (RFC 7636's code verifier with its S256
// challenge, and the state), and Base64 (OpenSSL stays inside pkce.cpp).
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nimbrel::calendar::oauth {

struct Pkce {
  std::string verifier;   // 43 characters of the unreserved set (32 random bytes, Base64url)
  std::string challenge;  // Base64url of the verifier's SHA-256, without padding
};

// A fresh verifier and its challenge. Fails only when the system has no randomness to give.
Result<Pkce> new_pkce();
// The S256 challenge of a verifier.
std::string s256_challenge(std::string_view verifier);
// A fresh state value: 22 characters (16 random bytes, Base64url).
Result<std::string> new_state();

// Standard Base64 with padding (RFC 4648 section 4).
std::string base64(std::span<const unsigned char> bytes);
// The URL-safe alphabet without padding (section 5).
std::string base64url(std::span<const unsigned char> bytes);

}  // namespace nimbrel::calendar::oauth
