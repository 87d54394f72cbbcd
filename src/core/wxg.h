// The process-wide shared state record `g` and the text conversion `_text`.
//
// Included nearly everywhere: keep it light.
//
// Threads:
// `g` has no lock. Two kinds of field are touched by two threads at the same time and are made
// safe here: `stop` is an atomic, and the cover art (`cover_art_bytes`, `cover_art_ext`) is one
// immutable `CoverArt` whose `shared_ptr` is swapped as a whole under a small lock. Every other field is
// handed from thread to thread by the program's sequencing instead: a worker reads what the GUI
// thread wrote before it started it, and the GUI thread reads what a worker wrote only after
// the worker said it was done (a posted call, or the `RipSession` state that the rip poll reads
// being set last). Commands that write `g` are disabled while a lookup or a rip runs.
//
// `g` is constructed during dynamic initialisation; do not touch it from another static
// initialiser.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kerv_bass.h>
#include <nlohmann/json.hpp>

class Mywin;  // the main frame (subsystem 3)

namespace wxg {

// One track of the disc in hand: a JSON object whose keys are those of a
// `TrackRecord`; any key may be missing.
using TrackRecord = nlohmann::ordered_json;

// The cover image of the current release. Never changed once published: a new image is a new
// object.
struct CoverArt {
    std::string bytes;  // `cover_art_bytes`: the image file's bytes
    std::string ext;    // `cover_art_ext`: "jpg" or "png"
};

// The embedded notification sound: a short Ogg Vorbis file as one line of standard Base64
// without padding (src/core/notification_sound.cpp, made by tools/make-notification-sound).
extern const std::string_view NOTIFICATION_SOUND_BASE64;

struct SharedState {
    // ---- Fields with a default, in declaration order ----
    int drive = 0;                   // CD library index of the current drive
    std::string outputdir;           // output (library) folder; empty: none chosen
    std::string outputformat = "flac";
    std::string outputname = "%albumartist\\%album\\%discdir%tracknum - %name";

    // The fifteen album fields (`AlbumFields`), reset by reset_album_fields().
    std::string disctitle = "Unknown Album";
    std::string discartist = "Unknown Artist";
    std::string discgenre;
    std::string discyear;
    int discnumber = 1;
    int disctotal = 1;
    std::optional<std::string> othertitle;  // nullopt stands for false
    std::string musicbrainz_discid;
    std::string musicbrainz_releaseid;
    std::string musicbrainz_releasegroupid;
    std::string musicbrainz_albumartistid;
    std::string barcode;
    std::string label;
    std::string catalog_number;
    bool compilation = false;

    // `cover_art_bytes` and `cover_art_ext`: see cover_art() and set_cover_art() below.

    std::vector<TrackRecord> tracks;  // the audio tracks in rip order
    std::atomic<int> stop{0};         // 0 running, 1 abort requested
    bool batch_archive = false;
    const std::string_view sou = NOTIFICATION_SOUND_BASE64;  // never assigned

    // ---- Fields that do not exist until another part assigns them ----
    std::optional<bool> secure_rip;                        // readers: true when absent
    std::optional<bool> accuraterip_enabled;               // readers: true when absent
    std::optional<std::map<std::string, int>> drive_offsets;  // readers: empty when absent
    Mywin* cl = nullptr;                                   // the main frame, once it exists
    // The drive's information; its texts belong to the CD library and stay valid only until
    // its next drive-information call.
    std::optional<BASS_CD_INFO> info;
    std::optional<std::string> metadata_source;  // provenance text
    std::optional<nlohmann::ordered_json> disc_features;
    std::optional<nlohmann::ordered_json> htoa_report;
    std::optional<nlohmann::ordered_json> deemphasis_report;
    std::optional<nlohmann::ordered_json> replaygain_report;
    std::optional<std::string> cue_sheet_path;         // readers: empty text when absent
    std::optional<std::string> disc_archaeology_path;  // readers: empty text when absent

    SharedState() = default;
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // ---- Cover art: one immutable record, swapped as a whole (D20) ----
    // Safe from any thread. The current cover, or null for none; keep the pointer while using
    // both halves.
    std::shared_ptr<const CoverArt> cover_art() const;
    void set_cover_art(std::shared_ptr<const CoverArt> art);
    void set_cover_art(std::string cover_art_bytes, std::string cover_art_ext);
    void clear_cover_art() { set_cover_art(nullptr); }
    // Each half alone (two separate reads: use cover_art() when both are needed together).
    std::optional<std::string> cover_art_bytes() const;
    std::optional<std::string> cover_art_ext() const;

    // `othertitle` as stored: false, or the text.
    nlohmann::json othertitle_json() const;

    // Sets the fifteen album fields (`disctitle` to `compilation`) back to their defaults above.
    // The cover art and `metadata_source` are left alone.
    void reset_album_fields();

private:
    // Swapped under a small lock in wxg.cpp (GCC 12's std::atomic<std::shared_ptr> has a data
    // race in load()).
    std::shared_ptr<const CoverArt> cover_art_;
};

// The one process-wide record.
extern SharedState g;

// Any value to text: null gives `def` unchanged; text stays as it is; booleans give
// "True"/"False"; numbers their decimal form; binary data is decoded as UTF-8 with every
// invalid sequence replaced by U+FFFD; arrays and objects their JSON text.
std::string _text(const nlohmann::json& value, const std::string& def = "");

// Bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string _text_bytes(std::string_view bytes);

// Standard Base64 (letters, digits, '+', '/') to bytes. Padding '=' at the end is optional.
// Throws std::invalid_argument on any other character, misplaced padding or a length that no
// encoding has (4n + 1 characters).
std::string base64_decode(std::string_view text);

}  // namespace wxg

// Every part writes `g.drive`, `g.tracks`, ... without the namespace.
using wxg::g;
