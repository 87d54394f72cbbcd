#include "output/flac_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flac_copy {

namespace {

constexpr std::uint64_t MAX_METADATA = 64ull << 20;
constexpr std::size_t CHUNK = 1 << 20;

constexpr int STREAMINFO = 0;
constexpr int VORBIS_COMMENT = 4;
constexpr int PICTURE = 6;

// A regular file opened for reading, closed on every way out.
class File {
public:
    explicit File(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) return;
        struct stat st{};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }

    // Exactly `n` bytes at `at` into `out`; false on a short or failed read.
    bool read_at(std::uint64_t at, std::size_t n, char* out) const {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    std::optional<std::string> read_string(std::uint64_t at, std::size_t n) const {
        std::string out(n, '\0');
        if (!read_at(at, n, out.data())) return std::nullopt;
        return out;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// The fields of a Vorbis comment body; nullopt when a length runs past the end or a field has no "=".
std::optional<std::vector<std::pair<std::string, std::string>>> comment_fields(const std::string& body) {
    std::size_t at = 0;
    auto take = [&body, &at](std::string& out) {
        if (body.size() - at < 4) return false;
        const std::uint32_t n = le32(body, at);
        at += 4;
        if (body.size() - at < n) return false;
        out.assign(body, at, n);
        at += n;
        return true;
    };
    std::string vendor;
    if (!take(vendor) || body.size() - at < 4) return std::nullopt;
    const std::uint32_t count = le32(body, at);
    at += 4;
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string field;
        if (!take(field)) return std::nullopt;
        const auto eq = field.find('=');
        if (eq == std::string::npos) return std::nullopt;
        fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    }
    return fields;
}

std::optional<Layout> layout_of(const File& f) {
    if (!f.ok() || f.size() < 4) return std::nullopt;
    const auto magic = f.read_string(0, 4);
    if (!magic || *magic != "fLaC") return std::nullopt;
    Layout out;
    out.size = f.size();
    std::uint64_t at = 4;
    bool last = false, first = true, comment_seen = false;
    while (!last) {
        char header[4];
        if (at + 4 > f.size() || !f.read_at(at, 4, header)) return std::nullopt;
        last = (static_cast<unsigned char>(header[0]) & 0x80) != 0;
        const int type = static_cast<unsigned char>(header[0]) & 0x7F;
        const std::uint64_t length = static_cast<std::uint64_t>(static_cast<unsigned char>(header[1])) << 16 |
                                     static_cast<std::uint64_t>(static_cast<unsigned char>(header[2])) << 8 |
                                     static_cast<std::uint64_t>(static_cast<unsigned char>(header[3]));
        at += 4;
        if (at + length > f.size() || at + length > MAX_METADATA) return std::nullopt;
        if (first != (type == STREAMINFO)) return std::nullopt;
        first = false;
        if (type == STREAMINFO || type == VORBIS_COMMENT || type == PICTURE) {
            auto body = f.read_string(at, static_cast<std::size_t>(length));
            if (!body) return std::nullopt;
            if (type == STREAMINFO) {
                if (length != 34) return std::nullopt;
                out.streaminfo = std::move(*body);
            } else if (type == PICTURE) {
                out.pictures.push_back(std::move(*body));
            } else {
                if (comment_seen) return std::nullopt;
                comment_seen = true;
                auto fields = comment_fields(*body);
                if (!fields) return std::nullopt;
                out.comments = std::move(*fields);
            }
        }
        at += length;
    }
    out.frames_offset = at;
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The bytes from `a_at` to the end of `a` are those from `b_at` to the end of `b`.
bool same_tail(const File& a, std::uint64_t a_at, const File& b, std::uint64_t b_at) {
    if (a.size() - a_at != b.size() - b_at) return false;
    std::string x(CHUNK, '\0'), y(CHUNK, '\0');
    std::uint64_t left = a.size() - a_at;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
        if (!a.read_at(a_at, n, x.data()) || !b.read_at(b_at, n, y.data())) return false;
        if (std::memcmp(x.data(), y.data(), n) != 0) return false;
        a_at += n;
        b_at += n;
        left -= n;
    }
    return true;
}

}  // namespace

std::optional<Layout> read_layout(const std::filesystem::path& file) { return layout_of(File(file)); }

bool is_faithful_copy(const std::filesystem::path& original, const std::filesystem::path& copy,
                      const std::vector<std::pair<std::string, std::string>>& tags) {
    const File a(original), b(copy);
    const auto la = layout_of(a), lb = layout_of(b);
    if (!la || !lb) return false;
    if (la->streaminfo != lb->streaminfo || la->pictures != lb->pictures) return false;
    auto in_copy = [&lb](const std::string& key, const std::string& value) {
        for (const auto& [k, v] : lb->comments)
            if (upper(k) == upper(key) && v == value) return true;
        return false;
    };
    for (const auto& [key, value] : tags)
        if (!in_copy(key, value)) return false;
    // The original's own tags come along unchanged (those the copy replaces aside, and the
    // muxer's name, which a stream copy writes anew): a copy made with another file's tags, or
    // with a tag lost, is no copy of this track.
    for (const auto& [key, value] : la->comments) {
        const std::string k = upper(key);
        if (k.rfind("REPLAYGAIN_", 0) == 0 || k == "ENCODER") continue;
        if (!in_copy(key, value)) return false;
    }
    return same_tail(a, la->frames_offset, b, lb->frames_offset);
}

}  // namespace flac_copy
