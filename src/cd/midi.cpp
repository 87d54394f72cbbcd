/*
 * Keeps a registry of sound fonts keyed by normalised path and builds MIDI streams that start with
 * a given font list or the registry's defaults. load() gathers the add-on's exports and the audio
 * library's channel calls into one Binding, and set_binding() must install it before module() or
 * the free functions work. Module and MidiStream both reach the library through that Binding, and
 * a stream shares ownership of it, so the calls outlive the registry it was made from.
 */
#include "cd/midi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "cd/dynlib.h"
#include "cd/process_wide.h"
#include "core/errors.h"

namespace sound_lib::midi {

namespace fs = std::filesystem;

namespace {

// The audio package's checked call: 0 or -1 (all-ones of the result's width) is a failure.
template <typename T>
T checked(const Binding& b, T result) {
    // The error code is read straight after the failing call because the library reports only the
    // latest one. Without an error call in the binding the exception carries -1.
    if (result == T(0) || result == T(-1)) throw pybass::BassError(b.BASS_ErrorGetCode ? b.BASS_ErrorGetCode() : -1);
    return result;
}

template <typename Fn, typename Member>
void bind_export(const dynlib::Library& lib, const char* name, Member& member) {
    void* sym = lib.symbol(name);
    if (!sym) throw std::runtime_error("The MIDI add-on " + lib.file().string() + " lacks the call " + name);
    member = reinterpret_cast<Fn>(sym);
}
// Expands to code that uses locals named lib and b, so it fits only inside a function that has
// both. The header's declaration supplies the function type for the cast.
#define KERV_BIND_MIDI(name) bind_export<decltype(&::name)>(lib, #name, b->name)

int clamp_midi(int value) { return std::clamp(value, 0, 127); }

// The holder is allocated once and never deleted, so no static destructor can take the registry
// away while the process exits.
std::shared_ptr<Module>& process_module() {
    static auto* m = new std::shared_ptr<Module>;
    return *m;
}

}  // namespace

std::shared_ptr<Binding> load(const fs::path& library_dir, const pybass::Bass& bass) {
    dynlib::Library lib = dynlib::Library::open(library_dir / pybass::library_file_name("bassmidi"));
    auto b = std::make_shared<Binding>();
    KERV_BIND_MIDI(BASS_MIDI_FontInit);
    KERV_BIND_MIDI(BASS_MIDI_FontFree);
    KERV_BIND_MIDI(BASS_MIDI_FontSetVolume);
    KERV_BIND_MIDI(BASS_MIDI_StreamCreate);
    KERV_BIND_MIDI(BASS_MIDI_StreamCreateFile);
    KERV_BIND_MIDI(BASS_MIDI_StreamCreateURL);
    KERV_BIND_MIDI(BASS_MIDI_StreamSetFonts);
    KERV_BIND_MIDI(BASS_MIDI_StreamEvent);
    // The channel calls are copied from the binding already loaded, so a member left empty there
    // is empty here too, and later changes to it are not followed.
    b->BASS_ErrorGetCode = bass.BASS_ErrorGetCode;
    b->BASS_StreamFree = bass.BASS_StreamFree;
    b->BASS_ChannelPlay = bass.BASS_ChannelPlay;
    b->BASS_ChannelStop = bass.BASS_ChannelStop;
    b->BASS_ChannelIsActive = bass.BASS_ChannelIsActive;
    b->BASS_ChannelSetAttribute = bass.BASS_ChannelSetAttribute;
    b->BASS_ChannelGetPosition = bass.BASS_ChannelGetPosition;
    b->BASS_ChannelSetPosition = bass.BASS_ChannelSetPosition;
    b->BASS_ChannelGetLength = bass.BASS_ChannelGetLength;
    b->BASS_ChannelGetData = bass.BASS_ChannelGetData;
    return b;
}

fs::path absolute_path(const fs::path& path) {
    fs::path p = path;
    const std::string s = path.string();
    // Only "~" alone or "~/..." is expanded; "~name/x" stays an ordinary relative name.
    if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/')) {
        const char* home = std::getenv("HOME");
        // Both leading characters are dropped, since joining home with "/Music" would discard
        // home. With HOME=/home/u, "~/Music" gives /home/u/Music, and "~" gives /home/u/, whose
        // end slash is removed below. An unset or empty HOME leaves the "~" as it is.
        if (home && *home) p = fs::path(home) / (s.size() > 2 ? s.substr(2) : std::string());
    }
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    // Works on the text alone: "/a/./b/../c" becomes "/a/c". Links are not resolved, so a link and
    // its target are two registry keys.
    abs = abs.lexically_normal();
    // "/a/b/" and "/a/b" are one path.
    if (abs.has_filename() == false && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
    return abs;
}

// ---- The registry ----

Module::Module(std::shared_ptr<const Binding> binding) : binding_(std::move(binding)) {}

HSOUNDFONT Module::register_sound_font(const fs::path& path, int preset, int bank, double volume,
                                       bool make_default) {
    const fs::path abs = absolute_path(path);
    HSOUNDFONT handle = 0;
    // A registered path skips the file check, so it still returns its handle after the file has
    // been deleted.
    if (auto it = registered_.find(abs); it != registered_.end() && it->second != 0) {
        handle = it->second;
    } else {
        // A regular file, as the stat of the path says (a link counts by what it points to).
        struct stat st{};
        if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw kerv::IoError("SoundFont does not exist: " + abs.string());
        // The handle is recorded only after the check passes, so a refused font leaves no entry.
        // If setting the volume then fails, the font stays registered but is not added to the
        // defaults, and a later call reuses the handle.
        handle = checked(*binding_, binding_->BASS_MIDI_FontInit(abs.c_str(), 0));
        registered_[abs] = handle;
    }
    checked(*binding_, binding_->BASS_MIDI_FontSetVolume(handle, static_cast<float>(volume)));
    const FontEntry entry(handle, preset, bank);
    // Entries are compared by handle, preset and bank, so one font can stand in the list several
    // times, for example with preset 0 and with preset 5.
    if (make_default && std::find(defaults_.begin(), defaults_.end(), entry) == defaults_.end())
        defaults_.push_back(entry);
    return handle;
}

bool Module::unregister_sound_font(const fs::path& path) {
    const fs::path abs = absolute_path(path);
    // Stays empty for an unknown path, which makes unregister_handle() return false without a
    // library call.
    std::optional<HSOUNDFONT> handle;
    if (auto it = registered_.find(abs); it != registered_.end()) {
        handle = it->second;
        registered_.erase(it);
    }
    return unregister_handle(handle);
}

bool Module::unregister_sound_font(HSOUNDFONT handle) {
    std::erase_if(registered_, [&](const auto& kv) { return kv.second == handle; });
    return unregister_handle(handle);
}

bool Module::unregister_handle(std::optional<HSOUNDFONT> handle) {
    if (!handle || *handle == 0) return false;
    // The defaults drop the handle before it is freed, so streams made later are not given a dead
    // font. The registry entry is gone by now as well, even if the library then refuses to free
    // the font.
    std::erase_if(defaults_, [&](const FontEntry& e) { return e.font == *handle; });
    return binding_->BASS_MIDI_FontFree(*handle) != 0;
}

void Module::clear_sound_fonts() {
    for (const auto& [path, handle] : registered_) binding_->BASS_MIDI_FontFree(handle);
    registered_.clear();
    defaults_.clear();
}

Module& module() {
    std::shared_ptr<Module>& m = process_module();
    if (!m) throw std::logic_error("The MIDI add-on is not loaded");
    return *m;
}

void set_binding(std::shared_ptr<const Binding> binding) {
    // The previous registry is kept: streams made over it may still hold its binding.
    static auto* kept = new std::vector<std::shared_ptr<Module>>;
    // Keeping the old module also keeps references returned by module() valid. The new registry
    // starts empty, and fonts registered in the old one are not freed here.
    if (process_module()) kept->push_back(process_module());
    // A null binding uninstalls the module, after which module() throws again.
    process_module() = binding ? std::make_shared<Module>(std::move(binding)) : nullptr;
}

HSOUNDFONT register_sound_font(const fs::path& path, int preset, int bank, double volume, bool make_default) {
    return module().register_sound_font(path, preset, bank, volume, make_default);
}
bool unregister_sound_font(const fs::path& path) { return module().unregister_sound_font(path); }
bool unregister_sound_font(HSOUNDFONT handle) { return module().unregister_sound_font(handle); }
void clear_sound_fonts() { module().clear_sound_fonts(); }

// ---- MidiStream ----

MidiStream::MidiStream(const Options& o, Module& module) : binding_(module.shared_binding()) {
    if (o.file && o.url) throw std::invalid_argument("Specify either file or url, not both");
    const Binding& b = *binding_;
    if (o.file) {
        const fs::path abs = absolute_path(*o.file);
        handle_ = checked(b, b.BASS_MIDI_StreamCreateFile(0, abs.c_str(), 0, 0, o.flags, o.freq));
    } else if (o.url) {
        download_callback_ = o.downloadproc ? o.downloadproc : DownloadCallback([](const void*, DWORD, void*) {});
        // The library gets a raw pointer to this record, so it must exist before the create call
        // and outlive the stream. The destructor's body frees the stream before the members, this
        // one included, are destroyed.
        download_ = std::make_unique<Download>(Download{download_callback_, o.user});
        downloadproc_ = &MidiStream::download_trampoline;
        handle_ = checked(b, b.BASS_MIDI_StreamCreateURL(o.url->c_str(), 0, o.flags, downloadproc_,
                                                         download_.get(), o.freq));
    } else {
        handle_ = checked(b, b.BASS_MIDI_StreamCreate(static_cast<DWORD>(o.channels), o.flags, o.freq));
    }
    try {
        // An absent list means the module's defaults as they are now; a list that is present but
        // empty applies no fonts at all.
        set_sound_fonts(o.fonts ? *o.fonts : module.default_soundfonts());
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the stream must be freed
        // here. The exception already holds its error code, which this call cannot change.
        b.BASS_StreamFree(handle_);  // a stream whose fonts were refused is not made
        handle_ = 0;
        throw;
    }
}

MidiStream::~MidiStream() {
    // After a successful free() the handle is 0, which prevents a second release.
    if (handle_ && binding_->BASS_StreamFree) binding_->BASS_StreamFree(handle_);
}

void MidiStream::download_trampoline(const void* buffer, DWORD length, void* user) {
    auto* d = static_cast<Download*>(user);
    if (d && d->callback) d->callback(buffer, length, d->user);
}

BOOL MidiStream::free() {
    BOOL r = checked(*binding_, binding_->BASS_StreamFree(handle_));
    // Reached only when the library accepted the call; after a failure the handle stays and the
    // destructor tries again.
    handle_ = 0;
    return r;
}

bool MidiStream::set_sound_fonts(const std::vector<FontEntry>& fonts) {
    // Copying first leaves only a move after the library accepts the fonts. If the call is
    // refused, fonts_ keeps its former list.
    std::vector<FontEntry> copy = fonts;
    if (!copy.empty()) {
        std::vector<BASS_MIDI_FONT> records;
        records.reserve(copy.size());
        for (const FontEntry& e : copy) records.push_back({e.font, e.preset, e.bank});
        checked(*binding_, binding_->BASS_MIDI_StreamSetFonts(handle_, records.data(),
                                                              static_cast<DWORD>(records.size())));
    }
    fonts_ = std::move(copy);
    return true;
}

BOOL MidiStream::event(int channel, DWORD type, DWORD param) {
    return checked(*binding_, binding_->BASS_MIDI_StreamEvent(handle_, static_cast<DWORD>(channel), type, param));
}

BOOL MidiStream::set_instrument(int instrument, int channel, std::optional<int> bank) {
    if (channel < 0 || channel > 15) throw std::invalid_argument("channel must be between 0 and 15");
    if (instrument < 0 || instrument > 127) throw std::invalid_argument("instrument must be between 0 and 127");
    // The bank goes first because a bank selection takes effect with the next program change. If
    // the program event fails, the bank has already been sent.
    if (bank) event(channel, MIDI_EVENT_BANK, static_cast<DWORD>(*bank));
    return event(channel, MIDI_EVENT_PROGRAM, static_cast<DWORD>(instrument));
}

BOOL MidiStream::note_on(int note, int velocity, int channel) {
    if (note < 0 || note > 127 || velocity < 0 || velocity > 127)
        throw std::invalid_argument("note and velocity must be between 0 and 127");
    // The note fills the low byte and the velocity the next one: note 60 at velocity 100 gives 60
    // + 25600 = 25660. The range check keeps either value from spilling over.
    return event(channel, MIDI_EVENT_NOTE, static_cast<DWORD>(note) | (static_cast<DWORD>(velocity) << 8));
}

// Velocity 0 releases the key, and the note still passes note_on()'s range check.
BOOL MidiStream::note_off(int note, int channel) { return note_on(note, 0, channel); }

BOOL MidiStream::all_notes_off(int channel) { return event(channel, MIDI_EVENT_NOTESOFF, 0); }

BOOL MidiStream::set_channel_volume(int volume, int channel) {
    // Out-of-range values are pulled to the nearest limit instead of throwing: 200 is sent as 127
    // and -5 as 0.
    return event(channel, MIDI_EVENT_VOLUME, static_cast<DWORD>(clamp_midi(volume)));
}

BOOL MidiStream::set_pan(int pan, int channel) {
    return event(channel, MIDI_EVENT_PAN, static_cast<DWORD>(clamp_midi(pan)));
}

void MidiStream::play(bool restart) { checked(*binding_, binding_->BASS_ChannelPlay(handle_, restart)); }
void MidiStream::stop() { checked(*binding_, binding_->BASS_ChannelStop(handle_)); }
// Not checked, because 0 is a valid answer meaning stopped. A paused or stalled stream also counts
// as not playing.
bool MidiStream::is_playing() const { return binding_->BASS_ChannelIsActive(handle_) == BASS_ACTIVE_PLAYING; }
void MidiStream::set_volume(float volume) {
    checked(*binding_, binding_->BASS_ChannelSetAttribute(handle_, BASS_ATTRIB_VOL, volume));
}
// Positions count bytes of decoded sound, not of the MIDI file: one second of 16-bit stereo at
// 44100 Hz is 176400. Only all-ones is a failure, so checked() would wrongly reject the start.
QWORD MidiStream::get_position() const {
    QWORD pos = binding_->BASS_ChannelGetPosition(handle_, BASS_POS_BYTE);
    if (pos == ~QWORD{0}) throw pybass::BassError(binding_->BASS_ErrorGetCode());
    return pos;  // 0 is a position, not a failure
}
void MidiStream::set_position(QWORD bytes) {
    checked(*binding_, binding_->BASS_ChannelSetPosition(handle_, bytes, BASS_POS_BYTE));
}
QWORD MidiStream::get_length() const {
    // Unlike get_position(), a length of 0 throws here.
    return checked(*binding_, binding_->BASS_ChannelGetLength(handle_, BASS_POS_BYTE));
}

}  // namespace sound_lib::midi
