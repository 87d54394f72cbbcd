#include "core/kerv_archive.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <openssl/evp.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/textutil.h"
#include "core/wxg.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace kerv_archive {
namespace {

// Reads larger than this are split; the caller's chunk size is an upper bound only.
constexpr std::size_t kMaxBuffer = 16u * 1024u * 1024u;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A manifest whose content cannot be checked. The text is the reason shown after
// "MANIFEST ERROR: ".
kerv::IoError manifest_error(const std::string& why) { return kerv::IoError(why); }

// Absent-like values: null, false, 0, and empty text, lists and objects.
bool is_empty_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded: return true;
        case json::value_t::boolean: return !v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case json::value_t::number_float: return v.get<double>() == 0.0;
        case json::value_t::string: return v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return v.empty();
        case json::value_t::binary: return v.get_binary().empty();
    }
    return true;
}

const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The last component of a stored name, whichever separator the system that wrote it used.
std::string last_component(const std::string& name) {
    std::size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

// The whole text lower-cased. GLib works on C strings, so the text is lowered a stretch at a time
// between NUL characters, which are kept: whatever follows a NUL still counts, and a stored sum
// with junk behind a NUL never passes for the sum alone.
std::string lower(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = text.find('\0', start);
        const std::size_t end = nul == std::string::npos ? text.size() : nul;
        if (end > start) {
            std::unique_ptr<gchar, decltype(&g_free)> down(
                g_utf8_strdown(text.data() + start, static_cast<gssize>(end - start)), &g_free);
            if (down) out += down.get();
            else out.append(text, start, end - start);
        }
        if (nul == std::string::npos) break;
        out.push_back('\0');
        start = nul + 1;
    }
    return out;
}

std::int64_t track_number(const json& v, std::size_t entry) {
    if (is_empty_value(v)) return 0;
    const std::string bad =
        "track entry " + std::to_string(entry) + " has a track number that is not a whole number";
    switch (v.type()) {
        case json::value_t::boolean: return 1;
        case json::value_t::number_integer: return v.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw manifest_error(bad);
            return static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            double d = std::trunc(v.get<double>());
            if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) throw manifest_error(bad);
            return static_cast<std::int64_t>(d);
        }
        case json::value_t::string: {
            std::string_view s = v.get_ref<const std::string&>();
            auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
            while (!s.empty() && space(s.front())) s.remove_prefix(1);
            while (!s.empty() && space(s.back())) s.remove_suffix(1);
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            if (s.empty() || ec != std::errc() || end != s.data() + s.size()) throw manifest_error(bad);
            return n;
        }
        default: throw manifest_error(bad);
    }
}

json parse_manifest(const fs::path& path) {
    std::string why;
    std::optional<json> parsed =
        kerv::textutil::parse_stored_json(kerv::fsutil::read_file(path, MAX_MANIFEST_BYTES), &why);
    if (!parsed) throw manifest_error("the manifest is " + why);
    return std::move(*parsed);
}

fs::path absolute_normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

ordered_json make_row(const std::string& album, std::int64_t track, const std::string& file_name,
                      const std::string& path, const std::string& status, const std::string& expected) {
    ordered_json row = ordered_json::object();
    row["album"] = album;
    row["track"] = track;
    row["file_name"] = file_name;
    row["path"] = path;
    row["status"] = status;
    row["expected_sha256"] = expected;
    return row;
}

}  // namespace

Digest::Digest(Kind kind) : ctx_(EVP_MD_CTX_new()) {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    if (!ctx || EVP_DigestInit_ex(ctx, kind == Kind::md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error(kind == Kind::md5 ? "MD5 is not available" : "SHA-256 is not available");
    }
}

Digest::~Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Digest::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1)
        throw std::runtime_error("the digest computation failed");
}

