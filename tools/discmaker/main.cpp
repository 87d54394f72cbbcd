// kerv-make-disc: writes a virtual CD (cue sheet + raw image) and, on request, a drives file that
// puts it in a virtual drive. Prints the cue sheet's path.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discmaker/discmaker.h"

namespace fs = std::filesystem;

namespace {

// The defaults quoted in this text live elsewhere: most are initializers in Options, while the
// 30-second track length is the fallback in make_spec. A change to one has to be made in both
// places.
constexpr const char* kUsage = R"(Usage: kerv-make-disc --out DIR [options]

Writes DIR/NAME.cue and DIR/NAME.bin, a virtual audio CD for the virtual CD drives, and prints
the path of the cue sheet. The audio is generated music, the same for the same seed.

Disc:
  --name NAME              file names NAME.cue and NAME.bin (default: disc)
  --seed N                 seed of the generated audio, 0 to 4294967295 (default: 1)
  --tracks N               number of audio tracks, 1 to 99 (default: 12)
  --track-seconds S        length of every audio track in seconds (default: 30)
  --minutes M              total length of the audio tracks, shared evenly between them
                           (instead of --track-seconds; e.g. --minutes 74)
  --pregap-seconds S       a pregap (INDEX 00) of S seconds before tracks 2 and later
  --hidden-seconds S       hidden audio before track 1 (track 1 INDEX 00 at 00:00:00)
  --data-track             add a 10-second data track (MODE1/2352) after the audio tracks
  --pre-emphasis LIST      tracks flagged PRE, e.g. 2,5
  --copy-permitted LIST    tracks flagged DCP (digital copy permitted)
  --isrc                   give every audio track an ISRC
  --upc DIGITS             the disc's catalog number (13 digits)
  --cdtext                 disc and track titles and performers, and a genre (CD-Text)
  --title T, --performer P, --genre G
                           the disc's CD-Text (implies --cdtext)

Drives file (for KERV_VIRTUAL_CD):
  --drives FILE            also write FILE: one drive holding this disc
  --letter L               the drive's letter, A to Z, or "none" (default: D)
  --read-offset N          the drive's read offset in samples (default: 0)
  --sector-ms MS           simulated time to read one sector at 1x (default: 0)
  --fault JSON             add a fault, e.g. '{"kind": "c2", "lba": 5000, "count": 1}'
                           (may be repeated)

  -h, --help               show this help

Exit status: 0 done, 1 the files could not be written, 2 invalid arguments.
)";

// Not derived from std::exception, so a handler for std::exception does not catch it. main catches
// it by its own type and turns it into exit status 2.
struct UsageError {
    std::string message;
};

// The noreturn attribute lets callers use this as the end of a path: code after a failed check can
// rely on the value being good, and no dummy return is needed.
[[noreturn]] void usage_error(const std::string& message) { throw UsageError{message}; }

// Accepts v only if the whole text is a number: from_chars stops at the first foreign character,
// so "12x" leaves p short of the end and fails. A leading space or plus sign fails too, and a
// number too big for long long is reported as not whole because ec is set. The bounds lo and hi
// are inclusive, which lets callers narrow the result with a plain cast.
long long parse_int(std::string_view opt, std::string_view v, long long lo, long long hi) {
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        usage_error(std::string(opt) + ": '" + std::string(v) + "' is not a whole number");
    if (n < lo || n > hi)
        usage_error(std::string(opt) + ": " + std::string(v) + " is outside " + std::to_string(lo) + " to " +
                    std::to_string(hi));
    return n;
}

// Seconds (or minutes) as a decimal number, returned as sectors.
long long parse_length(std::string_view opt, std::string_view v, double unit_seconds, bool allow_zero) {
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // from_chars also reads "nan" and "inf". NaN compares false with everything and would slip
    // through the range check below, so non-finite values are refused here.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d))
        usage_error(std::string(opt) + ": '" + std::string(v) + "' is not a number");
    const double sectors = d * unit_seconds * discmaker::kSectorsPerSecond;
    // The ceiling is 100 minutes, or 100 * 60 * 75 = 450000 sectors. Testing before rounding keeps
    // llround within range, and every length returned fits an int, which make_spec depends on when
    // it casts.
    if (sectors < 0 || sectors > 100.0 * 60 * discmaker::kSectorsPerSecond)
        usage_error(std::string(opt) + ": " + std::string(v) + " is out of range");
    const long long n = std::llround(sectors);
    // Rounding goes to the nearest sector: 0.5 seconds is 37.5 sectors and becomes 38, while 0.006
    // seconds is 0.45 and becomes 0. With allow_zero false, such a tiny positive length is refused
    // just like a plain 0.
    if (n == 0 && !allow_zero) usage_error(std::string(opt) + ": " + std::string(v) + " is too short");
    return n;
}

