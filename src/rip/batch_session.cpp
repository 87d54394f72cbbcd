// The batch archive session file: the record steps of a completed and of a failed disc, and the
// session report's text. See batch_session.h for the file's shape and what happens to a stored
// file that cannot be used.
#include "rip/batch_session.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/fsutil.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/json_values.h"

namespace batch_session {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// ---- The stored file ----

enum class Stored { Missing, Usable, Unreadable, Malformed, OtherLibrary };

struct Loaded {
    Stored kind = Stored::Missing;
    ordered_json session;
    std::string why;  // what is wrong with it, for the error stream
};

[[noreturn]] void out_of_range(const json& value) {
    throw std::out_of_range("the count " + value.dump() + " is not between 0 and " + std::to_string(kMaxCount));
}

// True for a decimal integer in text: one optional sign, then digits only.
bool is_signed_digits(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A stored count as a whole number from 0 to kMaxCount: absent, null, false, zero and empty
// values give 0; a number is cut to its whole part; text must hold a decimal integer. Throws
// std::out_of_range for a whole number outside that range (however large), and
// std::invalid_argument for anything that is no whole number.
long long whole_number(const json& value) {
    if (!output_files::truthy(value)) return 0;
    std::optional<std::int64_t> number;
    if (value.is_string()) {
        // Text with one sign at most: the shared reading would also take "+-5" as -5.
        if (!is_signed_digits(kerv::textutil::strip(value.get_ref<const std::string&>())))
            throw std::invalid_argument("the count " + value.dump() + " is not a whole number");
        number = output_files::whole_number_of(value);
        if (!number) out_of_range(value);  // digits beyond 64 bits
    } else if (value.is_number() || value.is_boolean()) {
        if (value.is_number_float() && !std::isfinite(value.get<double>()))
            throw std::invalid_argument("the count " + value.dump() + " is not a number");
        number = output_files::whole_number_of(value);
        if (!number) out_of_range(value);  // a finite number beyond 64 bits
    } else {
        throw std::invalid_argument("the count " + value.dump() + " is not a number");
    }
    if (*number < 0 || *number > kMaxCount) out_of_range(value);
    return *number;
}

// The three counts of a disc entry.
constexpr const char* kCountKeys[] = {"tracks", "accuraterip_verified", "warnings"};

// True when a disc entry holds a count that is a whole number out of range. Other faults of an
// entry are left to the report, as they always were.
bool has_count_out_of_range(const json& entry) {
    if (!entry.is_object()) return false;
    for (const char* key : kCountKeys) {
        const auto it = entry.find(key);
        if (it == entry.end()) continue;
        try {
            whole_number(*it);
        } catch (const std::out_of_range&) {
            return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}


// True when the session holds at least one disc entry with a manifest path, and every such path
// lies outside `folder`: the file was copied or moved here from another library, and appending
// this library's discs to it would mix two libraries in one record.
bool from_another_library(const ordered_json& session, const fs::path& folder) {
    const auto discs = session.find("discs");
    if (discs == session.end() || !discs->is_array()) return false;
    bool any = false;
    for (const ordered_json& entry : *discs) {
        if (!entry.is_object()) continue;
        const auto manifest = entry.find("manifest");
        if (manifest == entry.end() || !manifest->is_string()) continue;
        const std::string& path = manifest->get_ref<const std::string&>();
        if (path.empty()) continue;
        any = true;
        if (lies_inside(fs::path(path), folder)) return false;
    }
    return any;
}

Loaded load(const fs::path& file) {
    Loaded out;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (status.type() == fs::file_type::not_found) return out;  // Missing
    std::string text;
    try {
        // Regular files only, opened without blocking, bounded: a pipe, a folder or a link to a
        // device in its place is refused at once.
        text = kerv::fsutil::read_file(file, kMaxBytes);
    } catch (const std::exception& error) {
        out.kind = Stored::Unreadable;
        out.why = error.what();
        return out;
    }
    std::string why;
    if (!kerv::textutil::parse_stored_json(text, &why)) {
        out.kind = Stored::Malformed;
        out.why = why;
        return out;
    }
    // The strict reader has accepted the text; it is read once more keeping the order of the
    // members, so a stored key stays in its place.
    try {
        out.session = ordered_json::parse(text);
    } catch (const std::exception&) {
        out.kind = Stored::Malformed;
        out.why = "not valid JSON";
        return out;
    }
    out.kind = Stored::Malformed;
    if (!out.session.is_object()) {
        out.why = "not a JSON object";
        return out;
    }
    for (const char* list : {"discs", "failed_discs"}) {
        const auto it = out.session.find(list);
        if (it != out.session.end() && !it->is_array()) {
            out.why = std::string("its \"") + list + "\" is not a list";
            return out;
        }
    }
    if (const auto discs = out.session.find("discs"); discs != out.session.end()) {
        for (const ordered_json& entry : *discs) {
            if (has_count_out_of_range(json(entry))) {
                out.why = "holding a count that is not between 0 and " + std::to_string(kMaxCount);
                return out;
            }
        }
    }
    if (from_another_library(out.session, file.parent_path())) {
        out.kind = Stored::OtherLibrary;
        out.why = "from another library: none of its discs was archived in " + file.parent_path().string();
        return out;
    }
    out.kind = Stored::Usable;
    return out;
}

// Moves `file` to its set-aside name, never over an existing file: when the name is taken (two
// set-asides in one second), "-2", "-3", ... is added. Gives the new path, or nullopt with the
// reason in `why`.
std::optional<fs::path> move_aside(const fs::path& file, const char* reason, TimePoint when, std::string& why) {
    return kerv::fsutil::move_aside(file, set_aside_suffix(reason, when), why);
}

// The list under `key`, added as the last key when the session has none.
ordered_json& list_of(ordered_json& session, const char* key) {
    if (!session.contains(key)) session[key] = ordered_json::array();
    return session[key];
}

// The common part of both record steps: the session to append to (stored or fresh), the entry,
// the write. `append` adds the entry.
template <class Append>
Outcome record(const fs::path& file, const Clock& clock, Append append) noexcept {
    Outcome out;
    try {
        ordered_json session = ordered_json::object();
        session["started_utc"] = utc_text(clock());
        session["discs"] = ordered_json::array();

        Loaded stored = load(file);
        if (stored.kind == Stored::Usable) {
            session = std::move(stored.session);
        } else if (stored.kind != Stored::Missing) {
            // Its discs must not be lost: it goes aside, and only then may a fresh session take
            // its name. When it cannot be moved, nothing is written.
            const char* reason = stored.kind == Stored::Unreadable  ? kUnreadable
                                 : stored.kind == Stored::Malformed ? kMalformed
                                                                    : kOtherLibrary;
            std::string why;
            const auto aside = move_aside(file, reason, clock(), why);
            if (!aside) {
                out.problem = "Kerv: the batch session file " + file.string() + " is " + stored.why +
                              ", and it could not be moved aside (" + why + "); this disc was not recorded";
                return out;
            }
            out.set_aside = *aside;
            out.problem = "Kerv: the batch session file " + file.string() + " was " + stored.why +
                          "; it was moved to " + aside->string() + " and a new session begun";
        }
        list_of(session, "discs");
        append(session);

        kerv::fsutil::make_dirs(file.parent_path().empty() ? fs::path(".") : file.parent_path());
        kerv::fsutil::atomic_write(file, file_text(session), true);
        out.recorded = true;
    } catch (const std::exception& error) {
        const std::string before = out.problem.empty() ? std::string() : out.problem + "; ";
        out.problem = before + "Kerv: the batch session file " + file.string() +
                      " could not be written; this disc was not recorded: " + error.what();
    } catch (...) {
        out.problem = "Kerv: the batch session file " + file.string() + " could not be written";
    }
    return out;
}

// ---- The report ----

// A member of a JSON object as text: empty when absent.
std::string member_text(const json& object, const char* key) {
    return object.contains(key) ? wxg::_text(object.at(key)) : std::string();
}

// The list under `key`: a missing, empty or false value gives an empty list.
json list_member(const json& session, const char* key, const char* what) {
    json list = session.value(key, json::array());
    if (!output_files::truthy(list)) return json::array();
    if (!list.is_array()) throw std::runtime_error(std::string("the list of ") + what + " is not a list");
    return list;
}

}  // namespace

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::string utc_text(TimePoint when) {
    using namespace std::chrono;
    const long long micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    long long seconds = micros / 1000000;
    long long fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = text;
    if (fraction != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%06lld", fraction);
        out += digits;
    }
    return out + "Z";
}

std::string set_aside_suffix(const std::string& reason, TimePoint when) {
    return kerv::fsutil::set_aside_suffix(reason, when);
}

ordered_json completed_entry(const CompletedDisc& disc, TimePoint when) {
    long long verified = 0, warnings = 0;
    for (const ordered_json& result : disc.results) {
        const std::string status =
            result.is_object() && result.contains("archive_status") ? wxg::_text(result["archive_status"]) : "";
        if (status == kVerifiedStatus) ++verified;
        if (status.starts_with(kWarningPrefix)) ++warnings;
    }
    ordered_json entry = ordered_json::object();
    entry["completed_utc"] = utc_text(when);
    entry["album"] = disc.album;
    entry["artist"] = disc.artist;
    entry["tracks"] = static_cast<long long>(disc.results.size());
    entry["accuraterip_verified"] = verified;
    entry["warnings"] = warnings;
    entry["manifest"] = disc.manifest;
    return entry;
}

Outcome record_completed(const fs::path& file, const CompletedDisc& disc, const Clock& clock) noexcept {
    return record(file, clock, [&](ordered_json& session) {
        list_of(session, "discs").push_back(completed_entry(disc, clock()));
    });
}

// ---- The recorder ----

Recorder::~Recorder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::shared_future<Outcome> Recorder::record(fs::path file, CompletedDisc disc, Clock clock) {
    std::promise<Outcome> done;
    std::shared_future<Outcome> outcome = done.get_future().share();
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(file), std::move(disc), std::move(clock), std::move(done)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
    return outcome;
}

void Recorder::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void Recorder::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // A recorder that is going still writes every record it was given.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        Outcome outcome = record_completed(job.file, job.disc, job.clock);
        if (!outcome.problem.empty()) {
            std::fprintf(stderr, "%s\n", outcome.problem.c_str());
            std::fflush(stderr);
        }
        job.done.set_value(std::move(outcome));
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

Recorder& recorder() {
    static Recorder the_recorder;
    return the_recorder;
}

std::string file_text(const ordered_json& session) {
    // Text from the disc or the user that is not valid UTF-8 is written with U+FFFD in place of
    // the bad bytes rather than failing the whole record.
    return session.dump(2, ' ', false, json::error_handler_t::replace);
}

bool lies_inside(const fs::path& manifest, const fs::path& folder) {
    if (manifest.is_relative()) return true;
    auto trimmed = [](fs::path p) {
        p = p.lexically_normal();
        if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
        return p;
    };
    auto under = [&](const fs::path& path, const fs::path& dir) {
        const fs::path p = trimmed(path), d = trimmed(dir);
        return std::mismatch(d.begin(), d.end(), p.begin(), p.end()).first == d.end();
    };
    std::error_code ec;
    fs::path dir = fs::absolute(folder, ec);
    if (ec) dir = folder;
    if (under(manifest, dir)) return true;
    // The same folder reached through a link, or spelt otherwise.
    const fs::path real_dir = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    const fs::path real_manifest = fs::weakly_canonical(manifest, ec);
    return !ec && under(real_manifest, real_dir);
}

std::string report_text(const fs::path& file) {
    // A regular file only, opened without blocking and read with a bound, then through the one
    // strict reader: a pipe, a huge file, deep nesting or a number beyond a double each end in
    // an error of our own instead of a hang, a crash or the JSON library's own text.
    std::string why;
    const std::optional<json> stored =
        kerv::textutil::parse_stored_json(kerv::fsutil::read_file(file, kMaxBytes), &why);
    if (!stored) throw std::runtime_error("the file is " + why);
    const json& session = *stored;
    if (!session.is_object()) throw std::runtime_error("the session is not a JSON object");
    const json discs = list_member(session, "discs", "discs");

    long long tracks = 0, verified = 0, warnings = 0;
    std::vector<std::string> lines;
    long long number = 0;
    for (const json& entry : discs) {
        if (!entry.is_object()) throw std::runtime_error("a disc entry is not a JSON object");
        // Each count is at most kMaxCount and the file holds at most kMaxBytes, so no sum can
        // overflow.
        const long long t = whole_number(entry.value("tracks", json()));
        const long long v = whole_number(entry.value("accuraterip_verified", json()));
        const long long w = whole_number(entry.value("warnings", json()));
        tracks += t;
        verified += v;
        warnings += w;
        lines.push_back(std::to_string(++number) + ". " + member_text(entry, "artist") + " — " +
                        member_text(entry, "album") + "; " + std::to_string(t) + " tracks; " +
                        std::to_string(v) + " AccurateRip verified; " + std::to_string(w) + " warnings");
    }
    // The discs that failed in batch mode follow, only when there are any: without them the
    // report is the same as before failures were kept.
    const json failed = list_member(session, "failed_discs", "failed discs");
    std::vector<std::string> failed_lines;
    number = 0;
    for (const json& entry : failed) {
        if (!entry.is_object()) throw std::runtime_error("a failed disc entry is not a JSON object");
        failed_lines.push_back(std::to_string(++number) + ". " + member_text(entry, "artist") + " — " +
                               member_text(entry, "album") + "; " + member_text(entry, "error"));
    }

    std::string report = "Batch archive session";
    report += "\r\nDiscs archived: " + std::to_string(discs.size());
    report += "\r\nTracks: " + std::to_string(tracks);
    report += "\r\nAccurateRip verified: " + std::to_string(verified);
    report += "\r\nWarnings: " + std::to_string(warnings);
    report += "\r\n";
    for (const auto& line : lines) report += "\r\n" + line;
    if (!failed_lines.empty()) {
        report += "\r\n\r\nDiscs that failed: " + std::to_string(failed_lines.size());
        for (const auto& line : failed_lines) report += "\r\n" + line;
    }
    return report;
}

}  // namespace batch_session
