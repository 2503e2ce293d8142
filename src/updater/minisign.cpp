/*
 * Parses minisign public keys and signatures and checks a file against them with libsodium. Both
 * parsers first unwrap their input to plain text, then take fixed byte ranges out of the decoded
 * base64 lines, after checking the decoded length. Verification compares key ids, then checks the
 * signature over the file or its hash, then the global signature over the first signature and the
 * trusted comment. The three entry points each make sure libsodium is initialised before they use
 * it.
 */
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <format>
#include <algorithm>
#include <optional>
#include <vector>

#include "core/file_read.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is the exact text the global signature
// covers.
constexpr std::string_view kTrusted = "trusted comment: ";

Result<void> sodium_ready() {
  // The static makes the call run once, even with several threads. sodium_init gives 1 when the
  // library was initialised already, so only a negative value is a failure.
  static const int status = sodium_init();
  if (status < 0) return fail("libsodium could not be initialised");
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Standard base64 (with padding), all of it.
std::optional<std::string> base64(std::string_view text) {
  text = trim(text);
  // Decoded base64 is shorter than its text, so a buffer of the text's length is enough; it is cut
  // to the real length below.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character that is not base64 and still
  // reports success. Comparing `end` with the end of the text is what refuses trailing garbage.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line, but blank lines inside the text are kept: "a\n\nb\n"
  // gives "a", "" and "b". The views point into `text`, which must outlive them.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A text given as itself when it starts with an untrusted comment, else as its base64.
std::optional<std::string> comment_file(std::string_view text) {
  if (trim(text).starts_with(kUntrusted)) return std::string(trim(text));
  auto decoded = base64(text);
  if (decoded && trim(*decoded).starts_with(kUntrusted)) return std::string(trim(*decoded));
  return std::nullopt;
}

// Copies exactly N bytes, the size of the target, without looking at the length of `from`; callers
// check the decoded size beforehand.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian number in upper-case hex.
  std::string s;
  // Starts from the last byte: an id stored as 01 02 03 04 05 06 07 08 prints as
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) s += std::format("{:02X}", *it);
  return s;
}

// The BLAKE2b-512 hash of a file, read piece by piece.
Result<std::array<std::uint8_t, 64>> blake2b_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::last_os_error().context(std::format("opening {}", file.string())));
  crypto_generichash_state state;
  // No key is used. The output length given here must equal the one given to the final call: 64
  // bytes, the size of `hash`.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried; zero bytes means the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os_error().context(std::format("reading {}", file.string())));
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
  NIMBREL_TRY(sodium_ready());
  std::string_view line = trim(text);
  auto file = comment_file(text);
  if (file) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return fail("the update key file has no key line");
    line = lines[1];
  }
  auto raw = base64(line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and
  // 10 below.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return fail("the update key is not a minisign public key");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  NIMBREL_TRY(sodium_ready());
  auto file = comment_file(text);
  if (!file) return fail("the update's signature is not in minisign's format");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted))
    return fail("the update's signature is not in minisign's format");
  auto sig = base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The case of the
  // second letter chooses between the whole file ("Ed") and its hash ("ED").
  if (!sig || sig->size() != 74 || !(sig->starts_with("Ed") || sig->starts_with("ED")))
    return fail("the update's signature is not in minisign's format");
  auto global = base64(lines[3]);
  if (!global || global->size() != 64) return fail("the update's trusted comment has no valid signature");
  Signature s;
  s.prehashed = sig->starts_with("ED");
  copy_to(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(s.signature, std::string_view(*sig).substr(10, 64));
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(s.global_signature, *global);
  return s;
}

Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  NIMBREL_TRY(sodium_ready());
  // Checked first so that a signature by another key is reported with both ids, not as a mismatch
  // of the contents.
  if (key.key_id != sig.key_id)
    return fail(std::format("the update was signed with another key (key id {}, expected {})", hex_id(sig.key_id),
                            hex_id(key.key_id)));
  bool good = false;
  if (sig.prehashed) {
    auto hash = NIMBREL_TRY(blake2b_file(file));
    // The 64 hash bytes are themselves the signed message; libsodium returns 0 for a match.
    good = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    auto whole = NIMBREL_TRY(read_whole_file(file));
    if (!whole) return fail(std::format("{} is missing", file.string()));
    good = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(whole->data()),
                                       whole->size(), key.key.data()) == 0;
  }
  if (!good) return fail("the update's signature does not match the archive");
  // The message is the 64 raw signature bytes followed directly by the comment, so a 20-character
  // comment makes 84 bytes. The prefix is not part of it.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("the update's trusted comment does not match its signature");
  return {};
}

}  // namespace nimbrel::updater
