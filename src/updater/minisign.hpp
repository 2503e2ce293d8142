#pragma once
// Signatures in minisign's format, checked with libsodium (whose headers stay in
// minisign.cpp): Ed25519 over the file ("Ed") or over its BLAKE2b-512 hash ("ED"), the key id
// of the signing key, and the global signature over the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nimbrel::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key: a key file ("untrusted comment: …" and the key line), that file in base64, or
// the key line alone.
Result<PublicKey> read_public_key(std::string_view text);

// A signature file (".minisig": untrusted comment, signature, trusted comment, global
// signature), or that file in base64.
Result<Signature> read_signature(std::string_view text);

// Checks the file against the signature and the key: the key ids match, the signature covers
// the file's contents, the global signature covers the signature and its trusted comment.
// Files signed in the older "Ed" form are read whole into memory.
Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace nimbrel::updater