// Splits at commas and returns 1-based track numbers, sorted and without duplicates. An empty
// item, as in "2,,5" or "2,", reaches parse_int as empty text and is an error. Only the 1 to 99
// range is checked here; parse compares the numbers with the real track count later.
std::set<int> parse_track_list(std::string_view opt, std::string_view v) {
    std::set<int> out;
    size_t pos = 0;
    while (true) {
        const size_t comma = v.find(',', pos);
        const std::string_view item = v.substr(pos, comma == std::string_view::npos ? v.npos : comma - pos);
        out.insert(static_cast<int>(parse_int(opt, item, 1, 99)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

// The command line after parsing, with lengths already converted to sectors. The initializers are
// the defaults for options that are not given.
struct Options {
    std::optional<fs::path> out;
    std::string name = "disc";
    uint32_t seed = 1;
    int tracks = 12;
    // At most one of these two is set after parse. Both empty means neither option was given, and
    // make_spec then uses its default track length.
    std::optional<long long> track_sectors;
    std::optional<long long> total_sectors;
    long long pregap = 0, hidden = 0;
    bool data_track = false, isrc = false, cdtext = false;
    std::set<int> pre, dcp;
    std::string upc, title, performer, genre;

    std::optional<fs::path> drives;
    // Set by each option that only describes the drive, so parse can reject them when --drives is
    // absent, even if the value given equals the default.
    bool drive_option = false;
    std::optional<char> letter = 'D';
    int read_offset = 0;
    double sector_ms = 0;
    nlohmann::json faults = nlohmann::json::array();
};

// Reads options from left to right; a repeated option replaces its earlier value, except --fault,
// which adds up. Errors leave as UsageError. When help is set the result is incomplete, so the
// caller must test it before using the options.
Options parse(int argc, char** argv, bool& help) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i];
        std::optional<std::string> inline_value;
        if (opt.rfind("--", 0) == 0) {
            // Only the first equals sign splits, so a value may contain more of them:
            // "--title=A=B" gives the option "--title" and the value "A=B".
            const size_t eq = opt.find('=');
            if (eq != std::string::npos) {
                inline_value = opt.substr(eq + 1);
                opt.resize(eq);
            }
        }
        // Takes the text after the equals sign or else consumes the next argument by advancing i,
        // so each branch must call it exactly once. The next argument is taken as it stands, even
        // with a leading dash, which is what lets "--read-offset -30" work.
        const auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) usage_error(opt + " needs a value");
            return args[++i];
        };
        const auto flag = [&] {
            if (inline_value) usage_error(opt + " takes no value");
        };

        if (opt == "-h" || opt == "--help") {
            // Returns at once, skipping the checks after the loop, so help works without --out. A
            // bad option placed before it is still reported first.
            help = true;
            return o;
        } else if (opt == "--out") {
            const std::string v = value();
            if (v.empty()) usage_error("--out: the folder name is empty");
            o.out = v;
        } else if (opt == "--name") {
            o.name = value();
        } else if (opt == "--seed") {
            o.seed = static_cast<uint32_t>(parse_int(opt, value(), 0, 4294967295LL));
        } else if (opt == "--tracks") {
            o.tracks = static_cast<int>(parse_int(opt, value(), 1, 99));
        } else if (opt == "--track-seconds") {
            o.track_sectors = parse_length(opt, value(), 1, false);
        } else if (opt == "--minutes") {
            o.total_sectors = parse_length(opt, value(), 60, false);
        } else if (opt == "--pregap-seconds") {
            o.pregap = parse_length(opt, value(), 1, true);
        } else if (opt == "--hidden-seconds") {
            o.hidden = parse_length(opt, value(), 1, true);
        } else if (opt == "--data-track") {
            flag();
            o.data_track = true;
        } else if (opt == "--pre-emphasis") {
            o.pre = parse_track_list(opt, value());
        } else if (opt == "--copy-permitted") {
            o.dcp = parse_track_list(opt, value());
        } else if (opt == "--isrc") {
            flag();
            o.isrc = true;
        } else if (opt == "--upc") {
            o.upc = value();
            if (o.upc.size() != 13 || o.upc.find_first_not_of("0123456789") != std::string::npos)
                usage_error("--upc: the catalog number must be 13 digits");
        } else if (opt == "--cdtext") {
            flag();
            o.cdtext = true;
        } else if (opt == "--title") {
            o.title = value();
            o.cdtext = true;
        } else if (opt == "--performer") {
            o.performer = value();
            o.cdtext = true;
        } else if (opt == "--genre") {
            o.genre = value();
            o.cdtext = true;
        } else if (opt == "--drives") {
            const std::string v = value();
            if (v.empty()) usage_error("--drives: the file name is empty");
            o.drives = v;
        } else if (opt == "--letter") {
            const std::string v = value();
            o.drive_option = true;
            if (v == "none") o.letter.reset();
            else if (v.size() == 1 && v[0] >= 'A' && v[0] <= 'Z') o.letter = v[0];
            else if (v.size() == 1 && v[0] >= 'a' && v[0] <= 'z') o.letter = static_cast<char>(v[0] - 'a' + 'A');
            else usage_error("--letter: '" + v + "' is not a letter A to Z or \"none\"");
        } else if (opt == "--read-offset") {
            o.drive_option = true;
            o.read_offset = static_cast<int>(parse_int(opt, value(), -100000, 100000));
        } else if (opt == "--sector-ms") {
            o.drive_option = true;
            const std::string v = value();
            double d = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d) || d < 0 ||
                d > 60000)
                usage_error("--sector-ms: '" + v + "' is not a number of milliseconds from 0 to 60000");
            o.sector_ms = d;
        } else if (opt == "--fault") {
            o.drive_option = true;
            const std::string v = value();
            // The false argument turns off exceptions: malformed text yields a discarded value,
            // which the next test turns into a usage error.
            nlohmann::json f = nlohmann::json::parse(v, nullptr, false);
            // The order of these tests matters: operator[] on a non-const object would insert a
            // missing key, so contains has to come first. Other keys of the fault are passed on
            // unchecked.
            if (f.is_discarded() || !f.is_object() || !f.contains("kind") || !f["kind"].is_string())
                usage_error("--fault: '" + v + "' is not a JSON object with a \"kind\"");
            o.faults.push_back(std::move(f));
        } else {
            // Prints args[i] rather than opt, so the user sees the argument as typed, including
            // any value after an equals sign.
            usage_error("unknown option '" + args[i] + "'");
        }
    }

    // Checks that involve several options wait until the loop is done, because options may come in
    // any order: --pre-emphasis 15 can precede --tracks 20.
    if (!o.out) usage_error("--out DIR is required");
    if (o.track_sectors && o.total_sectors) usage_error("give --track-seconds or --minutes, not both");
    if (o.drive_option && !o.drives) usage_error("--letter, --read-offset, --sector-ms and --fault need --drives");
    for (int t : o.pre)
        if (t > o.tracks) usage_error("--pre-emphasis: there is no track " + std::to_string(t));
    for (int t : o.dcp)
        if (t > o.tracks) usage_error("--copy-permitted: there is no track " + std::to_string(t));
    // The data track takes the number after the last audio track, so 99 audio tracks would make it
    // number 100.
    if (o.data_track && o.tracks == 99) usage_error("--data-track: a disc holds at most 99 tracks");
    return o;
}

