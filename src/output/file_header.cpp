/*
 * Reads the technical facts, tags and embedded pictures of FLAC and WAV files straight from their
 * bytes, without starting another program. read_header picks the parser by extension; each parser
 * opens a Source, walks the blocks or chunks from the front and fills one HeaderFacts, skipping
 * over the audio itself. Tag and codec names are translated to those ffmpeg uses, so results can
 * be compared with its reports. Damaged structure ends in kerv::IoError through failed(), and
 * system errors in kerv::OsError. file_sha256 uses the same Source but answers with nothing
 * instead of these errors.
 */
#include "output/file_header.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"

namespace file_header {

namespace {

[[noreturn]] void failed(const std::string& reason) { throw kerv::IoError(READ_FAILED + reason); }

// A file opened for reading without blocking, read only up to the size it had when opened.
class Source {
public:
    // `quiet`: a file that cannot be opened or is no regular file leaves the source closed
    // instead of throwing.
    Source(const std::string& path, bool quiet) : path_(path) {
        // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer, O_NOCTTY
        // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps programs started
        // meanwhile from inheriting the descriptor.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            if (quiet) return;
            throw kerv::OsError::from_errno(errno, path);
        }
        struct stat st{};
        // Asks the open descriptor rather than the path, so the answer is about the very file that
        // will be read, even if the path is replaced meanwhile.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            // The destructor does run on a quiet return, and -1 keeps it from closing the
            // descriptor again. It does not run when the constructor throws, hence the explicit
            // close above.
            fd_ = -1;
            if (quiet) return;
            failed("it is not a regular file.");
        }
        size_ = static_cast<int64_t>(st.st_size);
    }
    ~Source() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    bool open() const { return fd_ >= 0; }
    int64_t size() const { return size_; }

    // Exactly `n` bytes at `offset`; false when the file (as large as it was when opened) ends
    // first.
    bool read_at(int64_t offset, void* into, size_t n) {
        // The first two tests make size_ - offset non-negative, so the cast is sound, and
        // comparing the remainder avoids a sum that could overflow. With size 100 and offset 98, a
        // request for 4 bytes fails because only 2 remain.
        if (offset < 0 || offset > size_ || static_cast<uint64_t>(size_ - offset) < n) return false;
        size_t got = 0;
        while (got < n) {
            // pread may return fewer bytes than asked, so the loop continues from what it has. It
            // takes its own offset and moves no file position, so reads can come in any order.
            const ssize_t r = ::pread(fd_, static_cast<char*>(into) + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw kerv::OsError::from_errno(errno, path_);
            // The size check passed, yet the file ends here: it has become shorter since it was
            // opened.
            if (r == 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // The SHA-256 of `n` bytes at `offset`, read in pieces; none when the file ends first.
    std::optional<std::string> sha256_at(int64_t offset, int64_t n) {
        // The owning pointer frees the checksum on each way out, including the early return and an
        // exception from read_at.
        std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256),
                                                                   &g_checksum_free);
        // At most 64 KiB, and no more than needed: 100000 bytes are read as 65536 and then 34464.
        // `n` must not be negative. For 0 the loop does not run and the result is the digest of no
        // data.
        std::vector<unsigned char> buffer(static_cast<size_t>(std::min<int64_t>(n, 1 << 16)));
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buffer.size())));
            if (!read_at(offset, buffer.data(), want)) return std::nullopt;
            g_checksum_update(sum.get(), buffer.data(), static_cast<gssize>(want));
            offset += static_cast<int64_t>(want);
            n -= static_cast<int64_t>(want);
        }
        // The text belongs to the checksum, so it is copied before the checksum is freed. Asking
        // for it also closes the checksum to further updates.
        return std::string(g_checksum_get_string(sum.get()));
    }

private:
    std::string path_;
    int fd_ = -1;
    int64_t size_ = 0;
};

uint32_t be32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
    // more shifted by 24 would not fit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[0]);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[1] | p[0] << 8); }

