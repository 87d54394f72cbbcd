#include "app/startup.h"
#include "app/termination.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/init.h>

#include "net/http_session.h"
#include "app/mywin.h"
#include "app/prompts.h"
#include "cd/pybass.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "core/kerv_config.h"
#include "core/wxg.h"
#include "gui/speech.h"
#include "metadata/cddb.h"
#include "metadata/musicbrainz.h"
#include "output/output_format.h"
#include "rip/batch_session.h"
#include "rip/rerip.h"

std::shared_ptr<HttpSession> _HTTP_SESSION;
std::shared_ptr<cddb::CddbServer> server;
std::shared_ptr<musicbrainz::Client> mb;

namespace {

MusicBrainzIdentity& identity_storage() {
    static MusicBrainzIdentity identity;
    return identity;
}

void* discid_handle = nullptr;

// The start-up probe (KERV_STARTUP_PROBE set and not empty): one line on standard output when
// the main window is first mapped on screen, for the start-up benchmark and the process tests.
// With the value "exit" the window is then closed as the terminate signal closes it (a notice box
// of start-up's included), so the process ends by itself.
void install_startup_probe(Mywin* frame) {
    const char* probe = std::getenv("KERV_STARTUP_PROBE");
    if (!probe || !*probe) return;
    const bool exit_after = std::string(probe) == "exit";
    auto on_map = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static bool reported = false;
        if (!reported) {
            reported = true;
            std::printf("kerv-startup-probe: main window mapped\n");
            std::fflush(stdout);
            if (data) close_as_terminate_signal();
        }
        return FALSE;
    };
    g_signal_connect(frame->GetHandle(), "map-event", G_CALLBACK(on_map),
                     exit_after ? reinterpret_cast<gpointer>(1) : nullptr);
}

// Writes the failure and the chain of nested failures that led to it, one line each.
void print_trace(const std::exception& error, int depth = 0) {
    std::fprintf(stderr, "%*s%s\n", depth * 2, "", error.what());
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        print_trace(inner, depth + 1);
    } catch (...) {
        std::fprintf(stderr, "%*s(unknown error)\n", (depth + 1) * 2, "");
    }
}

// Runs one start-up step; a failure is re-thrown with the step named in front of it.
template <typename Step>
void step(const char* what, Step&& body) {
    try {
        body();
    } catch (...) {
        std::throw_with_nested(std::runtime_error(std::string("Kerv CD Vizoro could not start: ") + what));
    }
}

// The GUI application. It reports a failure that escapes a command on the error output and
// keeps running; the main loop ends when the main frame is gone.
class KervApp : public wxApp {
public:
    bool OnInit() override { return true; }

    // Every bound handler runs through here: a failure that escapes a command is reported and
    // the event counts as handled, so the window keeps working.
    void CallEventHandler(wxEvtHandler* handler, wxEventFunctor& functor, wxEvent& event) const override {
        try {
            wxApp::CallEventHandler(handler, functor, event);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Kerv: a command failed:\n");
            print_trace(error, 1);
            std::fflush(stderr);
        }
    }

    bool OnExceptionInMainLoop() override {
        try {
            throw;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Kerv: a command failed:\n");
            print_trace(error, 1);
        } catch (...) {
            std::fprintf(stderr, "Kerv: a command failed with an unknown error\n");
        }
        std::fflush(stderr);
        return true;
    }
    void OnUnhandledException() override {
        std::fprintf(stderr, "Kerv: unhandled error\n");
    }
};

}  // namespace

std::string MusicBrainzIdentity::user_agent() const {
    return app + "/" + version + " ( " + contact + " )";
}

void set_musicbrainz_useragent(const std::string& app, const std::string& version,
                               const std::string& contact) {
    identity_storage() = MusicBrainzIdentity{app, version, contact};
}

const MusicBrainzIdentity& musicbrainz_identity() { return identity_storage(); }

