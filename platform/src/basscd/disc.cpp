// Cue sheet parser and image reader of the virtual drives.
#include "disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "regular_file.h"

namespace vcd {
namespace {

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Splits a cue line into words; a quoted word keeps its blanks (a missing closing quote ends it
// at the end of the line).
std::vector<std::string> words(const std::string& line) {
    // A quote opens a quoted word only at the start of a word. FILE "My Disc.bin" BINARY gives
    // three words, while ab"c d" gives ab"c and d".
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) close = line.size();
            out.push_back(line.substr(i + 1, close - i - 1));
            // With no closing quote, close is line.size(), so i ends one past the end. The loop
            // condition copes with that, and nothing indexes the line before it is checked.
            i = close + 1;
        } else {
            size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            out.push_back(line.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

// A whole number of decimal digits only (no sign, blank or tail) from lo to hi, or none.
std::optional<int> number(const std::string& s, int lo, int hi) {
    int v = 0;
    // The digit test has to come first because from_chars would accept a leading minus. Leading
    // zeros pass, so "007" is 7.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // ec catches digit strings too long for an int, which the digit test lets through.
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

// "mm:ss:ff" in sectors, or -1. Minutes stop at 99, as on a CD.
int64_t parse_msf(const std::string& s) {
    // If the first colon is missing, b becomes npos too, so one test covers both. A third colon
    // ends up in the frame part, where number() refuses it.
    const size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
    if (b == std::string::npos) return -1;
    const auto m = number(s.substr(0, a), 0, 99), sec = number(s.substr(a + 1, b - a - 1), 0, 59),
               f = number(s.substr(b + 1), 0, 74);
    if (!m || !sec || !f) return -1;
    // 75 sectors make a second: "00:02:00" is (0 * 60 + 2) * 75 + 0 = 150.
    return (int64_t{*m} * 60 + *sec) * 75 + *f;
}

// The inverse of parse_msf, for messages. 4500 is 60 * 75, so 449849 prints as 99:57:74. Minutes
// are not capped, so an image that is too long still shows its real length.
std::string msf(int64_t sectors) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(sectors / 4500),
                  static_cast<long long>(sectors / 75 % 60), static_cast<long long>(sectors % 75));
    return buf;
}

std::string label(const Track& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "track %02d", t.number);
    return buf;
}

// Collects one cue sheet into disc. load_disc feeds it line by line, then calls finish(), which
// needs all tracks to be present. The file_* fields describe the latest FILE, and INDEX lines are
// checked against them and placed by them.
struct Parser {
    std::shared_ptr<Disc> disc = std::make_shared<Disc>();
    std::filesystem::path folder;
    std::string fault;
    int64_t file_first = 0;  // first disc sector of the current FILE
    int64_t file_sectors = -1;
    std::string file_name;

    // Keeps the first fault only and always returns false, so callers can report and stop in one
    // statement.
    bool error(const std::string& why) {
        if (fault.empty()) fault = why;
        return false;
    }

    bool open_file(const std::string& name, const std::string& type) {
        if (upper(type) != "BINARY") return error("FILE \"" + name + "\" is " + type + ", only BINARY images are read");
        std::filesystem::path p = name;
        if (p.is_relative()) p = folder / p;
        std::string why;
        int fd = open_regular(p, why);
        if (fd < 0) return error("cannot open the image \"" + name + "\": " + why);
        struct stat st{};
        if (fstat(fd, &st) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            return error("cannot open the image \"" + name + "\": " + why);
        }
        // Must run before the push below, while back() is still the preceding file. If that file
        // starts at 0 and holds 1000 sectors, this one starts at disc sector 1000.
        if (!disc->segments.empty()) file_first += disc->segments.back().sectors;
        // The division drops an incomplete sector at the end of the file.
        file_sectors = st.st_size / kSectorBytes;
        file_name = name;
        // The segment is stored before the size checks so that the Disc owns fd from here on, and
        // its destructor closes it if a check fails.
        disc->segments.push_back({fd, file_first, file_sectors});
        if (file_sectors == 0) return error("the image \"" + name + "\" holds no whole sector");
        if (file_sectors > kMaxDiscSectors - file_first)
            return error("the image is longer than a CD can hold: " + msf(file_first + file_sectors) +
                         " with \"" + name + "\", at most " + msf(kMaxDiscSectors));
        return true;
    }