bool same_ascii_name(std::string_view a, std::string_view b) {
    // The comparison ignores case for ASCII letters only and does not depend on the locale. The
    // sizes must match first, or a name would equal a longer one that starts with it.
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// ---- FLAC ----

// The Vorbis comment names ffmpeg reports under its own names; the others keep theirs.
std::string flac_tag_name(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"ALBUMARTIST", "album_artist"}, {"TRACKNUMBER", "track"}, {"DISCNUMBER", "disc"}, {"DESCRIPTION", "comment"}};
    // "TrackNumber" becomes "track", while a name not in the table keeps its own spelling, case
    // included.
    for (const auto& [native, common] : names)
        if (same_ascii_name(name, native)) return std::string(common);
    return std::string(name);
}

void parse_vorbis_comment(const std::string& block, HeaderFacts& out) {
    size_t at = 0;
    // Claims the next `n` bytes and returns where they start. `at` never exceeds the block size,
    // so the subtraction cannot wrap, which at + n compared with the size would not guarantee for
    // huge lengths on every platform.
    const auto take = [&](size_t n) {
        if (n > block.size() - at) failed("the FLAC tag block is damaged (an entry runs past the end of the block).");
        const size_t from = at;
        at += n;
        return from;
    };
    const auto u32 = [&] { return le32(reinterpret_cast<const unsigned char*>(block.data() + take(4))); };
    // The inner call reads the length and moves past it; the outer one then skips that many bytes.
    take(u32());  // the vendor string
    // Each entry takes at least its 4-byte length, so a count larger than the block fails above
    // before it costs anything.
    for (uint32_t count = u32(), i = 0; i < count; ++i) {
        const uint32_t length = u32();
        const std::string_view entry(block.data() + take(length), length);
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;  // no name: ffmpeg skips it too
        // Splits at the first "=" only: "TITLE=a=b" gives the value "a=b". Repeated names are kept
        // as separate entries in file order. The strings are copies, since `entry` points into the
        // caller's block.
        out.tags.emplace_back(flac_tag_name(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
}

void parse_picture(Source& file, int64_t offset, int64_t length, HeaderFacts& out) {
    const int64_t end = offset + length;
    // Reads one number and moves the position on. It is checked against the end of this block, not
    // of the file, so a damaged block cannot borrow bytes from the next one.
    const auto field = [&](int64_t& at) {
        unsigned char b[4];
        if (end - at < 4 || !file.read_at(at, b, 4)) failed("a FLAC picture block is damaged.");
        at += 4;
        return be32(b);
    };
    int64_t at = offset;
    Picture picture;
    picture.type = field(at);
    const uint32_t mime_length = field(at);
    // Checked before the resize, so a damaged length cannot ask for more memory than the block
    // itself takes up.
    if (mime_length > end - at) failed("a FLAC picture block is damaged.");
    picture.mime.resize(mime_length);
    if (!file.read_at(at, picture.mime.data(), mime_length)) failed("a FLAC picture block is damaged.");
    at += mime_length;
    const uint32_t description_length = field(at);
    if (description_length > end - at) failed("a FLAC picture block is damaged.");
    // The description is stepped over without being read.
    at += description_length;
    for (int i = 0; i < 4; ++i) field(at);  // width, height, colour depth, colours used
    const uint32_t data_length = field(at);
    if (data_length > end - at) failed("a FLAC picture block is damaged.");
    picture.bytes = data_length;
    // The image is hashed in pieces straight from the file and is not held in memory. Its size and
    // digest are enough to compare it with another copy.
    const auto sha = file.sha256_at(at, data_length);
    if (!sha) failed("a FLAC picture block is damaged.");
    picture.sha256 = *sha;
    out.pictures.push_back(std::move(picture));
}

HeaderFacts read_flac(const std::string& path) {
    Source file(path, false);
    HeaderFacts out;
    out.reader = "in-process FLAC reader";
    unsigned char marker[4];
    // The marker must be at offset 0, so a file with other data in front, such as an ID3 tag, is
    // refused.
    if (!file.read_at(0, marker, 4) || std::memcmp(marker, "fLaC", 4) != 0)
        failed("it is not a FLAC file (it does not begin with the FLAC stream marker).");
    int64_t at = 4;
    bool have_comment = false;
    for (int n = 0;; ++n) {
        // Checked before the block is read, so exactly MAX_BLOCKS blocks are still accepted. The
        // limit bounds the work on a file made of countless tiny blocks.
        if (n == MAX_BLOCKS)
            failed("the FLAC file has more than " + std::to_string(MAX_BLOCKS) + " metadata blocks.");
        unsigned char head[4];
        if (!file.read_at(at, head, 4)) failed("the FLAC metadata is cut short.");
        // The top bit marks the last block and the other seven give the type: 0x84 is a final
        // block of type 4, the tags.
        const bool last = (head[0] & 0x80) != 0;
        const int type = head[0] & 0x7F;
        const int64_t length = int64_t{head[1]} << 16 | int64_t{head[2]} << 8 | head[3];
        const int64_t body = at + 4;
        // The header was read in full, so `body` is at most the file size and the subtraction
        // cannot go negative.
        if (length > file.size() - body) failed("a FLAC metadata block runs past the end of the file.");
        if (type == 127) failed("a FLAC metadata block has the invalid type 127.");
        // One test for two rules: the first block must be type 0, and no later block may be.
        if ((n == 0) != (type == 0)) failed("the FLAC file does not begin with exactly one STREAMINFO block.");
        if (type == 0) {
            unsigned char s[34];
            if (length != 34 || !file.read_at(body, s, 34)) failed("the FLAC STREAMINFO block has an invalid size.");
            out.codec = "flac";
            // The rate takes 20 bits: two whole bytes and the upper half of a third. 0x0A, 0xC4
            // and 0x42 give 0xA000 + 0xC40 + 0x4 = 0xAC44, which is 44100.
            out.sample_rate = int64_t{s[10]} << 12 | int64_t{s[11]} << 4 | s[12] >> 4;
            // Channels and bit depth are stored less one, and the depth is split over two bytes.
            // With 0x42 and 0xF0 this gives 1 + 1 = 2 channels and 15 + 1 = 16 bits.
            out.channels = ((s[12] >> 1) & 0x07) + 1;
            out.bits_per_sample = ((s[12] & 0x01) << 4 | s[13] >> 4) + 1;
            // The count has 36 bits: the low half of byte 13 above the four bytes from 14. 441000
            // samples at 44100 make 10 seconds.
            const int64_t samples = int64_t{s[13] & 0x0F} << 32 | int64_t{be32(s + 14)};
            // No sample count (0, "unknown") reads as no length at all: the file is incomplete.
            out.duration = out.sample_rate > 0 ? static_cast<double>(samples) / static_cast<double>(out.sample_rate)
                                               : 0.0;
        } else if (type == 4) {
            if (have_comment) failed("the FLAC file has more than one tag block.");
            have_comment = true;
            std::string block(static_cast<size_t>(length), '\0');
            if (!file.read_at(body, block.data(), block.size())) failed("the FLAC tag block is cut short.");
            parse_vorbis_comment(block, out);
        } else if (type == 6) {
            // Unlike the tag block, a picture may occur several times; the pictures are collected
            // in file order.
            parse_picture(file, body, length, out);
        }
        // Blocks of other types, such as padding or seek tables, are passed over by this step
        // alone. After the last block `at` is where the audio begins.
        at = body + length;
        if (last) break;
    }
    // The audio follows the metadata at once, beginning with a frame's sync code.
    unsigned char sync[2];
    // The mask leaves out the lowest bit, which tells fixed from variable block size, so both 0xF8
    // and 0xF9 are accepted as the second byte.
    if (!file.read_at(at, sync, 2) || sync[0] != 0xFF || (sync[1] & 0xFE) != 0xF8)
        failed("the FLAC file has no audio frame after its metadata.");
    return out;
}

// ---- WAV ----

// ffmpeg's names for the RIFF INFO entries; others keep their four letters.
std::string info_tag_name(std::string_view id) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"IART", "artist"}, {"ICMT", "comment"},   {"ICOP", "copyright"}, {"ICRD", "date"},
        {"IGNR", "genre"},  {"ILNG", "language"},  {"INAM", "title"},     {"IPRD", "album"},
        {"IPRT", "track"},  {"ITRK", "track"},     {"ISFT", "encoder"},   {"ISMP", "timecode"},
        {"ITCH", "encoded_by"}};
    for (const auto& [native, common] : names)
        if (id == native) return std::string(common);
    return std::string(id);
}

