#pragma once
// Update archives for the tests: a small program tree packed with tar, key pairs made by the
// minisign tool (no password) and signatures made by it, and the feed "latest.json" on a
// loopback server (FakeHub).
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_hub.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::testing {

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string shell_quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A key pair made by minisign.
struct MinisignKeys {
  std::filesystem::path pub, sec;
  // The public key as the build setting gives it: the key file in base64.
  std::string setting() const { return base64(read_file(pub)); }
};

inline MinisignKeys make_minisign_keys(const std::filesystem::path& dir, const std::string& name) {
  MinisignKeys k{dir / (name + ".pub"), dir / (name + ".key")};
  EXPECT_EQ(std::system(std::format("minisign -G -W -p {} -s {} >/dev/null", shell_quote(k.pub), shell_quote(k.sec)).c_str()), 0);
  return k;
}

// Signs `file` (over its hash, or over the file itself when `legacy`) with the trusted comment
// "nimbrel update"; answers the signature file's text.
inline std::string minisign_sign(const MinisignKeys& k, const std::filesystem::path& file, bool legacy = false) {
  std::filesystem::path sig = file.string() + ".minisig";
  std::filesystem::remove(sig);
  EXPECT_EQ(std::system(std::format("minisign -S {} -s {} -m {} -t 'nimbrel update' >/dev/null", legacy ? "-l" : "",
                                    shell_quote(k.sec), shell_quote(file))
                            .c_str()),
            0);
  return read_file(sig);
}

// A program tree ("nimbrel", "lib/notes.txt", the link "lib/program") packed as a .tar.gz in
// `work`, signed with a fresh key; the feed and archive are served by `hub`.
struct UpdateFixture {
  std::filesystem::path work;
  FakeHub& hub;
  MinisignKeys keys;
  std::string archive;  // the archive's bytes

  UpdateFixture(std::filesystem::path dir, FakeHub& h) : work(std::move(dir)), hub(h) {
    EXPECT_GE(sodium_init(), 0);
    namespace fs = std::filesystem;
    fs::create_directories(work / "tree" / "lib");
    write_file(work / "tree" / "nimbrel", "#!/bin/sh\necho 0.4.0\n");
    write_file(work / "tree" / "lib" / "notes.txt", "notes\n");
    fs::create_symlink("../nimbrel", work / "tree" / "lib" / "program");
    ::chmod((work / "tree" / "nimbrel").c_str(), 0700);
    EXPECT_EQ(std::system(std::format("tar -C {} -czf {} .", shell_quote(work / "tree"), shell_quote(archive_path())).c_str()), 0);
    archive = read_file(archive_path());
    keys = make_minisign_keys(work, "release");
  }

  std::filesystem::path archive_path() const { return work / "update.tar.gz"; }
  std::string feed_url() const { return hub.base_url() + "latest.json"; }
  std::string good_signature() { return minisign_sign(keys, archive_path()); }

  // Serves a feed offering `version` for `platform` with the signature text given, and the
  // archive's bytes.
  void serve(const std::string& version, const std::string& signature, const std::string& platform = "linux-x86_64") {
    nlohmann::json feed = {
        {"version", version},
        {"notes", "Faster start"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{platform, {{"url", hub.base_url() + "update.tar.gz"}, {"signature", base64(signature)}}}}}};
    hub.serve("latest.json", {.body = feed.dump()});
    hub.serve("update.tar.gz", {.body = archive});
  }
};

}  // namespace nimbrel::testing
