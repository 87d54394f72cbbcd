/*
 * Sorts worker messages by fixed English phrases, and turns an aborted rip's JSON records into one
 * spoken sentence. The two jobs share no state. For the sentence, records pass through a map keyed
 * by track number, then into groups of neighbours with equal status, and each group's numbers are
 * worded by one helper.
 */
#include "app/rip_announce.h"

#include <algorithm>
#include <map>
#include <utility>

namespace rip_announce {

namespace {

bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// "1", "1 and 2", "1 to 4" (a run of three or more), "1, 3 and 5".
std::string numbers(const std::vector<long long>& tracks) {
    // Needs ascending, distinct numbers, which the map in kept_tracks supplies: 1, 2, 3, 4 gives 4
    // - 1 == 3, a run, while 1, 3, 5 gives 4, not 2. The size test comes first, so front() and
    // back() are not reached on an empty list.
    const bool run = tracks.size() >= 3 && tracks.back() - tracks.front() == static_cast<long long>(tracks.size()) - 1;
    if (run) return std::to_string(tracks.front()) + " to " + std::to_string(tracks.back());
    std::string out;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (i > 0) out += i + 1 == tracks.size() ? " and " : ", ";
        out += std::to_string(tracks[i]);
    }
    return out;
}

}  // namespace

SpeechKind message_kind(const std::string& m) {
    for (const char* head : {"Preparing secure rip", "Verifying track ", "Re-ripping track ", "Calculating ReplayGain",
                             "Checking the audio before track 1 for a hidden track", "Creating separate de-emphasized"})
        if (starts_with(m, head)) return SpeechKind::step;
    // "Track " alone is not enough: without one of these phrases the message stays news.
    if (starts_with(m, "Track ") && (contains(m, " matched AccurateRip on the first read") ||
                                     contains(m, " needs another secure read") || contains(m, " unstable audio region")))
        return SpeechKind::step;
    return SpeechKind::news;
}

std::string kept_tracks(const std::vector<nlohmann::ordered_json>& results) {
    std::map<long long, std::string> status_of;
    for (const auto& record : results) {
        if (!record.is_object()) continue;
        const auto track = record.find("track");
        if (track == record.end() || !track->is_number_integer() || track->get<long long>() <= 0) continue;
        const auto status = record.find("archive_status");
        // A later record for the same track replaces the earlier one; a missing or non-text status
        // becomes empty, yet the track still counts.
        status_of[track->get<long long>()] = status != record.end() && status->is_string() ? status->get<std::string>() : "";
    }
    if (status_of.empty()) return "";
    // Runs of tracks with one verdict, in track order.
    std::vector<std::pair<std::vector<long long>, std::string>> groups;
    for (const auto& [track, status] : status_of) {
        // Only the last group is compared, so statuses A, A, B, A make three groups.
        if (groups.empty() || groups.back().second != status) groups.push_back({{}, status});
        groups.back().first.push_back(track);
    }
    if (groups.size() == 1) {
        const auto& [tracks, status] = groups.front();
        const bool one = tracks.size() == 1;
        return (one ? "Track " : "Tracks ") + numbers(tracks) + (one ? " was completed and is kept" : " were completed and are kept") +
               (status.empty() ? "." : ": " + status + ".");
    }
    std::string out = "Completed and kept: ";
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& [tracks, status] = groups[i];
        if (i > 0) out += "; ";
        out += (tracks.size() == 1 ? "track " : "tracks ") + numbers(tracks) + (status.empty() ? "" : ", " + status);
    }
    return out + ".";
}

}  // namespace rip_announce