// Builds ffmpeg's decoder name from the format tag: 1 is integer PCM, 3 floating point, 6 A-law
// and 7 mu-law. Tag 1 with 16 bits in a RIFF file gives "pcm_s16le". 8-bit samples are unsigned
// and have no byte order. A combination not listed gives an empty name and no error.
std::string wav_codec(uint16_t tag, int64_t bits, bool big) {
    const std::string endian = big ? "be" : "le";
    if (tag == 1) {
        if (bits == 8) return "pcm_u8";
        if (bits == 16 || bits == 24 || bits == 32 || bits == 64) return "pcm_s" + std::to_string(bits) + endian;
    }
    if (tag == 3 && (bits == 32 || bits == 64)) return "pcm_f" + std::to_string(bits) + endian;
    if (tag == 6) return "pcm_alaw";
    if (tag == 7) return "pcm_mulaw";
    return "";
}

void parse_info(const std::string& list, bool big, HeaderFacts& out) {
    size_t at = 4;  // after "INFO"
    // `at` stays within the list, which the caller guarantees to hold at least the four bytes of
    // "INFO"; otherwise this unsigned subtraction would wrap. Fewer than 8 bytes left cannot hold
    // an entry header and are ignored.
    while (list.size() - at >= 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(list.data() + at);
        const std::string id(list.data() + at, 4);
        const uint32_t size = big ? be32(p + 4) : le32(p + 4);
        at += 8;
        if (size > list.size() - at) failed("a WAV tag runs past the end of its list.");
        std::string value(list.data() + at, size);
        value.resize(std::strlen(value.c_str()));  // up to the terminating NUL
        at += size;
        // Entries start on even offsets, so a size of 5 moves on by 6. The limit allows for a last
        // entry whose padding byte is left out.
        if (size & 1) at = std::min(list.size(), at + 1);
        // Zero bytes used as filler read as an entry with an empty identifier and size 0, which
        // adds no tag.
        if (id[0] != '\0') out.tags.emplace_back(info_tag_name(id), std::move(value));
    }
}

