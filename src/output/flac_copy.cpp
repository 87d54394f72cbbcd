#include "output/flac_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/kerv_archive.h"

namespace flac_copy {

namespace {

constexpr std::uint64_t MAX_METADATA = 64ull << 20;
constexpr std::size_t CHUNK = 1 << 20;
constexpr std::uint64_t MAX_BLOCK = 0xFFFFFF;  // a block's length has 24 bits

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
    int fd() const { return fd_; }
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

// The vendor string and the fields of a Vorbis comment body; false when a length runs past the end
// or a field has no "=".
bool comment_fields(const std::string& body, std::string& vendor,
                    std::vector<std::pair<std::string, std::string>>& fields) {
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
    if (!take(vendor) || body.size() - at < 4) return false;
    const std::uint32_t count = le32(body, at);
    at += 4;
    fields.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string field;
        if (!take(field)) return false;
        const auto eq = field.find('=');
        if (eq == std::string::npos) return false;
        fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    }
    return true;
}

// The file's metadata blocks. With `digest` given, every byte before the frames goes into it as
// it is read here, in order: the blocks this parse skips are read for it too, so the digest is
// of the very bytes parsed.
std::optional<Layout> layout_of(const File& f, kerv_archive::Digest* digest = nullptr) {
    if (!f.ok() || f.size() < 4) return std::nullopt;
    const auto magic = f.read_string(0, 4);
    if (!magic || *magic != "fLaC") return std::nullopt;
    if (digest) digest->update(magic->data(), magic->size());
    Layout out;
    out.size = f.size();
    std::uint64_t at = 4;
    bool last = false, first = true, comment_seen = false;
    while (!last) {
        char header[4];
        if (at + 4 > f.size() || !f.read_at(at, 4, header)) return std::nullopt;
        if (digest) digest->update(header, 4);
        last = (static_cast<unsigned char>(header[0]) & 0x80) != 0;
        const int type = static_cast<unsigned char>(header[0]) & 0x7F;
        const std::uint64_t length = static_cast<std::uint64_t>(static_cast<unsigned char>(header[1])) << 16 |
                                     static_cast<std::uint64_t>(static_cast<unsigned char>(header[2])) << 8 |
                                     static_cast<std::uint64_t>(static_cast<unsigned char>(header[3]));
        at += 4;
        if (at + length > f.size() || at + length > MAX_METADATA) return std::nullopt;
        if (first != (type == STREAMINFO)) return std::nullopt;
        first = false;
        out.blocks.push_back({type, at, static_cast<std::uint32_t>(length)});
        if (type == STREAMINFO || type == VORBIS_COMMENT || type == PICTURE) {
            auto body = f.read_string(at, static_cast<std::size_t>(length));
            if (!body) return std::nullopt;
            if (digest) digest->update(body->data(), body->size());
            if (type == STREAMINFO) {
                if (length != 34) return std::nullopt;
                out.streaminfo = std::move(*body);
            } else if (type == PICTURE) {
                out.pictures.push_back(std::move(*body));
            } else {
                if (comment_seen) return std::nullopt;
                comment_seen = true;
                if (!comment_fields(*body, out.vendor, out.comments)) return std::nullopt;
            }
        } else if (digest && length > 0) {
            const auto body = f.read_string(at, static_cast<std::size_t>(length));
            if (!body) return std::nullopt;
            digest->update(body->data(), body->size());
        }
        at += length;
    }
    out.has_comment = comment_seen;
    out.frames_offset = at;
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The bytes from `a_at` to the end of `a` are those from `b_at` to the end of `b`; what is read
// of each goes into its digest when given.
bool same_tail(const File& a, std::uint64_t a_at, const File& b, std::uint64_t b_at,
               kerv_archive::Digest* a_digest = nullptr, kerv_archive::Digest* b_digest = nullptr) {
    if (a.size() - a_at != b.size() - b_at) return false;
    const std::unique_ptr<char[]> x(new char[CHUNK]), y(new char[CHUNK]);
    std::uint64_t left = a.size() - a_at;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
        if (!a.read_at(a_at, n, x.get()) || !b.read_at(b_at, n, y.get())) return false;
        if (std::memcmp(x.get(), y.get(), n) != 0) return false;
        if (a_digest) a_digest->update(x.get(), n);
        if (b_digest) b_digest->update(y.get(), n);
        a_at += n;
        b_at += n;
        left -= n;
    }
    return true;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_header(std::string& out, int type, bool last, std::uint32_t length) {
    out.push_back(static_cast<char>((last ? 0x80 : 0) | type));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
}

// The tags that a re-tag replaces: an older value of any of them never stays beside the new ones.
bool is_replaced(const std::string& name) {
    const std::string n = upper(name);
    return n == "REPLAYGAIN_TRACK_GAIN" || n == "REPLAYGAIN_TRACK_PEAK" || n == "REPLAYGAIN_ALBUM_GAIN" ||
           n == "REPLAYGAIN_ALBUM_PEAK";
}

// The body of the copy's Vorbis comment; nullopt when it would be longer than a block may be.
std::optional<std::string> comment_body(const Layout& layout,
                                        const std::vector<std::pair<std::string, std::string>>& tags) {
    std::vector<std::string> fields;
    for (const auto& [key, value] : layout.comments)
        if (!is_replaced(key)) fields.push_back(key + "=" + value);
    for (const auto& [key, value] : tags) fields.push_back(key + "=" + value);
    std::uint64_t length = 4 + layout.vendor.size() + 4;
    for (const std::string& f : fields) length += 4 + f.size();
    if (length > MAX_BLOCK) return std::nullopt;
    std::string body;
    body.reserve(static_cast<std::size_t>(length));
    put_le32(body, static_cast<std::uint32_t>(layout.vendor.size()));
    body += layout.vendor;
    put_le32(body, static_cast<std::uint32_t>(fields.size()));
    for (const std::string& f : fields) {
        put_le32(body, static_cast<std::uint32_t>(f.size()));
        body += f;
    }
    return body;
}

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The bytes of `in` from `at` to its end (as its size was when opened) appended to `out`: in the
// kernel where it can, else read and written here. False with errno set on a failure; EIO when
// `in` ends early.
bool copy_tail(const File& in, std::uint64_t at, int out) {
    std::uint64_t left = in.size() - at;
    bool kernel = true;
    std::string buffer;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
        if (kernel) {
            loff_t from = static_cast<loff_t>(at);
            const ssize_t got = ::copy_file_range(in.fd(), &from, out, nullptr, n, 0);
            if (got > 0) {
                at += static_cast<std::uint64_t>(got);
                left -= static_cast<std::uint64_t>(got);
                continue;
            }
            if (got == 0) {
                errno = EIO;
                return false;
            }
            if (errno == EINTR) continue;
            // Not between these files (another file system, a kernel without it): copy it here.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return false;
            kernel = false;
            buffer.resize(CHUNK);
        }
        if (!in.read_at(at, n, buffer.data())) {
            if (errno == 0) errno = EIO;
            return false;
        }
        if (!write_all(out, buffer.data(), n)) return false;
        at += n;
        left -= n;
    }
    return true;
}

}  // namespace

