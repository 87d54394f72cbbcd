#include "output/checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "output/archive_json.h"
#include "output/json_values.h"
#include "output/naming.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace rip_checkpoint {
namespace {

// A stored number read as a whole number (see output_files::whole_number_of). Throws
// std::invalid_argument for anything else.
std::int64_t whole_number(const ordered_json& v) {
    if (const auto n = output_files::whole_number_of(v)) return *n;
    throw std::invalid_argument("not a whole number");
}

// The member `key` of an object, or null when it is missing.
const ordered_json& member(const ordered_json& obj, const char* key) {
    static const ordered_json null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// Empty as a stored value: missing, null, false, 0, empty text, list or object.
bool is_empty_value(const ordered_json& v) {
    switch (v.type()) {
        case json::value_t::null: return true;
        case json::value_t::boolean: return !v.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return v.get<double>() == 0.0;
        case json::value_t::string: return v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return v.empty();
        default: return false;
    }
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

// Hexadecimal digits compared without regard to letter case.
bool same_digest(const std::string& a, const std::string& b) {
    return kerv::textutil::ascii_lower(a) == kerv::textutil::ascii_lower(b);
}

// The resumable tracks of a checkpoint text; throws for anything that makes the whole
// checkpoint untrustworthy.
std::map<std::int64_t, ordered_json> resumable(const std::string& text, const output_files::RipFacts& facts,
                                               const std::vector<fs::path>& output_paths) {
    std::map<std::int64_t, ordered_json> out;
    // The strict reader decides whether the text is a JSON document we read at all; it is then
    // read once more keeping the order of the members, so a resumed result keeps its own order.
    if (!kerv::textutil::parse_stored_json(text)) return out;
    const ordered_json stored = ordered_json::parse(text);
    if (!stored.is_object()) return out;

    const ordered_json& identity = member(stored, "identity");
    if (!identity.is_object()) return out;
    // Equal as maps: the same members with equal values, in whatever order they were written.
    if (json(identity) != json(_rip_identity(facts))) return out;

    const ordered_json& completed = member(stored, "completed");
    if (completed.is_null()) return out;
    if (!completed.is_array()) throw std::invalid_argument("\"completed\" is not a list");

    for (const ordered_json& item : completed) {
        if (!item.is_object()) throw std::invalid_argument("an entry is not a record");
        const ordered_json& stored_index = member(item, "track_index");
        const std::int64_t idx = stored_index.is_null() ? -1 : whole_number(stored_index);
        const ordered_json& stored_result = member(item, "result");
        const ordered_json result = is_empty_value(stored_result) ? ordered_json::object() : stored_result;
        if (!result.is_object()) throw std::invalid_argument("an entry's result is not a record");
        const std::string fpath = wxg::_text(member(result, "path"));
        const std::string sha = wxg::_text(member(item, "sha256"));

        if (idx < 0 || fpath.empty() || sha.empty() || !is_regular_file(fpath)) continue;
        // D11: only a file at the very path this run gives the track is taken over.
        if (static_cast<std::uint64_t>(idx) >= output_paths.size() || output_paths[idx].string() != fpath) continue;
        if (same_digest(_sha256_file(fpath), sha)) out[idx] = result;
    }
    return out;
}

// The digests of the committed track files, kept while a file stays as it was: the checkpoint is
// saved after every track and would otherwise hash every earlier track again. A digest is kept
// only for a file whose last change lies well before the hashing began, since the file system's
// clock is coarse and a change within the same tick could leave the same times behind.
constexpr std::chrono::milliseconds SETTLED{100};

std::mutex known_mutex;
std::map<std::string, std::pair<kerv::fsutil::FileStamp, std::string>> known_digests;

std::string committed_file_digest(const std::string& path) {
    const auto before = kerv::fsutil::file_stamp(path);
    if (before) {
        std::lock_guard<std::mutex> lock(known_mutex);
        const auto it = known_digests.find(path);
        if (it != known_digests.end() && it->second.first == *before) return it->second.second;
    }
    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    std::string digest = _sha256_file(path);
    const auto after = kerv::fsutil::file_stamp(path);
    const std::chrono::nanoseconds began = std::chrono::seconds(started.tv_sec) + std::chrono::nanoseconds(started.tv_nsec);
    if (before && after && *before == *after && std::chrono::nanoseconds(after->ctime_ns) + SETTLED < began &&
        std::chrono::nanoseconds(after->mtime_ns) + SETTLED < began) {
        std::lock_guard<std::mutex> lock(known_mutex);
        known_digests[path] = {*after, digest};
    }
    return digest;
}

}  // namespace

fs::path _rip_checkpoint_path() { return output_naming::output_root() / CHECKPOINT_NAME; }

ordered_json _rip_identity(const output_files::RipFacts& facts) {
    ordered_json identity = ordered_json::object();
    identity["musicbrainz_disc_id"] = g.musicbrainz_discid;
    identity["accuraterip_disc_id"] = facts.accuraterip_disc_id.value_or("");
    identity["album"] = g.disctitle;
    identity["album_artist"] = g.discartist;
    identity["track_count"] = g.tracks.size();
    identity["track_lengths"] = facts.track_lengths;
    return identity;
}

std::string _sha256_file(const fs::path& path) { return kerv_archive::sha256_file(path); }

fs::path _save_rip_checkpoint(const output_files::RipFacts& facts, const std::vector<ordered_json>& results,
                              const std::map<std::string, std::string>* checked) {
    ordered_json completed = ordered_json::array();
    for (const ordered_json& result : results) {
        if (!result.is_object()) throw std::invalid_argument("A rip result to checkpoint is not a record.");
        const std::string path = wxg::_text(member(result, "path"));
        if (!is_regular_file(path)) continue;
        const ordered_json& track = member(result, "track");
        std::int64_t number = 0;
        try {
            number = track.is_null() ? 0 : whole_number(track);
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument("A rip result to checkpoint has a track number that is not a whole number.");
        }
        ordered_json entry = ordered_json::object();
        entry["track_index"] = number - 1;
        std::string digest;
        if (checked)
            if (const auto known = checked->find(path); known != checked->end()) digest = known->second;
        entry["sha256"] = digest.empty() ? committed_file_digest(path) : digest;
        entry["result"] = result;
        completed.push_back(std::move(entry));
    }

    ordered_json document = ordered_json::object();
    document["schema"] = SCHEMA;
    document["identity"] = _rip_identity(facts);
    document["completed"] = std::move(completed);

    const fs::path path = _rip_checkpoint_path();
    kerv::fsutil::make_dirs(path.parent_path());
    kerv::fsutil::atomic_write(path, output_files::json_document_text(document, false, "rip checkpoint"), true);
    return path;
}

std::map<std::int64_t, ordered_json> _load_rip_checkpoint(const output_files::RipFacts& facts,
                                                          const std::vector<fs::path>& output_paths) {
    try {
        const std::optional<std::string> text =
            kerv::fsutil::try_read_file(_rip_checkpoint_path(), MAX_CHECKPOINT_BYTES);
        if (!text) return {};
        return resumable(*text, facts, output_paths);
    } catch (const std::exception&) {
        // Whatever is wrong with it, a checkpoint we cannot fully trust resumes nothing.
        return {};
    }
}

void _clear_rip_checkpoint() noexcept {
    try {
        const fs::path path = _rip_checkpoint_path();
        ::unlink(path.c_str());
    } catch (...) {
    }
}

}  // namespace rip_checkpoint