HeaderFacts read_wav(const std::string& path) {
    Source file(path, false);
    HeaderFacts out;
    out.reader = "in-process WAV reader";
    unsigned char head[12];
    if (!file.read_at(0, head, 12)) failed("it is not a WAV file (it has no RIFF WAVE header).");
    // RIFX is the big-endian form of RIFF. The choice made here governs each number read later,
    // the sizes inside the tag list and the codec name.
    const bool big = std::memcmp(head, "RIFX", 4) == 0;
    if ((!big && std::memcmp(head, "RIFF", 4) != 0) || std::memcmp(head + 8, "WAVE", 4) != 0)
        failed("it is not a WAV file (it has no RIFF WAVE header).");
    const auto u32 = [big](const unsigned char* p) { return big ? be32(p) : le32(p); };
    const auto u16 = [big](const unsigned char* p) { return big ? be16(p) : le16(p); };

    bool have_format = false, have_data = false, have_info = false;
    int64_t frame_bytes = 0, data_bytes = 0;
    int64_t at = 12;
    // Stops when no whole chunk header is left. The arithmetic is signed, so a padding step one
    // past the end of the file gives a negative remainder and ends the loop too.
    for (int n = 0; file.size() - at >= 8; ++n) {
        if (n == MAX_BLOCKS) failed("the WAV file has more than " + std::to_string(MAX_BLOCKS) + " chunks.");
        unsigned char chunk[8];
        if (!file.read_at(at, chunk, 8)) failed("a WAV chunk header is cut short.");
        const std::string_view id(reinterpret_cast<const char*>(chunk), 4);
        // Held in 64 bits, so a size near 4 GiB can be added to an offset without overflow.
        const int64_t size = u32(chunk + 4);
        const int64_t body = at + 8;
        const int64_t room = file.size() - body;
        if (id == "data") {
            if (!have_format) failed("the WAV data chunk comes before its format chunk.");
            if (have_data) failed("the WAV file has more than one data chunk.");
            have_data = true;
            // 0 and 0xFFFFFFFF are the lengths of a stream that was never finished: the data runs
            // to the end of the file. Otherwise what the file holds of the declared length.
            data_bytes = (size == 0 || size == 0xFFFFFFFF) ? room : std::min(size, room);
            if (size > room) break;  // the data runs to the end: nothing follows
        } else {
            if (size > room) failed("a WAV chunk runs past the end of the file.");
            if (id == "fmt ") {
                if (have_format) failed("the WAV file has more than one format chunk.");
                // The fields read below end at byte 16, so a smaller chunk cannot hold them. The
                // upper bound limits the allocation.
                if (size < 16 || size > 4096) failed("the WAV format chunk has an invalid size.");
                std::vector<unsigned char> fmt(static_cast<size_t>(size));
                if (!file.read_at(body, fmt.data(), fmt.size())) failed("the WAV format chunk is cut short.");
                // Offsets in the chunk: tag at 0, channels at 2, sample rate at 4, bits per sample
                // at 14. The byte rate and block size between them are not used; the frame size is
                // worked out from the other fields.
                uint16_t tag = u16(fmt.data());
                out.channels = u16(fmt.data() + 2);
                out.sample_rate = u32(fmt.data() + 4);
                out.bits_per_sample = u16(fmt.data() + 14);
                // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes are the format tag.
                if (tag == 0xFFFE && size >= 26) tag = u16(fmt.data() + 24);
                out.codec = wav_codec(tag, out.bits_per_sample, big);
                // Bits are rounded up to whole bytes per sample: 16-bit stereo gives 2 x 2 = 4
                // bytes a frame, and 20-bit stereo 2 x 3 = 6.
                frame_bytes = out.channels * ((out.bits_per_sample + 7) / 8);
                have_format = true;
            } else if (id == "LIST" && size >= 4) {
                char type[4];
                if (!file.read_at(body, type, 4)) failed("a WAV chunk is cut short.");
                // LIST chunks of another type are skipped like any unknown chunk.
                if (std::memcmp(type, "INFO", 4) == 0) {
                    if (have_info) failed("the WAV file has more than one tag list.");
                    // Tested before the allocation, since the whole list is read into memory.
                    if (size > MAX_BLOCK_BYTES) failed("the WAV tag list is implausibly large.");
                    have_info = true;
                    std::string list(static_cast<size_t>(size), '\0');
                    if (!file.read_at(body, list.data(), list.size())) failed("the WAV tag list is cut short.");
                    parse_info(list, big, out);
                }
            }
        }
        // Chunks are padded to an even length, and the padding byte is not part of the size: a
        // chunk at 100 with size 5 is followed by one at 114.
        at = body + size + (size & 1);
    }
    if (!have_format) failed("the WAV file has no format chunk.");
    if (!have_data) failed("the WAV file has no data chunk.");
    // Zero channels, bits or rate would mean a division by zero; the duration then keeps its
    // initial value. The integer division drops an incomplete last frame: 1764000 bytes / 4 =
    // 441000 frames, or 10 seconds at 44100.
    if (frame_bytes > 0 && out.sample_rate > 0)
        out.duration = static_cast<double>(data_bytes / frame_bytes) / static_cast<double>(out.sample_rate);
    return out;
}

}  // namespace

// Has to name the same extensions as read_header, which throws for others. Both expect lower case
// without the dot.
bool reads_in_process(const std::string& extension) { return extension == "flac" || extension == "wav"; }

HeaderFacts read_header(const std::string& path, const std::string& extension) {
    if (extension == "flac") return read_flac(path);
    if (extension == "wav") return read_wav(path);
    throw std::invalid_argument("No in-process reader for " + extension + " files");
}

std::optional<std::pair<std::string, int64_t>> file_sha256(const std::string& path, int64_t max_bytes) {
    try {
        Source file(path, true);
        // A file of exactly `max_bytes` is still hashed. The quiet Source turns a missing or
        // irregular file into a closed one, so both end here without an exception.
        if (!file.open() || file.size() > max_bytes) return std::nullopt;
        auto sha = file.sha256_at(0, file.size());
        if (!sha) return std::nullopt;
        // The size is the one taken at opening, which is also the number of bytes hashed, so the
        // two values belong together.
        return std::make_pair(std::move(*sha), file.size());
    } catch (const kerv::OsError&) {
        // A read error after a successful open gives the same empty answer; callers cannot tell it
        // from a missing or too large file.
        return std::nullopt;
    }
}

}  // namespace file_header