std::optional<Layout> read_layout(const std::filesystem::path& file) { return layout_of(File(file)); }

bool write_retagged_copy(const std::filesystem::path& original, int out,
                         const std::vector<std::pair<std::string, std::string>>& tags, std::string& why) {
    const File in(original);
    const auto layout = layout_of(in);
    if (!layout) {
        why = "it could not be read as a FLAC file";
        return false;
    }
    const auto comment = comment_body(*layout, tags);
    if (!comment) {
        why = "its tags would not fit in a FLAC comment block";
        return false;
    }
    // Every block but the comment as it is; the comment where the original has it, else last.
    std::string metadata = "fLaC";
    const std::size_t count = layout->blocks.size() + (layout->has_comment ? 0 : 1);
    std::size_t written = 0;
    auto add = [&metadata, &written, count](int type, std::uint32_t length, const std::string& body) {
        put_header(metadata, type, ++written == count, length);
        metadata += body;
    };
    for (const Block& block : layout->blocks) {
        if (block.type == VORBIS_COMMENT) {
            add(VORBIS_COMMENT, static_cast<std::uint32_t>(comment->size()), *comment);
            continue;
        }
        auto body = in.read_string(block.body, block.length);
        if (!body) {
            why = "it could not be read as a FLAC file";
            return false;
        }
        add(block.type, block.length, *body);
    }
    if (!layout->has_comment) add(VORBIS_COMMENT, static_cast<std::uint32_t>(comment->size()), *comment);
    errno = 0;
    if (!write_all(out, metadata.data(), metadata.size())) {
        why = std::string("its copy could not be written: ") + std::strerror(errno);
        return false;
    }
    errno = 0;
    if (!copy_tail(in, layout->frames_offset, out)) {
        why = std::string("its audio could not be copied: ") + std::strerror(errno ? errno : EIO);
        return false;
    }
    return true;
}

bool is_faithful_copy(const std::filesystem::path& original, const std::filesystem::path& copy,
                      const std::vector<std::pair<std::string, std::string>>& tags, std::string* copy_sha256,
                      std::string* original_sha256) {
    const File a(original), b(copy);
    // The digests asked for are of the bytes as this check reads them: the metadata blocks as
    // they are parsed, then the frames as they are compared.
    std::optional<kerv_archive::Digest> digest, original_digest;
    if (copy_sha256) digest.emplace();
    if (original_sha256) original_digest.emplace();
    const auto la = layout_of(a, original_digest ? &*original_digest : nullptr),
               lb = layout_of(b, digest ? &*digest : nullptr);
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
    if (!same_tail(a, la->frames_offset, b, lb->frames_offset, original_digest ? &*original_digest : nullptr,
                   digest ? &*digest : nullptr))
        return false;
    if (copy_sha256) *copy_sha256 = kerv_archive::Digest::hex(digest->finish());
    if (original_sha256) *original_sha256 = kerv_archive::Digest::hex(original_digest->finish());
    return true;
}

}  // namespace flac_copy