// Turns the options into a disc description and rejects combinations that parse cannot judge
// alone, such as the total length. It throws UsageError and touches no files, so a refused disc
// leaves nothing behind.
discmaker::DiscSpec make_spec(const Options& o) {
    discmaker::DiscSpec spec;
    spec.name = o.name;
    spec.seed = o.seed;
    spec.hidden_audio_sectors = static_cast<int>(o.hidden);
    spec.catalog = o.upc;
    if (o.cdtext) {
        spec.title = o.title.empty() ? "Virtual Album " + std::to_string(o.seed) : o.title;
        spec.performer = o.performer.empty() ? "Kerv Virtual Ensemble" : o.performer;
        spec.genre = o.genre.empty() ? "Electronic" : o.genre;
    }
    long long per_track = o.track_sectors.value_or(30LL * discmaker::kSectorsPerSecond);
    long long last_extra = 0;
    if (o.total_sectors) {
        // Integer division leaves a remainder, which goes to the last track so the sum stays
        // exact. One minute over 7 tracks is 4500 sectors: 642 each, with 6 left over, so track 7
        // gets 648. Pregaps come on top of this total.
        per_track = *o.total_sectors / o.tracks;
        last_extra = *o.total_sectors % o.tracks;
        if (per_track < 1) usage_error("--minutes: too short for " + std::to_string(o.tracks) + " tracks");
    }
    for (int n = 1; n <= o.tracks; ++n) {
        discmaker::TrackSpec t;
        t.sectors = static_cast<int>(per_track + (n == o.tracks ? last_extra : 0));
        // Track 1 gets no pregap here; audio before it is set through hidden_audio_sectors
        // instead.
        t.pregap_sectors = n > 1 ? static_cast<int>(o.pregap) : 0;
        t.pre_emphasis = o.pre.count(n) > 0;
        t.copy_permitted = o.dcp.count(n) > 0;
        if (o.isrc) {
            char buf[24];
            // The 7 fixed characters and 5 digits make the 12 that disc_layout demands. Seed 1,
            // track 3 gives 00103. The largest number is 999 * 100 + 99 = 99999, so the width
            // never grows; seeds that differ by a multiple of 1000 share the same codes.
            std::snprintf(buf, sizeof buf, "ZZKRV25%05u", (o.seed % 1000u) * 100u + static_cast<unsigned>(n) % 100u);
            t.isrc = buf;
        }
        if (o.cdtext) {
            t.title = "Study No. " + std::to_string(n);
            t.performer = spec.performer;
        }
        spec.tracks.push_back(std::move(t));
    }
    // Added after the loop, so it is the last track, gets no ISRC or CD-Text, and its 750 sectors
    // are not part of the --minutes total. They do count towards the limit below.
    if (o.data_track) {
        discmaker::TrackSpec t;
        t.data = true;
        t.sectors = 10 * discmaker::kSectorsPerSecond;
        t.pregap_sectors = static_cast<int>(o.pregap);
        spec.tracks.push_back(std::move(t));
    }
    long long total = 0;
    for (const auto& t : spec.tracks) total += t.sectors + t.pregap_sectors;
    total += spec.hidden_audio_sectors;
    // Each length was limited separately, but together they can exceed the limit. Exactly 450000
    // sectors still passes.
    if (total > 100LL * 60 * discmaker::kSectorsPerSecond) usage_error("the disc would be longer than 100 minutes");
    try {
        // Called only for its validation; the layout is dropped. Rethrowing as a usage error
        // reports an unusable name, for example, with status 2 before any writing starts.
        discmaker::disc_layout(spec);
    } catch (const std::invalid_argument& e) {
        usage_error(e.what());
    }
    return spec;
}

}  // namespace

