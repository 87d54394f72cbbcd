/*
 * Joins the rip worker's lines into one normalized log file, and separately derives two short
 * status texts from loosely typed JSON values and the shared record `g`.
 */
#include "output/rip_log.h"

#include <string_view>

#include "core/fsutil.h"
#include "core/textutil.h"
#include "output/json_values.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace rip_log {
namespace {

using output_files::truthy;

}  // namespace

fs::path write_rip_log(const fs::path& log_dir, const std::vector<std::string>& lines) {
    kerv::fsutil::make_dirs(log_dir);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    // This comes before `kept` is taken, because assigning to `text` would invalidate a view into
    // it.
    text = wxg::_text_bytes(text);
    // White space at the end of the whole text goes; that at the start of the first line stays.
    const std::string_view kept = kerv::textutil::strip(text);
    // `kept` points into `text`, so its start offset plus its length is the end to keep: "  a  "
    // gives 2 + 1 = 3 and leaves "  a".
    text.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
    text += '\n';
    const fs::path path = log_dir / RIP_LOG_NAME;
    kerv::fsutil::atomic_write(path, text, false);
    return path;
}

std::string _archive_status(const json& local, const json& accuraterip, const json& confidence) noexcept {
    // A confidence wins even when the AccurateRip text mentions a mismatch.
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
            // An empty value of the track's own falls through to the one in `g`.
            if (!own.empty()) return own;
        }
    }
    if (g.metadata_source && !g.metadata_source->empty()) return *g.metadata_source;
    return "manual";
}

}  // namespace rip_log
