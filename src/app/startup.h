// Start-up: from launch to the running GUI main loop.
//
// Before any window exists the program loads the native libraries it cannot work without,
// brings up the shared state record `g` and creates its process-wide services; then main_loop()
// loads the settings into `g`, creates the GUI application and the main frame, and runs the
// main loop until the frame is gone. Everything here runs once, on the process's first thread,
// which becomes the GUI thread. No command-line argument is read, the working folder is not
// changed, no drive is opened and no disc is read.
//
// A failure of any step (the speech output excepted) ends the process with exit status 1 and an
// error trace on the standard error stream, before any window is shown. A machine without a
// sound device is no failure: the program starts without an audio output and says so.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class HttpSession;
namespace cddb {
class CddbServer;
}
namespace musicbrainz {
class Client;
}

// ---- Process-wide objects, created once by start-up and kept until the process ends ----

// The program version.
inline constexpr const char* KERV_VERSION = "1.0";

// The publisher's contact address, sent with MusicBrainz and cover-art requests, and the word in
// the form of a domain name that names the publisher in the CDDB hello. Build-time constants: a
// packager may define them on the compiler's command line.
#ifndef KERV_CONTACT_ADDRESS
#define KERV_CONTACT_ADDRESS "support@dravell.example"
#endif
#ifndef KERV_CDDB_HOST_WORD
#define KERV_CDDB_HOST_WORD "dravell.example"
#endif
inline constexpr const char* KERV_CONTACT = KERV_CONTACT_ADDRESS;
inline constexpr const char* KERV_CDDB_HOST = KERV_CDDB_HOST_WORD;

// `_HTTP_SESSION`: the one HTTP session of the cover-art download (connection reuse). Null
// before start-up.
extern std::shared_ptr<HttpSession> _HTTP_SESSION;

// The identity sent with every MusicBrainz request: application "KervCDVizoro", KERV_VERSION
// and the contact address. Set once, before any thread exists; read by the lookup thread.
struct MusicBrainzIdentity {
    std::string app;
    std::string version;
    std::string contact;
    // "KervCDVizoro/1.0 ( support@... )", the form the MusicBrainz web service asks for.
    std::string user_agent() const;
};
void set_musicbrainz_useragent(const std::string& app, const std::string& version,
                               const std::string& contact);
const MusicBrainzIdentity& musicbrainz_identity();

// `server`: the CDDB client of the gnudb fallback, with its hello identity set (host
// KERV_CDDB_HOST, app "KervCDVizoro", user "support", version "1.0"). Null before start-up.
extern std::shared_ptr<cddb::CddbServer> server;

// `mb`: the MusicBrainz client of the lookup, made with `_HTTP_SESSION` and the identity's user
// agent. Null before start-up.
extern std::shared_ptr<musicbrainz::Client> mb;

// ---- The steps ----

namespace startup {

// Each step throws (with the finished sentence) when it fails; run_process() catches.

// 1. Loads the disc-ID library "libdiscid.so.0" (the handle stays loaded; null before).
void load_discid();
void* discid_library();
// 2. and 3. Loads the audio library and its add-ons from the library folder beside the
// program and sets the CD binding up as the process-wide binding.
void start_audio_library();
void setup_cd_binding();
// 5. Creates the speech output; any failure leaves `_accessible_speaker` null.
void create_speech_output();
// 7. to 9. The HTTP session, the MusicBrainz identity and client, the CDDB client.
void create_network_services();
// 10. Opens the audio output on the default device at 44100 Hz. Without a sound device the
// program runs without one (sound_lib::open_output): a line on the error output says so, and
// the main window tells the user once (kNoSoundNotice). Throws only when the audio library
// cannot start at all.
void open_audio_output();
// False when start-up found no sound device: track previews and the notification sound are
// unavailable. True before start-up.
bool audio_output_available();
// Sets what audio_output_available() answers (open_audio_output sets it; tests of the window set
// it to stand for a machine without a sound device).
void set_audio_output_available(bool available);

inline constexpr const char* kNoSoundTitle = "No sound device";
inline constexpr const char* kNoSoundNotice =
    "No sound device could be opened, so track previews and the notification sound are unavailable. "
    "Ripping and disc lookups work as usual.";
// Said when a preview is asked for without a sound device.
inline constexpr const char* kNoPreviewSound = "Track preview is unavailable: no sound device could be opened.";
// The title of the notice about a settings file that could not be read (kerv_config::set_aside_message).
inline constexpr const char* kSettingsNotReadTitle = "Settings not read";

// Copies the eight settings of a loaded settings map into `g`, each converted the way the
// program reads it: `drive` a whole number (absent, null, false, 0, "" and anything that is not
// a whole number give 0), `outputdir` and `outputname` as text, `outputformat` normalised,
// `secure_rip`, `accuraterip_enabled` and `batch_archive` by their truth, `drive_offsets` the
// stored map (entries whose value is not a whole number are left out; a false or non-map
// value gives an empty map). Keys absent from the map take the defaults.
void apply_settings(const nlohmann::json& settings);

// The truth of a stored value: null, false, 0, "" and an empty array or object are false;
// everything else is true.
bool truth(const nlohmann::json& value);

// The main window's title: "Kerv CD Vizoro 1.0 — Dravell".
std::string window_title();

// `main`: loads the settings (a settings file that cannot be read is first moved aside,
// kerv_config::set_aside_unreadable, and the user told once), copies them into `g`, creates
// the GUI application and the main frame (stored as g.cl), runs the main loop and returns when
// it ends. Throws on failure.
void main_loop(int argc, char** argv);

// The whole process: SIGPIPE ignored, start-up steps 1 to 10, then main_loop(). Returns the exit
// status (0 after the main loop, 1 after a failure, with its trace on the error output).
int run_process(int argc, char** argv);

}  // namespace startup
