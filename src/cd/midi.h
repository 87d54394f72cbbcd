// High-level BASSMIDI support: the process-wide registry of sound fonts and MidiStream, a
// playable MIDI stream made from a MIDI file, a MIDI URL or nothing (a stream driven only by
// real-time events), with note, program, volume and pan events.
//
// The module sits on the MIDI add-on "bassmidi" that start-up loads (sound_lib.h); start-up
// binds its calls and installs the binding here. Nothing else in the program makes a MIDI stream
// or registers a sound font: the module waits to be used.
//
// A checked call fails when the add-on answers 0 or -1 (all-ones) and then throws
// pybass::BassError with the library's error code; value checks throw std::invalid_argument
// before any library call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kerv_bassmidi.h>

#include "cd/pybass.h"

namespace sound_lib::midi {

using ::HSOUNDFONT;

// The MIDI add-on's calls, plus the audio library's calls a MIDI stream uses as a channel. A test
// may fill the members itself.
struct Binding {
    std::function<HSOUNDFONT(const void* file, DWORD flags)> BASS_MIDI_FontInit;
    std::function<BOOL(HSOUNDFONT handle)> BASS_MIDI_FontFree;
    std::function<BOOL(HSOUNDFONT handle, float volume)> BASS_MIDI_FontSetVolume;
    std::function<HSTREAM(DWORD channels, DWORD flags, DWORD freq)> BASS_MIDI_StreamCreate;
    std::function<HSTREAM(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags, DWORD freq)>
        BASS_MIDI_StreamCreateFile;
    std::function<HSTREAM(const char* url, DWORD offset, DWORD flags, DOWNLOADPROC* proc, void* user, DWORD freq)>
        BASS_MIDI_StreamCreateURL;
    std::function<BOOL(HSTREAM handle, const BASS_MIDI_FONT* fonts, DWORD count)> BASS_MIDI_StreamSetFonts;
    std::function<BOOL(HSTREAM handle, DWORD chan, DWORD event, DWORD param)> BASS_MIDI_StreamEvent;

    std::function<int()> BASS_ErrorGetCode;
    std::function<BOOL(HSTREAM handle)> BASS_StreamFree;
    std::function<BOOL(DWORD handle, BOOL restart)> BASS_ChannelPlay;
    std::function<BOOL(DWORD handle)> BASS_ChannelStop;
    std::function<DWORD(DWORD handle)> BASS_ChannelIsActive;
    std::function<BOOL(DWORD handle, DWORD attrib, float value)> BASS_ChannelSetAttribute;
    std::function<QWORD(DWORD handle, DWORD mode)> BASS_ChannelGetPosition;
    std::function<BOOL(DWORD handle, QWORD pos, DWORD mode)> BASS_ChannelSetPosition;
    std::function<QWORD(DWORD handle, DWORD mode)> BASS_ChannelGetLength;
    std::function<DWORD(DWORD handle, void* buffer, DWORD length)> BASS_ChannelGetData;
};

// Binds the calls of "bassmidi" in `library_dir` and the channel calls of `bass`. Throws
// kerv::OsError when the file is missing or cannot be loaded, std::runtime_error naming a call
// the add-on lacks.
std::shared_ptr<Binding> load(const std::filesystem::path& library_dir, const pybass::Bass& bass);

// One sound font applied to a stream. A bare handle stands for (handle, -1, 0): every preset of
// the font, bank 0.
struct FontEntry {
    HSOUNDFONT font = 0;
    int preset = -1;
    int bank = 0;
    FontEntry() = default;
    FontEntry(HSOUNDFONT f) : font(f) {}  // NOLINT: a bare handle is an entry
    FontEntry(HSOUNDFONT f, int p, int b) : font(f), preset(p), bank(b) {}
    bool operator==(const FontEntry&) const = default;
};

// The paths as the module keys them: a leading "~" becomes the home folder, then absolute.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// The sound-font registry of one add-on binding. The process-wide one is `module()`; tests make
// their own over a binding of their own. Not thread-safe: callers use it from one thread.
class Module {
public:
    explicit Module(std::shared_ptr<const Binding> binding);