    // Handles one cue line and returns false once a fault is recorded. w must not be empty, since
    // w[0] is read at once.
    bool line(const std::vector<std::string>& w) {
        const std::string cmd = upper(w[0]);
        const std::string arg = w.size() > 1 ? w[1] : "";
        std::string rest;  // an unquoted value may hold blanks
        // Words are joined again with single blanks, so runs of blanks in an unquoted value shrink
        // to one.
        for (size_t i = 1; i < w.size(); ++i) rest += (i > 1 ? " " : "") + w[i];
        // While t is null, TITLE and PERFORMER describe the disc; after the first TRACK they go to
        // the latest track. A push to tracks may move the elements, so t must not be used after
        // one.
        Track* t = disc->tracks.empty() ? nullptr : &disc->tracks.back();
        if (cmd == "FILE") {
            if (w.size() < 3) return error("FILE needs a name and a type");
            return open_file(w[1], w[2]);
        }
        if (cmd == "CATALOG") disc->catalog = arg;
        else if (cmd == "REM" && upper(arg) == "GENRE" && w.size() > 2) disc->genre = rest.substr(arg.size() + 1);
        else if (cmd == "TITLE") (t ? t->title : disc->title) = rest;
        else if (cmd == "PERFORMER") (t ? t->performer : disc->performer) = rest;
        else if (cmd == "TRACK") {
            if (w.size() < 3) return error("TRACK needs a number and a type");
            if (disc->segments.empty()) return error("TRACK " + arg + " comes before any FILE");
            const auto number_of = number(arg, 1, 99);
            if (!number_of) return error("track number \"" + arg + "\" is not a number from 1 to 99");
            const int n = *number_of;
            const std::string type = upper(w[2]);
            // The first track may have any number from 1 to 99; after it, each must be exactly one
            // higher.
            if (t && n != t->number + 1) return error("track " + arg + " is out of order after track " + std::to_string(t->number));
            if (type != "AUDIO" && type != "MODE1/2352" && type != "MODE2/2352")
                return error("track " + arg + " has the unsupported type " + w[2]);
            Track nt;
            nt.number = n;
            nt.data = type != "AUDIO";
            disc->tracks.push_back(nt);
        } else if (cmd == "FLAGS" && t) {
            for (size_t i = 1; i < w.size(); ++i) {
                const std::string f = upper(w[i]);
                // Flags are or-ed in, so a second FLAGS line adds to the first instead of
                // replacing it.
                t->pre |= f == "PRE";
                t->dcp |= f == "DCP";
                t->four_channel |= f == "4CH";
            }
        } else if (cmd == "ISRC" && t) t->isrc = arg;
        else if (cmd == "INDEX") {
            if (!t) return error("INDEX comes before any TRACK");
            if (w.size() < 3) return error(label(*t) + ": INDEX needs a number and a time");
            // A bad number becomes -1, so it shares the error below with a bad time.
            const int n = number(arg, 0, 99).value_or(-1);
            int64_t at = parse_msf(w[2]);
            if (n < 0 || at < 0) return error(label(*t) + ": bad INDEX line \"INDEX " + arg + " " + w[2] + "\"");
            if (at >= file_sectors)
                return error("the image \"" + file_name + "\" ends before " + label(*t) + " INDEX " + arg + " at " + w[2] +
                             " (it holds " + msf(file_sectors) + ")");
            // Numbers must rise but may skip; finish() checks that INDEX 01 exists.
            if (!t->indexes.empty() && n <= t->indexes.back().number)
                return error(label(*t) + ": INDEX " + arg + " is out of order");
            // Cue times count from the start of their FILE, so the file's first sector is added:
            // 00:02:00 in a file starting at 1000 gives 1150. INDEX 00 and 01 of one track may
            // therefore lie in different files.
            t->indexes.push_back({n, file_first + at});
        } else if (cmd == "PREGAP" || cmd == "POSTGAP") {
            // A gap that the image does not hold would move every later address and the disc
            // IDs; a drive that quietly left it out would report a wrong table of contents.
            return error((t ? label(*t) + ": " : std::string()) + cmd +
                         " (a gap that is not in the image) is not supported; put the gap into the image and "
                         "mark it with INDEX 00");
        }
        // Anything else (REM comments, SONGWRITER, ...) does not change the image.
        return true;
    }

