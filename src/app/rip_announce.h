// What the rip says, as the speech that waits for the voice treats it (gui/speech.h): which of
// the worker's messages are steps that a later message overtakes, and the sentence an aborted
// rip says about the tracks it kept.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/speech.h"

namespace rip_announce {

// The kind of one of the rip worker's announcements: a step for what is being done now
// (preparing, verifying or re-reading a track, a first read that matched AccurateRip, the
// album's ReplayGain, the hidden-track check, the de-emphasised copies), news for everything
// else (each track's verdict, warnings, what the disc holds, a resumed rip). A message that is
// not known here is news: it is never dropped.
SpeechKind message_kind(const std::string& message);

// Which tracks an aborted rip completed and keeps, with their verdicts, from the rip's results
// (one record per completed track: "track", "archive_status"). "Track 1 was completed and is
// kept: ARCHIVE VERIFIED." / "Tracks 1 to 3 were completed and are kept: ARCHIVE VERIFIED." /
// "Completed and kept: tracks 1 and 2, ARCHIVE VERIFIED; track 3, ACCURATE." Empty when no
// track was completed.
std::string kept_tracks(const std::vector<nlohmann::ordered_json>& results);

}  // namespace rip_announce
