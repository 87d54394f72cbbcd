// Parser of the drives file.
#include "drives.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace vcd {
namespace {

using json = nlohmann::json;

// Carries a complaint from any depth of the parser up to parse_drives, which catches it and turns
// it into the `fault` text, so it does not reach the caller.
struct Malformed {
    std::string why;
};

// Does not return, so the helpers below can use a value right after its check without an else
// branch.
[[noreturn]] void bad(const std::string& where, const std::string& why) { throw Malformed{where + ": " + why}; }

// Only an absent key gives `fallback`, which is not checked against the range. A key that is
// present must hold an integer from `lo` to `hi`, both included; null, 2.0 and "2" are refused.
template <typename T>
T integer(const json& o, const char* key, T fallback, T lo, T hi, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return fallback;
    if (!it->is_number_integer()) bad(where, std::string("\"") + key + "\" must be a whole number");
    auto v = it->get<int64_t>();
    // Compared in 64 bits before the cast: 4294967297 is refused for a 32-bit field, where casting
    // first would have turned it into 1.
    if (v < static_cast<int64_t>(lo) || v > static_cast<int64_t>(hi))
        bad(where, std::string("\"") + key + "\" is out of range");
    return static_cast<T>(v);
}

// Refuses a key that is not among `known`: a typo such as "read_ofset" must not leave a drive
// quietly running with the default.
void only_known(const json& o, std::initializer_list<const char*> known, const std::string& where) {
    for (auto it = o.begin(); it != o.end(); ++it)
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
            bad(where, "unknown key \"" + it.key() + "\"");
}

// Strict about the type: 0, 1 and "true" are refused, not converted.
bool flag(const json& o, const char* key, bool fallback, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return fallback;
    if (!it->is_boolean()) bad(where, std::string("\"") + key + "\" must be true or false");
    return it->get<bool>();
}

std::string text(const json& o, const char* key, const std::string& fallback, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return fallback;
    if (!it->is_string()) bad(where, std::string("\"") + key + "\" must be a text");
    return it->get<std::string>();
}

// The kind is read first, because it decides which keys are allowed and which are required.
// `where` names the place in the file for the messages.
Fault parse_fault(const json& f, const std::string& where) {
    if (!f.is_object()) bad(where, "a fault must be an object");
    static const std::pair<const char*, Fault::Kind> kinds[] = {
        {"unstable", Fault::Unstable}, {"c2", Fault::C2},           {"error", Fault::Error},
        {"short", Fault::Short},       {"nolength", Fault::NoLength}, {"refuse", Fault::Refuse}};
    const std::string kind = text(f, "kind", "", where);
    auto k = std::find_if(std::begin(kinds), std::end(kinds), [&](auto& p) { return kind == p.first; });
    if (k == std::end(kinds)) bad(where, "unknown fault kind \"" + kind + "\"");
    Fault out;
    out.kind = k->second;
    const std::string w = where + " (" + kind + ")";
    // Each kind takes only the keys listed for it, so "same" on an "error" fault or "lba" on a
    // "short" one is refused, not ignored.
    if (out.kind == Fault::Error) only_known(f, {"kind", "lba", "count", "reads", "seed", "code"}, w);
    else if (out.sector_fault()) only_known(f, {"kind", "lba", "count", "reads", "seed", "same", "code"}, w);
    else only_known(f, {"kind", "track", "bytes", "code"}, w);
    if (out.sector_fault()) {
        // Checked separately, since integer() would quietly fall back to sector 0, which is a
        // valid address.
        if (!f.contains("lba")) bad(w, "\"lba\" is missing");
        // The lowest address, -150, is absolute 00:00:00, so a fault can also lie in the pregap of
        // track 1.
        out.lba = integer<int64_t>(f, "lba", 0, -150, INT32_MAX, w);
        out.count = integer<int64_t>(f, "count", 1, 1, INT32_MAX, w);
        out.seed = integer<uint64_t>(f, "seed", 0, 0, UINT32_MAX, w);
        out.code = integer<int>(f, "code", -1, INT32_MIN, INT32_MAX, w);
        out.same = flag(f, "same", false, w);
        // Without the key, or with an empty list, `reads` stays empty, which on_read() takes as
        // every read.
        if (auto r = f.find("reads"); r != f.end()) {
            if (!r->is_array()) bad(w, "\"reads\" must be a list");
            for (const json& n : *r) {
                if (!n.is_number_integer() || n.get<int64_t>() < 1) bad(w, "\"reads\" must list read numbers from 1");
                out.reads.push_back(n.get<int64_t>());
            }
        }
    } else {
        if (!f.contains("track")) bad(w, "\"track\" is missing");
        out.track = integer<int>(f, "track", 0, 1, 99, w);
        out.bytes = integer<int64_t>(f, "bytes", 0, 0, INT32_MAX, w);
        out.code = integer<int>(f, "code", -1, INT32_MIN, INT32_MAX, w);
    }
    // 0 is BASS_OK, so a fault carrying it would report a failure as success. Leaving "code" out
    // gives -1, which passes.
    if ((out.kind == Fault::Error || out.kind == Fault::Refuse) && out.code == 0) bad(w, "\"code\" must not be 0");
    return out;
}

// Starts from the defaults of DriveConf and mostly passes a field's own value as the fallback, so
// those defaults are changed in the struct, not here.
DriveConf parse_drive(const json& d, const std::filesystem::path& folder, const std::string& where) {
    if (!d.is_object()) bad(where, "a drive must be an object");
    only_known(d, {"letter", "vendor", "product", "rev", "canopen", "canlock", "cdtext", "c2", "maxspeed", "cache",
                   "read_offset", "sector_ms", "disc", "faults"},
               where);
    DriveConf c;
    // Case does not matter: "e" and "E" both give 4. null gives -1, a drive without a letter,
    // while an absent key keeps the default 3, which is D.
    if (auto l = d.find("letter"); l != d.end()) {
        if (l->is_null()) c.letter = -1;
        else if (l->is_string() && l->get<std::string>().size() == 1 && std::isalpha(static_cast<unsigned char>(l->get<std::string>()[0])))
            c.letter = std::toupper(static_cast<unsigned char>(l->get<std::string>()[0])) - 'A';
        else bad(where, "\"letter\" must be one letter A to Z or null");
    }
    c.vendor = text(d, "vendor", c.vendor, where);
    c.product = text(d, "product", c.product, where);
    c.rev = text(d, "rev", c.rev, where);
    c.canopen = flag(d, "canopen", c.canopen, where);
    c.canlock = flag(d, "canlock", c.canlock, where);
    c.cdtext = flag(d, "cdtext", c.cdtext, where);
    c.c2 = flag(d, "c2", c.c2, where);
    c.maxspeed = integer<uint32_t>(d, "maxspeed", c.maxspeed, 1, 1000000, where);
    c.cache = integer<uint32_t>(d, "cache", c.cache, 0, UINT32_MAX, where);
    c.read_offset = integer<int>(d, "read_offset", 0, -kMaxReadOffset, kMaxReadOffset, where);
    // Fractions are allowed here, unlike in the fields read by integer(); the upper bound is
    // 60000.
    if (auto s = d.find("sector_ms"); s != d.end()) {
        if (!s->is_number() || s->get<double>() < 0 || s->get<double>() > 60000)
            bad(where, "\"sector_ms\" must be a number from 0");
        c.sector_ms = s->get<double>();
    }
    // Three cases: an absent key means this default sheet, null leaves c.disc unset, and a text
    // names another sheet. Whether the file exists is not checked here.
    std::filesystem::path disc = "album/album.cue";
    if (auto s = d.find("disc"); s != d.end()) {
        if (s->is_null()) disc.clear();
        else if (s->is_string() && !s->get<std::string>().empty()) disc = s->get<std::string>();
        else bad(where, "\"disc\" must be the path of a cue sheet or null");
    }
    // A relative path starts from the folder of the drives file, not from the working directory:
    // with the file in /cds the default becomes /cds/album/album.cue.
    if (!disc.empty()) c.disc = disc.is_absolute() ? disc : folder / disc;
    if (auto f = d.find("faults"); f != d.end()) {
        if (!f->is_array()) bad(where, "\"faults\" must be a list");
        // Messages count from 1, so the first fault of the second drive is reported as "drive 2
        // fault 1".
        for (size_t i = 0; i < f->size(); ++i) c.faults.push_back(parse_fault((*f)[i], where + " fault " + std::to_string(i + 1)));
    }
    return c;
}

}  // namespace

