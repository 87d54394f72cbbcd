/*
 * Turns the publisher's signed text into a ReleaseStatement, and a ReleaseStatement back into
 * text. verified_statement ties the checks together: verify_signature tests the raw bytes against
 * a PEM key, parse_statement then accepts one fixed layout, and the product is compared last. A
 * refusal comes back as false or nullopt, with the reason in `why` if the caller passed one.
 * publisher_key gives the built-in key or a test override, which a mutex guards.
 */
#include "update/release_statement.h"

#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "update/publisher_key_data.h"
#include "update/update_check.h"

namespace updator {

namespace {

std::mutex g_key_mutex;
std::optional<std::string> g_test_key;  // guarded by g_key_mutex

// Upper-case digits are refused because download_installer compares this value as text with the
// lower-case output of file_sha256.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Splits `text` at single blanks; false when a part is empty (two blanks, a leading or trailing
// blank).
bool split_blanks(std::string_view text, std::vector<std::string>& parts) {
    while (true) {
        // Without a further blank, substr takes the whole rest as the last part. "1.0 1.1" gives
        // two parts; with two blanks between them the second part is empty and the split fails.
        const auto blank = text.find(' ');
        const std::string_view part = text.substr(0, blank);
        if (part.empty()) return false;
        parts.emplace_back(part);
        if (blank == std::string_view::npos) return true;
        text.remove_prefix(blank + 1);
    }
}

}  // namespace

// The order of lines must match kKeys in parse_statement. An empty withdrawn list leaves its line
// out, as the parser refuses an empty value; two entries give "withdrawn: 1.0 1.1".
std::string statement_text(const ReleaseStatement& s) {
    std::string text = "format: " + std::string(kStatementFormat) + "\nproduct: " + s.product +
                       "\nversion: " + s.version + "\nfile: " + s.file + "\nsha256: " + s.sha256 + "\n";
    if (!s.withdrawn.empty()) {
        text += "withdrawn:";
        for (const auto& v : s.withdrawn) text += " " + v;
        text += "\n";
    }
    return text;
}

std::optional<ReleaseStatement> parse_statement(std::string_view text, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<ReleaseStatement> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (text.size() > kMaxStatementBytes) return fail("the statement is too long");
    // The final line break guarantees that each search for '\n' in the loop below finds one, so
    // `end + 1` stays within the text.
    if (text.empty() || text.back() != '\n') return fail("the statement does not end with a line break");

    static constexpr std::string_view kKeys[] = {"format", "product", "version", "file", "sha256", "withdrawn"};
    std::string values[std::size(kKeys)];
    std::size_t next = 0;  // the index of the key the next line may carry at the earliest
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos) return fail("a statement line is not \"key: value\"");
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        // The search starts at the first key not yet used, which enforces the order. After
        // "version", a "sha256" line stops at the missing "file". After "sha256", a second "file"
        // line passes over "withdrawn", runs off the end and is refused as unknown or repeated.
        std::size_t index = next;
        while (index < std::size(kKeys) && kKeys[index] != key) {
            // A required key may not be skipped; only "withdrawn" is optional, and it comes last.
            if (kKeys[index] != "withdrawn") return fail("the statement's line \"" + std::string(kKeys[index]) +
                                                         "\" is missing or out of place");
            ++index;
        }
        if (index == std::size(kKeys)) return fail("the statement has an unknown or repeated line");
        if (value.empty() || value.front() == ' ' || value.back() == ' ')
            return fail("the statement's \"" + std::string(key) + "\" is empty or has stray blanks");
        // This also refuses CR LF line endings, since the CR would be the last character of the
        // value.
        for (const char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return fail("the statement's \"" + std::string(key) + "\" holds a control character");
        values[index] = std::string(value);
        next = index + 1;
    }
    // The first five keys are required. A text that ends after "version" leaves `next` at 3, so
    // the message names "file".
    if (next < 5) return fail("the statement's line \"" + std::string(kKeys[next]) + "\" is missing");

    if (values[0] != kStatementFormat) return fail("the statement is not of the format " + std::string(kStatementFormat));
    ReleaseStatement s;
    s.product = values[1];
    s.version = values[2];
    s.file = values[3];
    s.sha256 = values[4];
    if (!is_dotted_version(s.version)) return fail("the statement's version is not a version number");
    if (s.file != s.product + " v" + s.version + " setup.exe")
        return fail("the statement's file is not the installer of its product and version");
    if (!is_sha256_hex(s.sha256)) return fail("the statement's sha256 is not 64 lower-case hexadecimal digits");
    // An empty entry can only mean that the line was absent, because empty values were refused
    // above.
    if (!values[5].empty()) {
        if (!split_blanks(values[5], s.withdrawn)) return fail("the statement's withdrawn versions are malformed");
        for (const auto& v : s.withdrawn)
            if (!is_dotted_version(v)) return fail("the statement's withdrawn versions are not version numbers");
    }
    return s;
}

std::string publisher_key() {
    std::lock_guard lock(g_key_mutex);
    if (g_test_key) return *g_test_key;
    // The size is passed explicitly, so the embedded bytes need no terminating zero.
    return std::string(reinterpret_cast<const char*>(kBuiltInPublisherKey), kBuiltInPublisherKeySize);
}

// nullopt brings the built-in key back. An empty string is still an override, and verify_signature
// then answers as in a build without a key.
void set_publisher_key_for_tests(std::optional<std::string> pem) {
    std::lock_guard lock(g_key_mutex);
    g_test_key = std::move(pem);
}

bool verify_signature(std::string_view data, std::string_view signature, std::string_view public_key_pem,
                      std::string* why) {
    auto fail = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    if (public_key_pem.empty()) return fail("this build has no publisher key to check updates with");
    if (signature.empty()) return fail("the statement has no signature");

    // The BIO reads the caller's memory without copying it, so `public_key_pem` must stay valid
    // until the key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
    if (!bio) return fail("the publisher key could not be read: " + openssl_reason());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
    if (!key) return fail("the publisher key could not be read: " + openssl_reason());

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return fail("the signature check could not start: " + openssl_reason());
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Clears what a failed check left in OpenSSL's per-thread error queue, so a later
    // openssl_reason() does not report it. Only 1 means a match; 0 and negative results are both
    // refused.
    ERR_clear_error();
    if (ok != 1) return fail("the statement's signature does not match the publisher key");
    return true;
}

std::optional<ReleaseStatement> verified_statement(std::string_view text, std::string_view signature,
                                                   std::string_view public_key_pem, std::string_view product,
                                                   std::string* why) {
    // The signature first: nothing of an unsigned text is read.
    if (!verify_signature(text, signature, public_key_pem, why)) return std::nullopt;
    auto statement = parse_statement(text, why);
    if (!statement) return std::nullopt;
    // One key may sign statements for several programs, so a valid signature alone does not tie
    // the statement to this one.
    if (statement->product != product) {
        if (why) *why = "the statement is for another program";
        return std::nullopt;
    }
    return statement;
}

// Call this right after the failing OpenSSL call: it takes the oldest queued error and drops the
// others, so a second call finds "no further detail".
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no further detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace updator