    // Fills in what depends on the whole sheet: image length, track starts and track ends.
    bool finish() {
        Disc& d = *disc;
        if (d.tracks.empty()) return error("it lists no track");
        // back() is valid here because a TRACK is refused before any FILE, so having a track
        // implies having a segment.
        d.image_sectors = d.segments.back().first + d.segments.back().sectors;
        // Starting at -1 allows the first index to be at sector 0. last carries over from track to
        // track, so positions must rise strictly across the whole disc.
        int64_t last = -1;
        for (Track& t : d.tracks) {
            t.start = t.index(1);
            if (t.start < 0) return error(label(t) + " has no INDEX 01");
            for (const Index& i : t.indexes) {
                if (i.lba <= last) return error(label(t) + " INDEX " + std::to_string(i.number) + " overlaps what comes before it");
                last = i.lba;
            }
        }
        // A second pass, because an end depends on the start of the following track, which the
        // first pass sets.
        for (size_t k = 0; k < d.tracks.size(); ++k) {
            Track& t = d.tracks[k];
            if (k + 1 == d.tracks.size()) {
                t.end = d.image_sectors;
            } else {
                // If the next track has INDEX 00 at 1000 and INDEX 01 at 1150, this track normally
                // ends at 1150, so the gap belongs to it. For audio before data it ends at 1000.
                const Track& next = d.tracks[k + 1];
                // An audio track before a data track ends where the data track's gap begins.
                t.end = (!t.data && next.data && next.index(0) >= 0) ? next.index(0) : next.start;
            }
            if (t.end <= t.start) return error(label(t) + " holds no sector");
        }
        return true;
    }
};

}  // namespace

// The Disc owns its descriptors, which is why copying it is disabled: a copy would close them
// twice.
Disc::~Disc() {
    for (Segment& s : segments)
        if (s.fd >= 0) ::close(s.fd);
}

// out must have room for count * 4 bytes. first may be negative, or the range may run past the
// image; those parts keep the zeros written here.
int64_t Disc::read_samples(int64_t first, int64_t count, unsigned char* out) const {
    std::memset(out, 0, static_cast<size_t>(count) * 4);
    for (const Segment& s : segments) {  // in disc order
        // Clips the request to this segment, in samples. With first = -100 and count = 300 on a
        // segment at 0 with at least 200 samples, lo is 0 and hi is 200, so 800 bytes go to out +
        // 400.
        int64_t lo = std::max(first, s.first * kSectorSamples);
        int64_t hi = std::min(first + count, (s.first + s.sectors) * kSectorSamples);
        if (lo >= hi) continue;
        unsigned char* dst = out + (lo - first) * 4;
        off_t off = static_cast<off_t>((lo - s.first * kSectorSamples) * 4);
        size_t want = static_cast<size_t>(hi - lo) * 4;
        size_t done = 0;
        // pread may return less than asked, so it repeats until the part is full. If it fails
        // after 402 bytes in the example above, 100 + 402 / 4 = 200 samples are good; the partly
        // read one is not counted.
        while (done < want) {
            // pread takes its own offset and leaves the descriptor's file position alone, so reads
            // do not depend on each other.
            ssize_t r = ::pread(s.fd, dst + done, want - done, off + static_cast<off_t>(done));
            if (r < 0 && errno == EINTR) continue;
            // A failed read, or a file that has shrunk since the disc was loaded: never pass
            // the missing samples off as silence.
            if (r <= 0) return lo - first + static_cast<int64_t>(done / 4);
            done += static_cast<size_t>(r);
        }
    }
    // Zeros outside the image count as good samples.
    return count;
}

// A catalog number or ISRC alone does not count as CD-Text.
bool Disc::has_cdtext() const {
    if (!title.empty() || !performer.empty() || !genre.empty()) return true;
    return std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return !t.title.empty() || !t.performer.empty(); });
}

std::shared_ptr<const Disc> load_disc(const std::filesystem::path& cue, std::string& fault) {
    Parser p;
    p.disc->cue = cue;
    // Relative image names are resolved against the cue sheet's folder, not the working directory.
    p.folder = cue.parent_path();
    std::string why;
    const auto text = read_regular(cue, kTextFileLimit, why);
    if (!text) {
        fault = "cannot read the cue sheet: " + why;
        return nullptr;
    }
    // Skips a UTF-8 byte order mark. Left in, it would stick to the first word, and that command
    // would be ignored as unknown.
    size_t at = text->compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < text->size()) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(at, end - at);
        at = end + 1;
        // Blanks are dropped by words() anyway, but a carriage return would stay inside a quoted
        // word with no closing quote.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto w = words(line);
        // Blank lines yield no words and are skipped, as line() needs at least one. The first
        // fault ends the parsing.
        if (!w.empty() && !p.line(w)) break;
    }
    // finish() reports through p.fault, so its result is not needed here.
    if (p.fault.empty()) p.finish();
    if (!p.fault.empty()) {
        fault = p.fault;
        // Returning drops the parser's Disc, which closes any images opened so far.
        return nullptr;
    }
    return p.disc;
}

}  // namespace vcd
