#include "output/rip_log.h"

#include <string_view>

#include "core/fsutil.h"
#include "core/textutil.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rip_log {
namespace {

// Python-like truth of a stored value: false for null, false, 0 and empty text, lists and
// objects; true for everything else.
bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        case json::value_t::binary: return !v.get_binary().empty();
    }
    return false;
}

}  // namespace

fs::path write_rip_log(const fs::path& log_dir, const std::vector<std::string>& lines) {
    kerv::fsutil::make_dirs(log_dir);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    text = wxg::_text_bytes(text);
    // White space at the end of the whole text goes; that at the start of the first line stays.
    const std::string_view kept = kerv::textutil::strip(text);
    text.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
    text += '\n';
    const fs::path path = log_dir / RIP_LOG_NAME;
    kerv::fsutil::atomic_write(path, text, false);
    return path;
}

std::string _archive_status(const json& local, const json& accuraterip, const json& confidence) noexcept {
    if (truthy(confidence)) return "ARCHIVE VERIFIED";
    const bool secure = wxg::_text(local).starts_with("SECURE:");
    const bool mismatch = kerv::textutil::ascii_lower(wxg::_text(accuraterip)).find("mismatch") != std::string::npos;
    if (mismatch) return secure ? "WARNING: AccurateRip mismatch" : "WARNING: unverified mismatch";
    return secure ? "SECURE (local)" : "RIPPED (unverified)";
}

std::string _metadata_source_label(const wxg::TrackRecord* track) noexcept {
    if (track && track->is_object() && !track->empty()) {
        auto it = track->find("metadata_source");
        if (it != track->end()) {
            std::string own = wxg::_text(*it);
            if (!own.empty()) return own;
        }
    }
    if (g.metadata_source && !g.metadata_source->empty()) return *g.metadata_source;
    return "manual";
}

}  // namespace rip_log