namespace startup {

void load_discid() {
    void* handle = dlopen("libdiscid.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* why = dlerror();
        throw std::runtime_error(std::string("The disc-ID library libdiscid.so.0 could not be loaded: ") +
                                 (why ? why : "unknown error"));
    }
    discid_handle = handle;
}

void* discid_library() { return discid_handle; }

void start_audio_library() { sound_lib::setup(); }

void setup_cd_binding() { pycda::setup_process(); }

void create_speech_output() {
    try {
        _accessible_speaker = create_speaker();
    } catch (...) {
        _accessible_speaker = nullptr;
    }
}

void create_network_services() {
    _HTTP_SESSION = std::make_shared<HttpSession>();
    set_musicbrainz_useragent("KervCDVizoro", KERV_VERSION, KERV_CONTACT);
    musicbrainz::ClientOptions options;
    options.user_agent = musicbrainz_identity().user_agent();
    mb = std::make_shared<musicbrainz::Client>(_HTTP_SESSION, std::move(options));
    auto client = std::make_shared<cddb::CddbServer>();
    client->host = KERV_CDDB_HOST;
    client->app = "KervCDVizoro";
    client->user = "support";
    client->version = "1.0";
    server = std::move(client);
}

namespace {
bool sound_output = true;
}

void open_audio_output() {
    const sound_lib::OutputOpened opened = sound_lib::open_output(pybass::get());
    sound_output = opened.sound;
    if (!opened.sound) {
        std::fprintf(stderr,
                     "Kerv: no sound device could be opened (audio library error %d, %s); track previews and the "
                     "notification sound are unavailable.\n",
                     opened.device_error, pybass::error_description(opened.device_error).c_str());
        std::fflush(stderr);
    }
}

bool audio_output_available() { return sound_output; }
void set_audio_output_available(bool available) { sound_output = available; }

bool truth(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return false;
        case nlohmann::json::value_t::boolean: return value.get<bool>();
        case nlohmann::json::value_t::number_integer: return value.get<int64_t>() != 0;
        case nlohmann::json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
        case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
        case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object: return !value.empty();
        default: return true;
    }
}

