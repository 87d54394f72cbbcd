// The end of a rip whose every track is committed or resumed: the album documents in their
// fixed order (ReplayGain, hidden track, de-emphasised copies, cue sheet, disc archaeology report,
// rip log, archive manifest), the summary, the checkpoint removal and COMPLETE. The checkpoint is
// saved once more after the ReplayGain re-tag, which changes the track files.
//
// Only ReplayGain may fail without failing the rip; every other writer's error reaches the worker.
// The manifest reads every `g` report set before it, which is why it comes after them.
#include <filesystem>
#include <optional>

#include "core/fsutil.h"

#include "core/kerv_archive.h"
#include "core/wxg.h"
#include "output/archaeology.h"
#include "output/checkpoint.h"
#include "output/cue_sheet.h"
#include "output/deemphasis.h"
#include "output/hidden_track.h"
#include "output/manifest.h"
#include "output/replaygain.h"
#include "output/rip_log.h"
#include "output/encoder.h"
#include "rip/output_plan.h"
#include "rip/rerip.h"
#include "rip/rip_run.h"

namespace fs = std::filesystem;
using kerv_core::RipState;
using nlohmann::ordered_json;

namespace rip_worker {

namespace {

std::string status_text(const ordered_json& report) {
    if (report.is_object() && report.contains("status") && !report["status"].is_null())
        return wxg::_text(report["status"]);
    return "unknown";
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void rebase(ordered_json& value, const AlbumFolder& folder) {
    if (value.is_string()) {
        value = folder.final_text(value.get<std::string>());
    } else if (value.is_object() || value.is_array()) {
        for (auto& item : value) rebase(item, folder);
    }
}

// A re-rip's files wait in the staging folder until the swap: from here on every path of the rip
// (records, reports, log lines) names the file where the swap will put it, and so do the documents
// written now, in the staging folder.
void name_final_places(RipRun& run, std::vector<ordered_json>& results) {
    const AlbumFolder& folder = *run.folder;
    for (ordered_json& r : results) rebase(r, folder);
    run.frame.set_rip_results(results);
    for (std::optional<ordered_json>* report : {&g.htoa_report, &g.deemphasis_report, &g.replaygain_report})
        if (*report) rebase(**report, folder);
    for (std::string& line : run.rip_log) line = folder.final_text(line);
    // The ReplayGain report names its track files, as JSON texts.
    const fs::path report = folder.where(folder.album() / replaygain::REPORT_NAME);
    if (const auto text = kerv::fsutil::try_read_file(report)) {
        auto escaped = [](const fs::path& p) {
            const std::string quoted = nlohmann::json(p.lexically_normal().string()).dump();
            return quoted.substr(1, quoted.size() - 2);
        };
        const std::string old_text = *text;
        std::string out;
        const std::string a = escaped(folder.staging()) + "/",
                          b = escaped(folder.final_of(folder.staging())) + "/";
        std::size_t at = 0;
        for (std::size_t hit; (hit = old_text.find(a, at)) != std::string::npos; at = hit + a.size())
            out.append(old_text, at, hit - at).append(b);
        out.append(old_text, at, std::string::npos);
        if (out != old_text) kerv::fsutil::atomic_write(report, out, true);
    }
}

}  // namespace

std::string rip_summary(bool secure, int total_tracks, int ar_verified, const std::vector<std::string>& quality_results,
                        const std::vector<ordered_json>& results, const ordered_json& disc_features,
                        const ordered_json& htoa_report, const ordered_json& deemphasis_report) {
    int secure_verified = 0, warnings = 0, archive_verified = 0;
    for (const std::string& q : quality_results)
        if (starts_with(q, "SECURE:")) ++secure_verified;
    for (const ordered_json& r : results) {
        const std::string status =
            r.is_object() && r.contains("archive_status") ? wxg::_text(r["archive_status"]) : std::string();
        if (starts_with(status, "WARNING")) ++warnings;
        if (status == "ARCHIVE VERIFIED") ++archive_verified;
    }
    const std::string suffix = warnings > 0 ? format("; %d warning(s) need attention", warnings) : std::string();
    std::string summary =
        secure ? format("%d/%d tracks are AccurateRip archive-verified; %d/%d passed Kerv secure repeat-read "
                        "verification%s.",
                        archive_verified, total_tracks, secure_verified, total_tracks, suffix.c_str())
               : format("%d tracks ripped; %d/%d AccurateRip verified%s.", total_tracks, ar_verified, total_tracks,
                        suffix.c_str());

    std::vector<std::string> notes;
    if (htoa_report.is_object() && htoa_report.value("status", ordered_json()) == "verified-audio")
        notes.emplace_back("verified hidden audio before track 1 was extracted");
    const auto emphasis = disc_features.is_object() ? disc_features.value("pre_emphasis_tracks", ordered_json())
                                                    : ordered_json();
    if (emphasis.is_array() && !emphasis.empty()) {
        // Only the copies that were made and checked are said to be there.
        auto count = [&deemphasis_report](const char* key) {
            const ordered_json list =
                deemphasis_report.is_object() ? deemphasis_report.value(key, ordered_json()) : ordered_json();
            return list.is_array() ? static_cast<int>(list.size()) : 0;
        };
        const int made = count("files"), failed = count("failures");
        if (made > 0 && failed == 0)
            notes.emplace_back("pre-emphasis was preserved and playback derivatives were created");
        else if (made > 0)
            notes.emplace_back(format("pre-emphasis was preserved; %d of %d playback derivatives were created", made,
                                      made + failed));
        else
            notes.emplace_back("pre-emphasis was preserved, but the playback derivatives could not be created");
    }
    if (disc_features.is_object() && disc_features.value("mixed_mode", ordered_json(false)) == true)
        notes.emplace_back("the disc contains a data session");
    if (!notes.empty()) {
        summary += " Preservation notes: ";
        for (size_t i = 0; i < notes.size(); ++i) summary += (i ? "; " : "") + notes[i];
        summary += ".";
    }
    return summary;
}

void finalise_rip(RipRun& run) {
    RipFrame& frame = run.frame;
    run.session().transition(RipState::FINALIZING, "Writing album reports and preservation metadata");
    // Where the documents are written now (a re-rip: the staging folder), and where they stay.
    const fs::path folder = album_folder(run);
    const fs::path album = run.folder ? run.folder->album() : folder;
    const bool staged = run.folder && run.folder->staged();
    auto claim = [&run](const fs::path& written) { run.claim(written); };
    auto written_at = [&run](const fs::path& final_path) { return run.folder ? run.folder->where(final_path) : final_path; };
    std::vector<ordered_json> results = frame.rip_results();
    const ordered_json features = g.disc_features ? *g.disc_features : ordered_json::object();

    for (const std::string& note : run.covers.notes()) run.rip_log.push_back(note);
    run.announce("Calculating ReplayGain. This does not alter the audio samples.");
    claim(folder / replaygain::REPORT_NAME);
    try {
        // What the loop measured meanwhile (the last file's runs end here); the rest is measured now.
        replaygain::PreScanResults measured;
        if (run.replaygain_scan) {
            measured = run.replaygain_scan->finish();
            run.replaygain_scan.reset();
        }
        std::vector<replaygain::UntaggedFile> untagged;
        // The re-tag replaces files. A file it left as it was keeps the digest of its check. A
        // replaced one takes its copy's digest, as the copy's check read it, only when that check
        // read the original as the bytes checked before: a copy reproduces whatever it was made
        // from. Should the original have changed since its check, the file keeps the digest of
        // what was checked, which it no longer matches: the next rip reads the track again and
        // the archive's audit finds it changed. A file with no such digest is read again for the
        // checkpoint and the manifest; so is every file should the re-tag fail.
        std::map<std::string, std::string> before = std::move(run.checked_digests);
        std::map<std::string, replaygain::CopyDigests> retagged;
        run.checked_digests.clear();
        g.replaygain_report =
            replaygain::calculate_and_apply_replaygain(results, folder, measured, &untagged, &retagged);
        const ordered_json& rg = *g.replaygain_report;
        for (const ordered_json& t : rg.value("tracks", ordered_json::array())) {
            const std::string path = t.value("path", std::string());
            const auto checked = before.find(path);
            if (checked == before.end()) continue;
            if (t.value("tagged", true) == false) {
                run.checked_digests.insert(*checked);
                continue;
            }
            const auto copy = retagged.find(path);
            if (copy == retagged.end()) continue;
            run.checked_digests[path] =
                copy->second.original == checked->second ? copy->second.copy : checked->second;
        }
        const auto tagged = rg.value("tagged", ordered_json(0));
        run.rip_log.push_back(format("ReplayGain: %s; %d track file(s) tagged.", status_text(rg).c_str(),
                                     tagged.is_number() ? tagged.get<int>() : 0));
        for (const auto& file : untagged)
            run.rip_log.push_back("ReplayGain: not tagged: " + file.path + ": " + file.reason + ".");
    } catch (const std::exception& e) {
        g.replaygain_report = ordered_json{{"status", "failed"}, {"error", e.what()}};
        run.rip_log.push_back(std::string("ReplayGain: failed: ") + e.what());
    }
    // The re-tag rewrote the track files: the checkpoint now holds their new digests, so a rip cut
    // short from here on resumes every track instead of reading the disc again. When the save
    // fails the previous checkpoint stays; its digests no longer match, so nothing stale resumes.
    try {
        rip_checkpoint::_save_rip_checkpoint(run.facts, results, &run.checked_digests);
    } catch (const std::exception&) {
    }
    reached_step("document: ReplayGain");

    if (features.value("htoa_possible", ordered_json(false)) == true) {
        run.announce("Checking the audio before track 1 for a hidden track. This will only be kept if Kerv detects "
                     "real audio and gets repeatable reads.");
        claim(folder / hidden_track::HTOA_FOLDER / hidden_track::HTOA_FILE_NAME);
        // The pregap is read long after the last track: each of its reads must still be of the
        // prepared disc, or nothing of it is kept.
        hidden_track::ExtractOptions htoa;
        htoa.same_disc = [&run] { run.check_disc(); };
        g.htoa_report = hidden_track::extract_htoa_if_present(g.drive, &features, folder, run.stop_callback(), htoa);
        run.rip_log.push_back("HTOA: " + status_text(*g.htoa_report));
        const auto path = g.htoa_report->value("path", ordered_json());
        if (path.is_string() && !path.get<std::string>().empty())
            run.rip_log.push_back("HTOA file: " + path.get<std::string>());
        reached_step("document: hidden track");
    } else {
        g.htoa_report = ordered_json{{"status", "not-present"}};
    }

    const auto emphasis = features.value("pre_emphasis_tracks", ordered_json());
    if (emphasis.is_array() && !emphasis.empty()) {
        run.announce("Creating separate de-emphasized playback copies for the pre-emphasized tracks. The verified "
                     "archive masters remain unchanged.");
        for (const PlannedFile& f : planned_files(encoder::get_format_settings(run.output_format).first, features))
            if (f.kind == PlannedFile::Kind::deemphasized_copy) claim(written_at(f.path));
        g.deemphasis_report = deemphasis::generate_deemphasis_derivatives(results, features, folder);
        const auto files = g.deemphasis_report->value("files", ordered_json());
        run.rip_log.push_back(format("De-emphasis derivatives: %s; %d file(s).", status_text(*g.deemphasis_report).c_str(),
                                     files.is_array() ? static_cast<int>(files.size()) : 0));
        reached_step("document: de-emphasized copies");
    } else {
        g.deemphasis_report = ordered_json{{"status", "not-needed"}, {"files", ordered_json::array()}};
    }

    // The cue sheet names the files by their paths from the album folder (a name, for a file
    // beside it), the same in the staging folder, which mirrors the layout, and in the album folder.
    const fs::path cue_at = folder / cue_sheet::CUE_SHEET_NAME;
    claim(cue_at);
    const auto cue = cue_sheet::write_cue_sheet(folder, results, features, *g.htoa_report);
    if (staged) name_final_places(run, results);
    g.cue_sheet_path = cue ? std::optional<std::string>((album / cue_sheet::CUE_SHEET_NAME).string()) : std::nullopt;
    if (cue && !cue->empty()) run.rip_log.push_back("CUE sheet: " + *g.cue_sheet_path);
    reached_step("document: cue sheet");

    claim(folder / disc_archaeology::REPORT_NAME);
    disc_archaeology::write_disc_archaeology_report(folder, features, *g.htoa_report, *g.deemphasis_report,
                                                    run.facts.drive_identity);
    g.disc_archaeology_path = (album / disc_archaeology::REPORT_NAME).string();
    run.rip_log.push_back("Disc archaeology report: " + *g.disc_archaeology_path);
    reached_step("document: disc archaeology report");

    // The rip log comes first and names the manifest that follows it; should the manifest fail,
    // the failure's log replaces this one. A re-rip's log says that it replaced the archive: it is
    // in the album folder only once that is true.
    run.rip_log.push_back("Archive manifest: " + (album / kerv_archive::MANIFEST_NAME).string());
    std::vector<std::string> log_lines = run.rip_log;
    if (staged)
        log_lines.insert(log_lines.end() - 1, "Re-rip: complete; the new files replaced the earlier archive of this "
                                              "disc in \"" + album.string() + "\".");
    claim(folder / rip_log::RIP_LOG_NAME);
    rip_log::write_rip_log(folder, log_lines);
    reached_step("document: rip log");

    const fs::path manifest_at = written_at(album / kerv_archive::MANIFEST_NAME);
    claim(manifest_at);
    archive_manifest::write_archive_manifest(folder, results, run.facts,
                                             [&run](const fs::path& p) { return run.folder ? run.folder->where(p) : p; },
                                             manifest_at.filename().string(), &run.checked_digests);
    reached_step("document: archive manifest");

    // A re-rip has its whole new archive now: the swap puts it in place of the old one, the last
    // step. Should it fail, everything is back where it was and the rip fails.
    if (staged) run.folder->swap_in();
    else if (run.folder) run.folder->tidy_in_place({run.output_paths.begin(), run.output_paths.end()});
    frame.set_rip_log_path((album / rip_log::RIP_LOG_NAME).string());
    frame.set_archive_manifest_path((album / kerv_archive::MANIFEST_NAME).string());

    const std::string summary = rip_summary(run.secure, run.total_tracks, run.ar_verified, run.quality_results,
                                            results, features, *g.htoa_report, *g.deemphasis_report);
    frame.set_rip_summary(summary);
    rip_checkpoint::_clear_rip_checkpoint();
    run.session().transition(RipState::COMPLETE, summary);
    frame.ripprocess.store(100);
}

}  // namespace rip_worker