// With reads = {1, 3} the fault acts on the first and third read and leaves the second alone.
bool Fault::on_read(int64_t n) const { return reads.empty() || std::find(reads.begin(), reads.end(), n) != reads.end(); }

// The first match in file order wins, so a later fault of the same kind and track has no effect
// here. The pointer goes into `faults` and is valid only while that vector is unchanged.
const Fault* DriveConf::find(Fault::Kind kind, int track) const {
    for (const Fault& f : faults)
        if (f.kind == kind && f.track == track) return &f;
    return nullptr;
}

// All or nothing: on failure `out` is empty, even when earlier drives were parsed well. An empty
// "drives" list succeeds and gives no drives.
bool parse_drives(const std::string& text, const std::filesystem::path& file, std::vector<DriveConf>& out,
                  std::string& fault) {
    out.clear();
    // The last argument turns off exceptions for syntax errors; a discarded value comes back
    // instead and is tested next.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        fault = "not valid JSON";
        return false;
    }
    try {
        if (!root.is_object() || !root.contains("drives") || !root["drives"].is_array())
            bad("the file", "it needs a \"drives\" list");
        only_known(root, {"drives"}, "the file");
        const json& drives = root["drives"];
        for (size_t i = 0; i < drives.size(); ++i) {
            const std::string where = "drive " + std::to_string(i + 1);
            // Added before its letter is compared with those of the earlier drives. Two drives
            // that both leave out "letter" share the default D and are refused, while several may
            // have null.
            out.push_back(parse_drive(drives[i], file.parent_path(), where));
            // The program finds a drive by its letter: two drives with one letter would make it
            // pick the wrong one.
            for (size_t k = 0; k + 1 < out.size(); ++k)
                if (out.back().letter >= 0 && out[k].letter == out.back().letter)
                    bad(where, std::string("letter \"") + char('A' + out.back().letter) + "\" is already drive " +
                                   std::to_string(k + 1) + "'s");
        }
    } catch (const Malformed& m) {
        out.clear();
        fault = m.why;
        return false;
    } catch (const json::exception& e) {
        // Catches what the JSON library itself throws while values are read, so that such an error
        // also ends as a `fault` text.
        out.clear();
        fault = e.what();
        return false;
    }
    return true;
}

}  // namespace vcd
