#pragma once
// A loopback HTTPS server for the HTTP client's users: cpp-httplib over OpenSSL with a
// certificate authority and a server certificate made afresh for each server (for 127.0.0.1,
// localhost and any host names the test names). `trust()` gives the HTTP client's test seam that
// trusts the authority and sends requests for those host names here, so code that talks to a
// fixed web address can be pointed at the server without changing the address.
//
// Register the handlers on `routes()` first, then `start()`. Links cpp-httplib and OpenSSL.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <format>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http/test_seam.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::testing {

// PEM texts of a fresh authority and a server certificate it signed.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

namespace https_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificate: %s failed\n", what);
    std::abort();
  }
}

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Cert new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  return cert;
}

inline std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace https_detail

// An authority and a server certificate for 127.0.0.1, localhost and `host_names`.
inline TestCertificates make_test_certificates(const std::vector<std::string>& host_names) {
  using namespace https_detail;
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  check(ca_key && key, "making a key");

  Cert ca = new_cert(ca_key.get(), "Nimbrel test authority", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  Cert cert = new_cert(key.get(), "127.0.0.1", 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& host : host_names) names += ",DNS:" + host;
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the certificate");

  return TestCertificates{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

class HttpsServer {
 public:
  // A server whose certificate also names `host_names` (which `trust()` routes here).
  explicit HttpsServer(std::vector<std::string> host_names = {})
      : host_names_(std::move(host_names)),
        certs_(make_test_certificates(host_names_)),
        server_(httplib::SSLServer::PemMemory{certs_.cert_pem.c_str(), certs_.cert_pem.size(), certs_.key_pem.c_str(),
                                              certs_.key_pem.size(), nullptr, 0, nullptr}) {
    std::ofstream(ca_file()) << certs_.ca_pem;
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Where handlers are registered, before `start()`.
  httplib::Server& routes() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // "https://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const { return std::format("https://127.0.0.1:{}", port_); }
  // The authority's certificate, a PEM file.
  std::filesystem::path ca_file() const { return dir_.path() / "test-ca.pem"; }

  // The seam that trusts this server and routes its host names (port 443) here; after `start()`.
  http::test_seam::Settings trust() const {
    if (port_ == 0) std::abort();
    http::test_seam::Settings s;
    s.extra_ca_file = ca_file();
    for (const auto& host : host_names_) s.routes.push_back({host, 443, "127.0.0.1", port_});
    return s;
  }

 private:
  TempDir dir_;
  std::vector<std::string> host_names_;
  TestCertificates certs_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

// Installs an HTTP client seam until the end of the scope.
class ScopedSeam {
 public:
  explicit ScopedSeam(http::test_seam::Settings settings) { http::test_seam::install(std::move(settings)); }
  ~ScopedSeam() { http::test_seam::clear(); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
};

}  // namespace nimbrel::testing