    // Loads the font once per absolute path (kerv::IoError "SoundFont does not exist: {}" when
    // there is no regular file there), sets its volume every time, and, with `make_default`,
    // appends (handle, preset, bank) to the default list unless it is there already.
    HSOUNDFONT register_sound_font(const std::filesystem::path& path, int preset = -1, int bank = 0,
                                   double volume = 1.0, bool make_default = true);
    // By path: false when it was not registered. By handle: every path registered with it is
    // forgotten; 0 returns false. Otherwise the handle leaves the default list and is freed; the
    // add-on's answer is returned.
    bool unregister_sound_font(const std::filesystem::path& path);
    bool unregister_sound_font(HSOUNDFONT handle);
    // Frees every registered font (answers ignored) and empties the registry and the default list.
    void clear_sound_fonts();

    // `_registered_soundfonts` and `_default_soundfonts`.
    const std::map<std::filesystem::path, HSOUNDFONT>& registered_soundfonts() const noexcept { return registered_; }
    const std::vector<FontEntry>& default_soundfonts() const noexcept { return defaults_; }
    const Binding& binding() const noexcept { return *binding_; }
    std::shared_ptr<const Binding> shared_binding() const noexcept { return binding_; }

private:
    bool unregister_handle(std::optional<HSOUNDFONT> handle);

    std::shared_ptr<const Binding> binding_;
    std::map<std::filesystem::path, HSOUNDFONT> registered_;
    std::vector<FontEntry> defaults_;
};

// The process-wide module; throws std::logic_error before start-up has installed a binding.
Module& module();
// Installs the binding start-up made (a new registry over it).
void set_binding(std::shared_ptr<const Binding> binding);

HSOUNDFONT register_sound_font(const std::filesystem::path& path, int preset = -1, int bank = 0,
                               double volume = 1.0, bool make_default = true);
bool unregister_sound_font(const std::filesystem::path& path);
bool unregister_sound_font(HSOUNDFONT handle);
void clear_sound_fonts();

// Receives the bytes of a URL stream as they arrive.
using DownloadCallback = std::function<void(const void* buffer, DWORD length, void* user)>;

// A playable (or, with BASS_STREAM_DECODE, decode) MIDI stream, a channel of the audio library.
class MidiStream {
public:
    struct Options {
        std::optional<std::filesystem::path> file;
        std::optional<std::string> url;  // UTF-8
        int channels = 16;
        DWORD flags = 0;
        DWORD freq = 44100;
        std::optional<std::vector<FontEntry>> fonts;  // none: the module's default list
        DownloadCallback downloadproc;                // empty: one that does nothing
        void* user = nullptr;
    };

    // Throws std::invalid_argument "Specify either file or url, not both" before anything is
    // made, BassError when the add-on refuses the stream.
    explicit MidiStream(const Options& options, Module& module = midi::module());
    MidiStream(const MidiStream&) = delete;
    MidiStream& operator=(const MidiStream&) = delete;
    // Frees a stream still held (the answer ignored).
    ~MidiStream();

    HSTREAM handle() const noexcept { return handle_; }
    const std::vector<FontEntry>& fonts() const noexcept { return fonts_; }
    // The URL stream's callback and its add-on-callable form (empty for other streams).
    const DownloadCallback& download_callback() const noexcept { return download_callback_; }
    DOWNLOADPROC* downloadproc() const noexcept { return downloadproc_; }

    // Frees the stream (checked); the handle is 0 afterwards.
    BOOL free();
    // An empty list makes no call and keeps the fonts the stream has; otherwise every entry goes
    // to the stream. Records the list; true.
    bool set_sound_fonts(const std::vector<FontEntry>& fonts);

    BOOL set_instrument(int instrument, int channel = 0, std::optional<int> bank = std::nullopt);
    BOOL note_on(int note, int velocity = 100, int channel = 0);
    BOOL note_off(int note, int channel = 0);
    BOOL all_notes_off(int channel = 0);
    BOOL set_channel_volume(int volume, int channel = 0);
    BOOL set_pan(int pan, int channel = 0);

    // Channel operations, checked.
    void play(bool restart = false);
    void stop();
    bool is_playing() const;
    void set_volume(float volume);
    QWORD get_position() const;
    void set_position(QWORD bytes);
    QWORD get_length() const;

private:
    struct Download {
        DownloadCallback callback;
        void* user;
    };
    static void download_trampoline(const void* buffer, DWORD length, void* user);
    BOOL event(int channel, DWORD type, DWORD param);

    std::shared_ptr<const Binding> binding_;
    HSTREAM handle_ = 0;
    std::vector<FontEntry> fonts_;
    DownloadCallback download_callback_;
    DOWNLOADPROC* downloadproc_ = nullptr;
    std::unique_ptr<Download> download_;  // the user value the add-on hands back
};

}  // namespace sound_lib::midi
