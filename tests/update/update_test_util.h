// Helpers of the update tests: a signing key made at test time, a publisher server on the
// loopback interface that serves a version file, an installer and its signature, and a small
// HTTPS server for the report uploads.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/kerv_archive.h"
#include "core/kerv_process.h"
#include "update/release_statement.h"
#include "loopback/loopback_server.h"
#include "test_util.h"

namespace update_test {

// An EC P-256 key pair, made fresh for each test.
class SigningKey {
public:
    SigningKey() : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {}
    // A key read from a PEM private key.
    explicit SigningKey(const std::string& private_pem) : key_(read_private(private_pem), &EVP_PKEY_free) {}
    std::string public_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    }
    std::string private_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    }
    // The signature `openssl dgst -sha256 -sign` makes.
    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::size_t len = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        std::string sig(len, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        sig.resize(len);
        return sig;
    }

private:
    static EVP_PKEY* read_private(const std::string& pem) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (!key) throw std::runtime_error("not a PEM private key");
        return key;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline const std::string kTitle = "Kerv CD Vizoro";

// An installer body of `n` bytes that is not all one value.
inline std::string installer_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
    return out;
}

inline std::string sha256_hex(std::string_view data) {
    kerv_archive::Digest digest;
    digest.update(data.data(), data.size());
    return kerv_archive::Digest::hex(digest.finish());
}

// The publisher's release statement of the installer `body` as version `version`.
inline std::string statement_for(const std::string& version, std::string_view body,
                                 std::vector<std::string> withdrawn = {}) {
    return updator::statement_text(
        {kTitle, version, kTitle + " v" + version + " setup.exe", sha256_hex(body), std::move(withdrawn)});
}

inline const std::string kVersionFilePath = "/files/update files/Kerv CD Vizoro Version.txt";
inline const std::string kStatementPath = "/files/update files/Kerv CD Vizoro Release.txt";

// Serves the release statement `text` and its signature beside the version file (the signature
// 404 when empty).
inline void serve_statement(kerv_test::LoopbackServer& server, const std::string& text, const std::string& signature) {
    server.serve(kStatementPath, text, "text/plain");
    if (signature.empty())
        server.serve(kStatementPath + ".sig", "not found", "text/plain", 404);
    else
        server.serve(kStatementPath + ".sig", signature, "application/octet-stream");
}

// Serves the release `version` as the publisher does: the version file with `notes`, the
// statement of `body` signed with `key`, and the installer `body` itself.
inline void serve_installer(kerv_test::LoopbackServer& server, const std::string& version, std::string body);
inline void serve_release(kerv_test::LoopbackServer& server, const SigningKey& key, const std::string& version,
                          const std::string& body, const std::string& notes = "New.",
                          std::vector<std::string> withdrawn = {}) {
    server.serve(kVersionFilePath, version + "/" + notes);
    const std::string text = statement_for(version, body, std::move(withdrawn));
    serve_statement(server, text, key.sign(text));
    serve_installer(server, version, body);
}

// Serves "/download.php": `body` as the installer "<title> v<version> setup.exe", 404 for
// anything else.
inline void serve_installer(kerv_test::LoopbackServer& server, const std::string& version, std::string body) {
    const std::string name = kTitle + " v" + version + " setup.exe";
    server.handle("/download.php", [name, body](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("file") == name) {
            res.set_content(body, "application/octet-stream");
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    });
}

// A small HTTPS server on 127.0.0.1 with a self-signed certificate (made by the openssl program
// at test time) that records the bodies POSTed to it. `ca_bundle()` is the certificate to trust
// (KERV_CA_BUNDLE). available() is false when the openssl program or TLS is missing.
class HttpsServer {
public:
    HttpsServer() {
        const auto cert = (dir_.path() / "cert.pem").string();
        const auto key = (dir_.path() / "key.pem").string();
        try {
            const auto made = kerv_process::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                                 "-keyout", key, "-out", cert});
            if (made.exit_code != 0) return;
        } catch (const std::exception&) {
            return;
        }
        ca_ = cert;
        server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!server_->is_valid()) {
            server_.reset();
            return;
        }
        server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            bodies_.push_back({req.path, req.body});
            res.set_content("ok", "text/plain");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HttpsServer() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    bool available() const { return server_ && server_->is_running(); }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::string& ca_bundle() const { return ca_; }
    std::vector<std::pair<std::string, std::string>> posts() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    TempDir dir_;
    std::string ca_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> bodies_;
};

}  // namespace update_test