namespace {

// A whole number that fits an int, from a number or from text holding a decimal integer.
std::optional<int> whole_number(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= std::numeric_limits<int>::max())
            return static_cast<int>(v);
        return std::nullopt;
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const auto first = text.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) return std::nullopt;
        text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
        size_t used = 0;
        try {
            const long long v = std::stoll(text, &used, 10);
            if (used != text.size() || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
                return std::nullopt;
            return static_cast<int>(v);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

void apply_settings(const nlohmann::json& settings) {
    const nlohmann::json none;
    auto get = [&](const char* key) -> const nlohmann::json* {
        if (!settings.is_object()) return nullptr;
        auto it = settings.find(key);
        return it == settings.end() ? nullptr : &*it;
    };

    // drive: the CD library's drive index; anything that is not a whole number gives 0.
    if (const auto* v = get("drive")) {
        const auto n = truth(*v) ? whole_number(*v) : std::optional<int>(0);
        if (!n) std::fprintf(stderr, "Kerv: the stored drive %s is not a drive number; drive 0 is used.\n", v->dump().c_str());
        g.drive = n.value_or(0);
    } else {
        g.drive = 0;
    }
    g.outputdir = get("outputdir") ? wxg::_text(*get("outputdir")) : std::string();
    g.outputformat = get("outputformat") ? output_format::normalize_output_format(*get("outputformat")) : "flac";
    g.outputname = get("outputname") ? wxg::_text(*get("outputname"))
                                     : std::string("%albumartist\\%album\\%discdir%tracknum - %name");
    g.secure_rip = get("secure_rip") ? truth(*get("secure_rip")) : true;
    g.accuraterip_enabled = get("accuraterip_enabled") ? truth(*get("accuraterip_enabled")) : true;
    g.batch_archive = get("batch_archive") ? truth(*get("batch_archive")) : false;

    std::map<std::string, int> offsets;
    if (const auto* v = get("drive_offsets"); v && truth(*v)) {
        if (v->is_object()) {
            for (const auto& [key, offset] : v->items()) {
                if (offset.is_number())
                    if (const auto n = whole_number(offset)) offsets[key] = *n;
            }
        } else {
            std::fprintf(stderr, "Kerv: the stored drive offsets are not a map; none are used.\n");
        }
    }
    g.drive_offsets = std::move(offsets);
}

std::string window_title() {
    return std::string("Kerv CD Vizoro ") + KERV_VERSION + " \u2014 Dravell";
}

void main_loop(int argc, char** argv) {
    // 1. and 2. The settings into g. A data folder that cannot be created fails here. A settings
    // file that cannot be read is moved aside first, so that no save replaces it.
    std::optional<kerv_config::SetAside> set_aside;
    step("the settings could not be loaded", [&set_aside] {
        const std::filesystem::path path = kerv_config::settings_path();
        set_aside = kerv_config::set_aside_unreadable(path);
        apply_settings(kerv_config::load(path).first);
    });
    if (set_aside) {
        std::fprintf(stderr, "%s\n", kerv_config::set_aside_log_line(*set_aside).c_str());
        std::fflush(stderr);
    }
    // A re-rip killed while it replaced an archive is settled now, so that the album is whole (old
    // or new) before anything looks at it. Never fails the start.
    rip_worker::settle_pending_swaps();

    // 3. The GUI application with its defaults.
    wxApp::SetInstance(new KervApp);
    if (!wxEntryStart(argc, argv)) throw std::runtime_error("Kerv CD Vizoro could not start its window system (is there a display?)");
    if (!wxTheApp->CallOnInit()) throw std::runtime_error("Kerv CD Vizoro could not start its window system");

    // 4. and 5. The main frame, stored as g.cl. The main loop ends when it is destroyed, even
    // while a hidden helper window (the update check's) still exists.
    auto* frame = new Mywin(nullptr, wxString::FromUTF8(window_title()));
    g.cl = frame;
    set_main_frame_window(frame);
    frame->Bind(wxEVT_DESTROY, [frame](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == frame) {
            g.cl = nullptr;
            if (wxTheApp) wxTheApp->ExitMainLoop();
        }
        event.Skip();
    });

    // What start-up could not do is said once, in words, when the window is up.
    if (!audio_output_available()) frame->_tell_user(kNoSoundTitle, kNoSoundNotice);
    if (set_aside) frame->_tell_user(kSettingsNotReadTitle, kerv_config::set_aside_message(*set_aside));

    install_startup_probe(frame);
    // Ctrl+C in the terminal and `kill` end the program as the close box does.
    install_termination_signals(frame);

    // 6. The main loop.
    wxTheApp->OnRun();
}

int run_process(int argc, char** argv) {
    ignore_sigpipe();
    // The process ends at once after this returns: a batch record still being written is
    // finished first, so that the session file is never left without its last disc.
    struct FinishRecords {
        ~FinishRecords() { batch_session::recorder().wait_idle(); }
    } finish_records;
    try {
        step("the disc-ID library is missing", load_discid);
        step("the audio library and its add-ons could not be loaded", start_audio_library);
        step("the CD library binding could not be set up", setup_cd_binding);
        g.stop = 0;  // the shared state record, with its defaults
        create_speech_output();
        step("the network services could not be created", create_network_services);
        step("the audio output could not be opened", open_audio_output);
        main_loop(argc, argv);
    } catch (const std::exception& error) {
        print_trace(error);
        std::fflush(stderr);
        return 1;
    } catch (...) {
        std::fprintf(stderr, "Kerv CD Vizoro could not start: unknown error\n");
        return 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

}  // namespace startup