std::string Digest::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1)
        throw std::runtime_error("the digest computation failed");
    return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Digest::hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string sha256_file(const fs::path& path, std::size_t chunk_size) {
    if (chunk_size == 0) throw std::invalid_argument("the chunk size must be at least 1 byte");
    Fd f;
    // Only a regular file is hashed: a named pipe put in a track file's place must not hold the
    // audit (it is opened without blocking and refused).
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) throw kerv::OsError::from_errno(errno, path.string());
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) throw kerv::OsError::from_errno(errno, path.string());
    if (S_ISDIR(st.st_mode)) throw kerv::OsError::from_errno(EISDIR, path.string());
    if (!S_ISREG(st.st_mode))
        throw kerv::OsError(EINVAL, "Not a regular file: '" + path.string() + "'", std::nullopt, path.string());

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");

    std::vector<unsigned char> buf(std::min(chunk_size, kMaxBuffer));
    for (;;) {
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw kerv::OsError::from_errno(errno, path.string());
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1)
            throw std::runtime_error("SHA-256 computation failed");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw std::runtime_error("SHA-256 computation failed");
    return Digest::hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace {

// revalidate_manifest(), with `before_file` called with the path of each track file that is
// about to be looked at.
std::vector<ordered_json> revalidate(const fs::path& manifest_path,
                                     const std::function<void(const fs::path&)>& before_file) {
    const fs::path folder = absolute_normal(manifest_path).parent_path();
    const json manifest = parse_manifest(manifest_path);
    if (!manifest.is_object()) throw manifest_error("the top level is not a JSON object");

    std::string album;
    if (const json* a = member(manifest, "album"); a && !is_empty_value(*a)) {
        if (!a->is_object()) throw manifest_error("\"album\" is not a JSON object");
        if (const json* t = member(*a, "title"); t && !is_empty_value(*t)) album = wxg::_text(*t);
    }
    if (album.empty()) album = folder.filename().string();

    std::vector<ordered_json> rows;
    const json* tracks = member(manifest, "tracks");
    if (!tracks || is_empty_value(*tracks)) return rows;
    if (!tracks->is_array()) throw manifest_error("\"tracks\" is not a list");

    std::size_t index = 0;
    for (const json& entry : *tracks) {
        ++index;
        if (!entry.is_object())
            throw manifest_error("track entry " + std::to_string(index) + " is not a JSON object");

        // Only the last component of a stored name is ever looked at, beside the manifest.
        std::string stored;
        if (const json* fn = member(entry, "file_name"); fn && !is_empty_value(*fn)) stored = wxg::_text(*fn);
        else if (const json* p = member(entry, "path")) stored = wxg::_text(*p);
        const std::string name = last_component(stored);
        const fs::path path = folder / name;

        std::string wanted;
        if (const json* s = member(entry, "sha256"); s && !is_empty_value(*s)) wanted = lower(wxg::_text(*s));

        std::int64_t track = 0;
        if (const json* t = member(entry, "track")) track = track_number(*t, index);

        if (before_file) before_file(path);
        std::string status;
        std::error_code ec;
        if (!usable_name(name) || !fs::is_regular_file(path, ec)) status = STATUS_MISSING;
        else if (wanted.empty()) status = STATUS_NO_HASH;
        else status = sha256_file(path) == wanted ? STATUS_VERIFIED : STATUS_CHANGED;

        rows.push_back(make_row(album, track, name, path.string(), status, wanted));
    }
    return rows;
}

}  // namespace

std::vector<ordered_json> revalidate_manifest(const fs::path& manifest_path) { return revalidate(manifest_path, {}); }

ordered_json LibraryScanReport::to_json() const {
    ordered_json out = ordered_json::object();
    out["manifests"] = manifests;
    out["verified"] = verified;
    out["invalid"] = invalid;
    out["missing"] = missing;
    out["rows"] = ordered_json::array();
    for (const auto& r : rows) out["rows"].push_back(r);
    return out;
}

LibraryScanReport scan_library(const fs::path& root, const ScanObserver& observer) {
    LibraryScanReport report;
    ScanProgress progress;
    std::function<void(const fs::path&)> before_file;
    if (observer)
        before_file = [&](const fs::path& file) {
            progress.at = file;
            observer(progress);
            ++progress.files;
        };
    // Depth first, each folder before the folders inside it; the stack holds the sub-folders
    // of a folder in reverse listing order so they come off it in listing order.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        if (observer) {
            progress.at = dir;
            observer(progress);
        }
        ++progress.folders;

        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        bool has_manifest = false;
        std::vector<fs::path> subfolders;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code ec2;
            // Symbolic links to folders are neither walked nor taken for files.
            if (entry.symlink_status(ec2).type() == fs::file_type::directory) {
                subfolders.push_back(entry.path());
            } else if (entry.path().filename() == MANIFEST_NAME && !entry.is_directory(ec2)) {
                has_manifest = true;
            }
        }
        if (ec) continue;  // the listing broke off: skip the folder as one that cannot be listed

        if (has_manifest) {
            const fs::path manifest = dir / MANIFEST_NAME;
            ++report.manifests;
            ++progress.manifests;
            try {
                for (auto& row : revalidate(manifest, before_file)) {
                    const std::string& status = row["status"].get_ref<const std::string&>();
                    if (status == STATUS_VERIFIED) ++report.verified;
                    else if (status == STATUS_MISSING) ++report.missing;
                    else ++report.invalid;
                    report.rows.push_back(std::move(row));
                }
            } catch (const kerv::InterruptedError&) {
                throw;  // the observer stopped the scan: not a fault of this manifest
            } catch (const std::exception& e) {
                // The JSON library's own messages carry tags such as "[json.exception...]" and
                // are not for the user; the strict reader has already put every fault of the
                // text into words, so one left over here is a value that could not be read.
                const bool library = dynamic_cast<const json::exception*>(&e) != nullptr;
                const std::string reason = library ? "the manifest holds a value that cannot be read" : e.what();
                ++report.invalid;
                std::string where = manifest.string();
                std::string album;
                try {
                    fs::path full = absolute_normal(manifest);
                    where = full.string();
                    album = full.parent_path().filename().string();
                } catch (const std::exception&) {
                    album = dir.filename().string();
                }
                report.rows.push_back(make_row(album, 0, MANIFEST_NAME, where,
                                               std::string(STATUS_MANIFEST_ERROR_PREFIX) + reason, ""));
            }
        }
        for (auto r = subfolders.rbegin(); r != subfolders.rend(); ++r) pending.push_back(std::move(*r));
    }
    return report;
}

}  // namespace kerv_archive
