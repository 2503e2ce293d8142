#pragma once
// Update archives for the tests: a small program tree packed with tar, key pairs made by the
// minisign tool (no password) and signatures made by it, and the feed "latest.json" with the
// archive on a loopback HTTPS server that the HTTP client's test seam reaches under the name
// "updates.example.test". Links cpp-httplib and OpenSSL.
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/https_server.hpp"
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

// A program tree ("nimbrel", "nimbrel-app", "nimbrel-ics-reader", "lib/notes.txt", the link
// "lib/program") packed as a .tar.gz in `work` and a fresh key; the server answers
// "https://updates.example.test/PATH" from the files given to `serve_file`, 404 for others.
class UpdateFixture {
 public:
  std::filesystem::path work;
  MinisignKeys keys;
  std::string archive;  // the archive's bytes

  explicit UpdateFixture(std::filesystem::path dir) : work(std::move(dir)) {
    EXPECT_GE(sodium_init(), 0);
    namespace fs = std::filesystem;
    fs::create_directories(work / "tree" / "lib");
    write_file(work / "tree" / "nimbrel", "#!/bin/sh\necho 0.4.0\n");
    write_file(work / "tree" / "nimbrel-app", "#!/bin/sh\necho app 0.4.0\n");
    write_file(work / "tree" / "nimbrel-ics-reader", "#!/bin/sh\nexit 0\n");
    write_file(work / "tree" / "lib" / "notes.txt", "notes\n");
    fs::create_symlink("../nimbrel", work / "tree" / "lib" / "program");
    ::chmod((work / "tree" / "nimbrel").c_str(), 0700);
    EXPECT_EQ(std::system(std::format("tar -C {} -czf {} .", shell_quote(work / "tree"), shell_quote(archive_path())).c_str()), 0);
    archive = read_file(archive_path());
    keys = make_minisign_keys(work, "release");
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++gets_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    server_.start();
    seam_.emplace(server_.trust());
  }

  std::filesystem::path archive_path() const { return work / "update.tar.gz"; }
  static std::string url(const std::string& path) { return "https://updates.example.test/" + path; }
  std::string feed_url() const { return url("latest.json"); }
  std::string good_signature() { return minisign_sign(keys, archive_path()); }

  void serve_file(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    files_["/" + path] = {status, std::move(body)};
  }
  int gets(const std::string& path) {
    std::lock_guard lock(mu_);
    return gets_["/" + path];
  }

  // Serves a feed offering `version` for `platform` with the signature text given, and the
  // archive's bytes.
  void serve(const std::string& version, const std::string& signature, const std::string& platform = "linux-x86_64") {
    nlohmann::json feed = {
        {"version", version},
        {"notes", "Faster start"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{platform, {{"url", url("update.tar.gz")}, {"signature", base64(signature)}}}}}};
    serve_file("latest.json", feed.dump());
    serve_file("update.tar.gz", archive);
  }

 private:
  HttpsServer server_{{"updates.example.test"}};
  std::optional<ScopedSeam> seam_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::map<std::string, int> gets_;
};

}  // namespace nimbrel::testing
