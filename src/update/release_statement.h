// The publisher's signed release statement: what may be installed, named together in one text
// that the publisher signs, so that neither the version nor the installer can be swapped alone.
//
// The statement is a short UTF-8 text of "key: value" lines, each ending in a line feed, in this
// order and nothing else (no blank lines, no carriage returns, no other keys):
//
//     format: kerv-update-statement-1
//     product: Kerv CD Vizoro
//     version: 1.1
//     file: Kerv CD Vizoro v1.1 setup.exe
//     sha256: <the installer's SHA-256, 64 lower-case hexadecimal digits>
//     withdrawn: 1.2 1.2.1                  (optional)
//
// `withdrawn` lists versions the publisher has taken back: a program running one of them may go
// back to this (older) version. Without it, a version older than the running one is never
// offered. The publisher signs the statement's exact bytes with its private key, as
//     openssl dgst -sha256 -sign publisher-key.pem -out "<statement>.sig" "<statement>"
// (tools/make-update-statement does both steps), and serves both beside the version file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updator {

inline constexpr std::string_view kStatementFormat = "kerv-update-statement-1";
// Bounds: a statement or a signature larger than this is refused.
inline constexpr std::size_t kMaxStatementBytes = 4u << 10;
inline constexpr std::size_t kMaxSignatureBytes = 16u << 10;

struct ReleaseStatement {
    std::string product;                 // the program's title, "Kerv CD Vizoro"
    std::string version;                 // dotted digits
    std::string file;                    // the installer's file name, "<product> v<version> setup.exe"
    std::string sha256;                  // 64 lower-case hexadecimal digits
    std::vector<std::string> withdrawn;  // versions this one replaces although it is older
};

// The statement in its one canonical form (what the publisher signs).
std::string statement_text(const ReleaseStatement& statement);

// Reads a statement in exactly the canonical form; nullopt with the reason in `why` otherwise (a
// missing, repeated, unknown or misplaced key, a version that is not dotted digits, a file name
// that is not "<product> v<version> setup.exe", a digest that is not 64 lower-case hex digits).
std::optional<ReleaseStatement> parse_statement(std::string_view text, std::string* why = nullptr);

// The public key (PEM) that statements must be signed with: the built-in one, or the one a test
// set. Empty when the build has none. Safe from any thread.
std::string publisher_key();
void set_publisher_key_for_tests(std::optional<std::string> pem);

// True when `signature` is a valid SHA-256 signature (ECDSA, or RSA PKCS #1 v1.5; DER as openssl
// writes it) of exactly `data` under `public_key_pem`. Otherwise false, with the reason in `why`.
bool verify_signature(std::string_view data, std::string_view signature, std::string_view public_key_pem,
                      std::string* why = nullptr);

// The statement `text` when `signature` is the publisher's signature of it and it is a statement
// for `product`; nullopt with the reason in `why` otherwise.
std::optional<ReleaseStatement> verified_statement(std::string_view text, std::string_view signature,
                                                   std::string_view public_key_pem, std::string_view product,
                                                   std::string* why = nullptr);

// The reason of the last OpenSSL failure on this thread, as one line ("no further detail" when
// OpenSSL recorded none); the failure is cleared.
std::string openssl_reason();

}  // namespace updator
