// A short fuzz run over what an update brings from outside: mutated feeds, keys and signatures
// never crash their readers, and mutated archives (compressed or not) never crash the unpacker
// nor put anything outside its folder (the sanitizer build watches memory and undefined
// behaviour).
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mutator.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/update_archive.hpp"
#include "updater/extract.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A key file and a signature file of minisign's form (their contents need not verify).
std::string key_file() {
  return "untrusted comment: minisign public key 0123456789ABCDEF\n" + base64("Ed" + std::string(8, 'k') + std::string(32, 'p')) + "\n";
}
std::string signature_file(const char* algorithm) {
  return "untrusted comment: signature from minisign secret key\n" +
         base64(algorithm + std::string(8, 'k') + std::string(64, 's')) +
         "\ntrusted comment: timestamp:1700000000\tfile:update.tar.gz\n" + base64(std::string(64, 'g')) + "\n";
}

TEST(UpdateFeedFuzz, MutatedFeedsKeysAndSignaturesAreReadOrRefused) {
  ASSERT_GE(sodium_init(), 0);
  const std::string signature = signature_file("ED");
  testing::Mutator feeds(
      {R"({"version":"0.4.0","notes":"Faster start","pub_date":"2025-03-01T10:00:00Z","platforms":{"linux-x86_64":{"url":"https://updates.example.test/update.tar.gz","signature":")" +
           base64(signature) + R"("}}})",
       R"({"version":"v1.2.3-beta.1+build.5","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"z"},"linux-x86_64":{"url":"https://u/v","signature":"w"}}})"},
      20260214);
  for (int i = 0; i < 5000; ++i) {
    const std::string feed = feeds.next();
    if (auto release = read_feed(feed)) {
      EXPECT_FALSE(release->version.text().empty()) << feed;
    }
  }
  testing::Mutator keys({key_file(), base64(key_file()), signature, base64(signature), signature_file("Ed")}, 20260215);
  const PublicKey key = read_public_key(key_file()).value();
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "update.tar.gz";
  testing::write_file(file, "contents");
  for (int i = 0; i < 5000; ++i) {
    const std::string text = keys.next();
    (void)read_public_key(text);
    if (auto sig = read_signature(text)) {
      EXPECT_FALSE(verify_file(key, *sig, file)) << "made-up signatures never verify";
    }
  }
}

// Every path below `root`, relative, sorted; the folder `skip` is listed but not entered.
std::vector<std::string> tree(const fs::path& root, const fs::path& skip) {
  std::vector<std::string> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    all.push_back(it->path().lexically_relative(root).string());
    if (it->path() == skip) it.disable_recursion_pending();
  }
  std::ranges::sort(all);
  return all;
}

// The entries below `dir` whose path, links followed, leads outside it.
std::vector<std::string> leading_out(const fs::path& dir) {
  const fs::path root = fs::canonical(dir);
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(e.path(), ec);
    if (!ec && real.lexically_relative(root).string().starts_with("..")) out.push_back(e.path().string());
  }
  return out;
}

TEST(UpdateArchiveFuzz, MutatedArchivesNeverReachOutsideTheirFolder) {
  const std::vector<testing::ArchiveEntry> entries = {{"./", AE_IFDIR},
                                                      {"./nimbrel", AE_IFREG, "#!/bin/sh\necho 0.4.0\n"},
                                                      {"./lib", AE_IFDIR},
                                                      {"./lib/data.bin", AE_IFREG, std::string(3000, 'd')},
                                                      {"./lib/same.bin", AE_IFREG, {}, {}, "lib/data.bin"},
                                                      {"./lib/tool", AE_IFLNK, {}, "../nimbrel"},
                                                      {"./lib/s", AE_IFLNK, {}, "."}};
  // Raw tars mutate their headers; compressed ones, their deflate stream and gzip trailer.
  testing::Mutator archives({testing::archive_bytes(entries, false), testing::archive_bytes(entries, true)}, 20260216);
  testing::TempDir tmp;
  const fs::path into = tmp.path() / "in";
  testing::write_file(tmp.path() / "secret", "secret");
  const fs::path file = tmp.path() / "mutant.tar.gz";
  const std::vector<std::string> around = {"in", "mutant.tar.gz", "secret"};
  for (int i = 0; i < 300; ++i) {
    fs::remove_all(into);
    fs::create_directories(into);
    testing::write_file(file, archives.next());
    (void)extract_tar_gz(file, into, {.max_bytes = 1 << 20, .max_entries = 1000});
    ASSERT_EQ(tree(tmp.path(), into), around) << "mutant " << i;
    ASSERT_EQ(testing::read_file(tmp.path() / "secret"), "secret") << "mutant " << i;
    ASSERT_EQ(leading_out(into), std::vector<std::string>{}) << "mutant " << i;
  }
}

}  // namespace
}  // namespace nimbrel::updater