int main(int argc, char** argv) {
    // Declared outside the try blocks because the first one fills them and the second one uses
    // them. The split also decides the exit status: 2 for bad arguments, 1 for a failure while
    // writing.
    Options o;
    discmaker::DiscSpec spec;
    try {
        bool help = false;
        o = parse(argc, argv, help);
        if (help) {
            std::cout << kUsage;
            return 0;
        }
        spec = make_spec(o);
    } catch (const UsageError& e) {
        std::cerr << "kerv-make-disc: " << e.message << "\nTry 'kerv-make-disc --help'.\n";
        return 2;
    }

    try {
        // Dereferencing out is valid here because parse refuses to finish without it, and the help
        // case has already returned.
        const fs::path cue = discmaker::make_disc(spec, *o.out);
        if (o.drives) {
            discmaker::DriveSpec d;
            d.letter = o.letter;
            d.read_offset = o.read_offset;
            d.sector_ms = o.sector_ms;
            d.faults = o.faults;
            // The disc is named relative to the drives file, so the pair can be moved together.
            const fs::path base = fs::absolute(*o.drives).parent_path();
            // lexically_relative compares path text only, so both sides are first made absolute
            // and normalized. A cue at /t/discs/a.cue with the drives file in /t/cfg gives
            // ../discs/a.cue.
            fs::path rel = fs::absolute(cue).lexically_normal().lexically_relative(base.lexically_normal());
            // The result is empty when no relative path exists, as between two Windows drive
            // letters; the absolute path is stored then.
            d.disc = rel.empty() ? fs::absolute(cue) : rel;
            discmaker::write_drives_file(*o.drives, {d});
        }
        // Printed only after everything has been written, and errors go to stderr, so a script can
        // take standard output as the path.
        std::cout << cue.string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "kerv-make-disc: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
