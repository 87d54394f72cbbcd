// Our audio library: errors, configuration, add-on loading, streams and the SDL2 output.
//
// Streams are "sources" (KervStreamSource) behind a handle: the Ogg Vorbis memory streams made
// here and the CD streams of the CD add-on. Decode streams are read with BASS_ChannelGetData;
// playable streams are mixed into the SDL output by its callback thread.
#include <SDL.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bass_addon.h"

namespace {

// Failure value of the calls that return a DWORD count or setting. Those that return a handle or a
// BOOL fail with 0 instead, and the 64-bit length and position calls use the wider constant below.
constexpr DWORD kAllOnes = 0xFFFFFFFFu;
constexpr QWORD kAllOnes64 = ~QWORD{0};
// One error slot per thread, so a failure on the output thread or in another caller never replaces
// the code this thread is about to read.
thread_local int t_error = BASS_OK;

// Stores the code and passes the value through, so an exported call can set its error and return
// in one statement. The type of `value` fixes the return type, hence the spelled-out HSTREAM{0} or
// BOOL{0} at the call sites.
template <typename T>
T fail(int code, T value) {
    t_error = code;
    return value;
}
// Counterpart of fail(): success also writes the slot, so a code from an earlier call does not
// outlive the next successful one.
template <typename T>
T ok(T value) {
    t_error = BASS_OK;
    return value;
}

// ---- Configuration ----
std::mutex& config_mutex() {
    // Built on first call and never deleted, so it also works when called during static
    // initialisation or while the process exits. The config map, the registry, the output and the
    // plugin table follow the same pattern.
    static auto* m = new std::mutex;
    return *m;
}
// Callers hold config_mutex() while they use the returned reference. The keys present here are the
// set of valid options: BASS_SetConfig and BASS_GetConfig reject every other one, and add-ons
// extend the set through BASS_Kerv_RegisterConfig.
std::map<DWORD, DWORD>& config() {
    static auto* c = new std::map<DWORD, DWORD>{
        {BASS_CONFIG_BUFFER, 500}, {BASS_CONFIG_UPDATEPERIOD, 100}, {BASS_CONFIG_DEV_DEFAULT, 0}};
    return *c;
}

// ---- Streams ----
struct Stream {
    std::mutex m;  // guards everything below and every call of the source
    KervStreamSource src{};
    DWORD flags = 0;
    // Bytes taken from the source so far, in the source's own 16-bit format. For a playable stream
    // this runs ahead of what has been heard, because the converter holds part of it.
    QWORD pos = 0;
    bool ended = false;
    bool alive = true;
    int pending_error = 0;  // a read failure to report on the next read
    bool playing = false;
    bool draining = false;  // the source has ended; the converter still holds audio
    float volume = 1.0f;
    // Converts from the source's rate and channel count to the output's. Null for decode streams,
    // for streams made while the output was opened without a device, and after release().
    SDL_AudioStream* conv = nullptr;

    bool decode() const { return flags & BASS_STREAM_DECODE; }
    void release() {  // with m held
        // Makes a second release a no-op. A stream that freed itself at its end is still released
        // again by BASS_StreamFree or BASS_Free, and the source's free must run only once.
        if (!alive) return;
        alive = false;
        playing = false;
        if (conv) SDL_FreeAudioStream(conv);
        conv = nullptr;
        if (src.free) src.free(src.ctx);
    }
};

// `m` guards only the map and the counter, not the streams. No code here holds it together with a
// stream's own mutex, so a slow read in one stream does not block handle lookups and the two locks
// cannot deadlock.
struct Registry {
    std::mutex m;
    std::map<DWORD, std::shared_ptr<Stream>> streams;
    DWORD next = 0x10000;
};
// Never destroyed: the output thread may still look at it while the process exits.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Returns a shared owner, so the Stream object outlives a concurrent BASS_StreamFree. Its source
// may still have been released in between, which is what `alive` records.
std::shared_ptr<Stream> find_stream(DWORD handle) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.streams.find(handle);
    return it == r.streams.end() ? nullptr : it->second;
}

// Waits for a read or mix in progress on this stream, since both hold its mutex. Callers must not
// hold that mutex themselves, as it is not recursive.
void free_stream(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(s->m);
    s->release();
}

// ---- Output ----
struct Output {
    // Guards opening, closing and the check for an open output. The audio callback must never take
    // it: close_output holds it while SDL waits for the callback to finish.
    std::mutex m;
    bool initialised = false;
    SDL_AudioDeviceID device = 0;
    // Rate the device was opened with; converters of playable streams are created to produce it.
    DWORD freq = 44100;
};
Output& output() {
    static auto* o = new Output;
    return *o;
}

// Tops up the converter of a playing stream until it holds `want` bytes or the source ends.
void feed(Stream& s, int want) {
    std::vector<char> chunk(8192);
    // `want` counts converted bytes, while each read brings up to 8192 source bytes. For a 44100
    // Hz stereo source on a 44100 Hz output and want = 4096, one full read is enough, and the
    // surplus stays in the converter for the next callback.
    while (!s.draining && SDL_AudioStreamAvailable(s.conv) < want) {
        int err = 0;
        int64_t got = s.src.read(s.src.ctx, chunk.data(), static_cast<DWORD>(chunk.size()), &err);
        // A read error ends playback the same way as the end of the data: what is already in the
        // converter is still played.
        if (got <= 0) {
            // Without the flush the converter could keep back its last samples while it waits for
            // more input, and the tail of the sound would be lost.
            SDL_AudioStreamFlush(s.conv);
            s.draining = true;
            break;
        }
        s.pos += static_cast<QWORD>(got);
        SDL_AudioStreamPut(s.conv, chunk.data(), static_cast<int>(got));
    }
}

// Runs on SDL's audio thread. It copies the stream list, tops up and reads each playing stream,
// sums them in 32 bits and writes the clamped result. `len` is in bytes of 16-bit stereo, so 1024
// frames arrive as len = 4096 and samples = 2048.
void output_callback(void*, Uint8* out, int len) {
    // Shared owners taken under the registry lock and used after it is dropped: sources are read
    // without blocking handle lookups, and a stream freed meanwhile stays a valid object.
    std::vector<std::shared_ptr<Stream>> playing;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        for (auto& [h, s] : r.streams) playing.push_back(s);
    }
    const int samples = len / 2;
    // Starts as silence, so the output buffer is completely written even when nothing plays or a
    // stream delivers fewer bytes than asked.
    std::vector<int32_t> mix(samples, 0);
    std::vector<int16_t> buf(samples);
    std::vector<DWORD> finished;
    for (auto& s : playing) {
        std::lock_guard lock(s->m);
        // Tested under the stream's lock, because the stream may have been stopped or released
        // since the list was copied.
        if (!s->alive || !s->playing || !s->conv) continue;
        feed(*s, len);
        int got = SDL_AudioStreamGet(s->conv, buf.data(), len);
        for (int i = 0; i < got / 2; ++i) mix[i] += static_cast<int32_t>(buf[i] * s->volume);
        // The source running dry is not the end yet: the stream counts as playing until the
        // converter has handed out its last byte, possibly several callbacks later.
        if (s->draining && SDL_AudioStreamAvailable(s->conv) == 0) {
            s->playing = false;
            s->ended = true;
            // Releases directly because this thread already holds the stream's mutex; free_stream
            // would lock it a second time.
            if (s->flags & BASS_STREAM_AUTOFREE) s->release();
        }
    }
    auto* dst = reinterpret_cast<int16_t*>(out);
    // Clamping happens once, after all streams are summed: 30000 + 10000 gives 40000 and is
    // written as 32767, instead of wrapping to a negative sample.
    for (int i = 0; i < samples; ++i) dst[i] = static_cast<int16_t>(std::clamp(mix[i], -32768, 32767));
}

void close_output() {
    Output& o = output();
    std::lock_guard lock(o.m);
    if (!o.initialised) return;
    // With device 0 BASS_Init never started SDL's audio subsystem, so there is nothing to close
    // and no matching quit to make.
    if (o.device) {
        // SDL returns from this only when the callback is no longer running, so streams can be
        // released afterwards without the output thread using them.
        SDL_CloseAudioDevice(o.device);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    o.device = 0;
    o.initialised = false;
}

// Runs when the library is unloaded or the process exits, so that SDL's thread does not call
// output_callback after its code is gone.
__attribute__((destructor)) void at_unload() { close_output(); }

// ---- Ogg Vorbis over memory ----
struct OggSource {
    // Empty for memory streams, where `data` points into the caller's buffer. For a path it holds
    // the whole file and `data` points into it, so it must not change while the stream lives.
    std::string owned;  // the file's bytes when read from disk
    const unsigned char* data = nullptr;
    size_t size = 0, at = 0;
    OggVorbis_File vf{};
    int chans = 2;
};

// fread-style callback for vorbisfile: copies at most what is left and returns whole items. With
// 100 bytes left and a request for 1 x 8500 it returns 100, and then 0, which vorbisfile takes as
// the end.
size_t ogg_read(void* ptr, size_t size, size_t n, void* ds) {
    auto* o = static_cast<OggSource*>(ds);
    size_t want = size * n, left = o->size - o->at, take = std::min(want, left);
    std::memcpy(ptr, o->data + o->at, take);
    o->at += take;
    return size ? take / size : 0;
}
int ogg_seek(void* ds, ogg_int64_t off, int whence) {
    auto* o = static_cast<OggSource*>(ds);
    ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(o->at)
                                                                   : static_cast<ogg_int64_t>(o->size);
    ogg_int64_t to = base + off;
    // A target equal to the size is allowed: vorbisfile seeks to the end and asks ogg_tell for the
    // position to learn the file's length.
    if (to < 0 || to > static_cast<ogg_int64_t>(o->size)) return -1;
    o->at = static_cast<size_t>(to);
    return 0;
}
long ogg_tell(void* ds) { return static_cast<long>(static_cast<OggSource*>(ds)->at); }

// Fills the buffer as far as it can, because ov_read hands out only a small piece per call.
// Returns the bytes written, 0 at the end, or -1 with *error set when nothing could be read.
int64_t ogg_src_read(void* ctx, void* buffer, DWORD length, int* error) {
    auto* o = static_cast<OggSource*>(ctx);
    DWORD got = 0;
    while (got < length) {
        int bs = 0;
        // The arguments 0, 2, 1 ask for little-endian, 16-bit, signed samples. This must match the
        // AUDIO_S16LSB input format given to the converter in BASS_Kerv_StreamCreateSource.
        long r = ov_read(&o->vf, static_cast<char*>(buffer) + got, static_cast<int>(length - got), 0, 2, 1, &bs);
        // A hole is a gap or damage in the data that vorbisfile can pass, so decoding goes on
        // behind it.
        if (r == OV_HOLE) continue;
        if (r < 0) {
            // Bytes already decoded are delivered first, and the error is dropped here; it can
            // only surface if a later read fails too.
            if (got) break;
            *error = BASS_ERROR_UNKNOWN;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<DWORD>(r);
    }
    return got;
}
BOOL ogg_src_seek(void* ctx, QWORD pos, int* error) {
    auto* o = static_cast<OggSource*>(ctx);
    // Bytes become sample frames of 2 bytes per channel: for stereo, byte 176400 is frame 44100.
    if (ov_pcm_seek(&o->vf, static_cast<ogg_int64_t>(pos / (2 * o->chans))) != 0) {
        *error = BASS_ERROR_POSITION;
        return 0;
    }
    return 1;
}
QWORD ogg_src_length(void* ctx) {
    auto* o = static_cast<OggSource*>(ctx);
    // -1 asks for the total over all logical bitstreams. A negative result means the length is
    // unknown and becomes all-ones, which BASS_ChannelGetLength reports as not available.
    ogg_int64_t total = ov_pcm_total(&o->vf, -1);
    return total < 0 ? kAllOnes64 : static_cast<QWORD>(total) * 2 * o->chans;
}
void ogg_src_free(void* ctx) {
    auto* o = static_cast<OggSource*>(ctx);
    // Must come before the delete, as the decoder state lives inside the OggSource.
    ov_clear(&o->vf);
    delete o;
}

// ---- Add-ons ----
struct Plugin {
    void* dl;
    // Device and inode identify the file itself, so a second path or a symbolic link to the same
    // add-on is recognised as already loaded.
    dev_t dev;
    ino_t ino;
};
std::mutex& plugin_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<HPLUGIN, Plugin>& plugins() {
    static auto* p = new std::map<HPLUGIN, Plugin>;
    return *p;
}

}  // namespace

extern "C" {

// ---- Add-on interface ----
KERV_BASS_EXPORT void BASS_Kerv_SetError(int code) { t_error = code; }

// For add-ons to declare their own options. emplace leaves an existing entry alone, so registering
// again does not reset a value the program has set.
KERV_BASS_EXPORT void BASS_Kerv_RegisterConfig(DWORD option, DWORD initial) {
    std::lock_guard lock(config_mutex());
    config().emplace(option, initial);
}

// Turns a source into a stream handle and takes over its ctx: on later failures release() already
// frees it, so the caller must not. Only the parameter check returns without taking it.
KERV_BASS_EXPORT HSTREAM BASS_Kerv_StreamCreateSource(const KervStreamSource* source, DWORD flags) {
    if (!source || !source->read) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
    auto s = std::make_shared<Stream>();
    s->src = *source;
    s->flags = flags;
    if (!(flags & BASS_STREAM_DECODE)) {
        Output& o = output();
        std::lock_guard lock(o.m);
        if (!o.initialised) {
            // No lock is needed although release() normally wants one: the stream is not
            // registered yet, so no other thread can reach it.
            s->release();
            return fail(BASS_ERROR_INIT, HSTREAM{0});
        }
        // When the output was opened without a device the stream is still created, but without a
        // converter, and BASS_ChannelPlay then refuses it.
        if (o.device) {
            s->conv = SDL_NewAudioStream(AUDIO_S16LSB, static_cast<Uint8>(source->chans),
                                         static_cast<int>(source->freq), AUDIO_S16SYS, 2,
                                         static_cast<int>(o.freq));
            if (!s->conv) {
                s->release();
                return fail(BASS_ERROR_FORMAT, HSTREAM{0});
            }
        }
    }
    Registry& r = registry();
    std::lock_guard lock(r.m);
    DWORD h = r.next++;
    // After the counter wraps it restarts at its initial value, because 0 is the failure result
    // and must not be handed out as a handle.
    if (r.next == 0) r.next = 0x10000;
    r.streams.emplace(h, s);
    return ok(h);
}

// ---- Library ----
KERV_BASS_EXPORT DWORD BASS_GetVersion(void) { return ok(DWORD{0x02041100}); }
// Reading does not clear the code; it stays until the next call on this thread that sets one.
KERV_BASS_EXPORT int BASS_ErrorGetCode(void) { return t_error; }

KERV_BASS_EXPORT BOOL BASS_SetConfig(DWORD option, DWORD value) {
    std::lock_guard lock(config_mutex());
    auto it = config().find(option);
    if (it == config().end()) return fail(BASS_ERROR_ILLTYPE, BOOL{0});
    it->second = value;
    return ok(BOOL{1});
}

KERV_BASS_EXPORT DWORD BASS_GetConfig(DWORD option) {
    std::lock_guard lock(config_mutex());
    auto it = config().find(option);
    if (it == config().end()) return fail(BASS_ERROR_ILLTYPE, kAllOnes);
    return ok(it->second);
}

KERV_BASS_EXPORT BOOL BASS_Init(int device, DWORD freq, DWORD /*flags*/, void* /*win*/, const void* /*clsid*/) {
    if (device < -1 || device > 1) return fail(BASS_ERROR_DEVICE, BOOL{0});
    Output& o = output();
    std::lock_guard lock(o.m);
    if (o.initialised) return fail(BASS_ERROR_ALREADY, BOOL{0});
    o.freq = freq ? freq : 44100;
    if (device != 0) {  // -1 (default) and 1 (the first device) both open the default output
        // SDL would take SIGINT and SIGTERM for its own quit event, which nothing here reads:
        // the program could then not be stopped from its terminal or with kill. The program
        // handles them itself.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // Each successful start needs one SDL_QuitSubSystem: below when opening the device fails,
        // otherwise in close_output.
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(BASS_ERROR_DRIVER, BOOL{0});
        SDL_AudioSpec want{}, have{};
        want.freq = static_cast<int>(o.freq);
        want.format = AUDIO_S16SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = output_callback;
        // The last argument allows no deviation from `want`; SDL converts if the hardware differs.
        // The callback can therefore rely on 16-bit stereo at o.freq.
        o.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (!o.device) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return fail(BASS_ERROR_DRIVER, BOOL{0});
        }
        // SDL opens devices paused; this starts the callbacks.
        SDL_PauseAudioDevice(o.device, 0);
    }
    o.initialised = true;
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_Free(void) {
    {
        Output& o = output();
        std::lock_guard lock(o.m);
        if (!o.initialised) return fail(BASS_ERROR_INIT, BOOL{0});
    }
    // The output goes first, so the callback has stopped before the streams are released. The
    // inner block above had to end before this, as close_output locks the same mutex.
    close_output();
    std::map<DWORD, std::shared_ptr<Stream>> all;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        // Emptying the map under the lock and releasing outside it makes the handles invalid at
        // once, without holding the registry while sources are freed.
        all.swap(r.streams);
    }
    for (auto& [h, s] : all) free_stream(s);
    return ok(BOOL{1});
}

KERV_BASS_EXPORT HPLUGIN BASS_PluginLoad(const char* file, DWORD flags) {
    if (!file || (flags & BASS_UNICODE)) return fail(BASS_ERROR_ILLPARAM, HPLUGIN{0});
    struct stat st{};
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return fail(BASS_ERROR_FILEOPEN, HPLUGIN{0});
    std::lock_guard lock(plugin_mutex());
    // No reference count is kept: loading a file twice yields one entry, and a single
    // BASS_PluginFree removes it.
    for (auto& [h, p] : plugins())
        if (p.dev == st.st_dev && p.ino == st.st_ino) return ok(h);
    // Add-on code stays mapped after BASS_PluginFree: streams and threads of it may live on.
    void* dl = dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!dl) return fail(BASS_ERROR_FILEFORM, HPLUGIN{0});
    auto* info = reinterpret_cast<KervPluginInfoProc*>(dlsym(dl, KERV_PLUGIN_INFO_SYMBOL));
    // An add-on is recognised by exporting the info symbol and returning something non-null from
    // it; any other shared library is closed again.
    if (!info || !info()) {
        dlclose(dl);
        return fail(BASS_ERROR_FILEFORM, HPLUGIN{0});
    }
    // Protected by plugin_mutex, which is held here. Starting above 0 matters because
    // BASS_PluginFree takes 0 as "all".
    static HPLUGIN next = 0x1000;
    HPLUGIN h = next++;
    plugins().emplace(h, Plugin{dl, st.st_dev, st.st_ino});
    return ok(h);
}

KERV_BASS_EXPORT BOOL BASS_PluginFree(HPLUGIN handle) {
    std::lock_guard lock(plugin_mutex());
    auto& all = plugins();
    if (handle == 0) {  // every add-on
        for (auto& [h, p] : all) dlclose(p.dl);
        all.clear();
        return ok(BOOL{1});
    }
    auto it = all.find(handle);
    if (it == all.end()) return fail(BASS_ERROR_HANDLE, BOOL{0});
    dlclose(it->second.dl);
    all.erase(it);
    return ok(BOOL{1});
}

// ---- Streams ----
KERV_BASS_EXPORT HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                                               DWORD flags) {
    if (!file || (flags & BASS_SAMPLE_FLOAT)) return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
    // On the heap because the decoder keeps a pointer to it for its callbacks, and because the
    // stream owns it until ogg_src_free.
    auto* o = new OggSource;
    if (mem) {
        if (length == 0) {
            delete o;
            return fail(BASS_ERROR_ILLPARAM, HSTREAM{0});
        }
        o->data = static_cast<const unsigned char*>(file) + offset;
        o->size = static_cast<size_t>(length);
    } else {
        std::ifstream in(static_cast<const char*>(file), std::ios::binary);
        if (!in) {
            delete o;
            return fail(BASS_ERROR_FILEOPEN, HSTREAM{0});
        }
        o->owned.assign(std::istreambuf_iterator<char>(in), {});
        // An offset past the end is cut to the file size: for 1000 bytes and offset 1200, avail is
        // 0 rather than a huge unsigned number, and the open below fails with BASS_ERROR_FILEFORM.
        if (offset > o->owned.size()) offset = o->owned.size();
        size_t avail = o->owned.size() - static_cast<size_t>(offset);
        o->data = reinterpret_cast<const unsigned char*>(o->owned.data()) + offset;
        o->size = length ? std::min<size_t>(avail, static_cast<size_t>(length)) : avail;
    }
    // No close callback: the bytes belong to the OggSource or to the caller, so ov_clear has
    // nothing to close.
    ov_callbacks cb{ogg_read, ogg_seek, nullptr, ogg_tell};
    if (ov_open_callbacks(o, &o->vf, nullptr, 0, cb) != 0) {
        // No ov_clear here: vorbisfile has already cleaned up its state when the open fails.
        delete o;
        return fail(BASS_ERROR_FILEFORM, HSTREAM{0});
    }
    vorbis_info* vi = ov_info(&o->vf, -1);
    if (!vi || vi->channels < 1 || vi->channels > 2) {
        ov_clear(&o->vf);
        delete o;
        return fail(BASS_ERROR_FORMAT, HSTREAM{0});
    }
    o->chans = vi->channels;
    KervStreamSource src{o, static_cast<DWORD>(vi->rate), static_cast<DWORD>(vi->channels),
                         ogg_src_read, ogg_src_seek, ogg_src_length, ogg_src_free};
    // From here the stream layer owns `o`, also when it returns 0, so nothing is deleted here.
    return BASS_Kerv_StreamCreateSource(&src, flags);
}

KERV_BASS_EXPORT BOOL BASS_StreamFree(HSTREAM handle) {
    std::shared_ptr<Stream> s;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        auto it = r.streams.find(handle);
        if (it == r.streams.end()) return fail(BASS_ERROR_HANDLE, BOOL{0});
        s = it->second;
        // Erased before the release, so new lookups already fail while this call waits for a read
        // in progress.
        r.streams.erase(it);
    }
    free_stream(s);
    return ok(BOOL{1});
}

KERV_BASS_EXPORT DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, kAllOnes);
    std::lock_guard lock(s->m);
    if (!s->alive) return fail(BASS_ERROR_HANDLE, kAllOnes);
    if (!s->decode()) return fail(BASS_ERROR_NOTAVAIL, kAllOnes);
    if (length & 0xF0000000u) return fail(BASS_ERROR_NOTAVAIL, kAllOnes);  // FFT/level queries
    if (!buffer && length) return fail(BASS_ERROR_ILLPARAM, kAllOnes);
    // Delivers a failure kept back by the previous read. If a source gave 1000 of 4096 bytes and
    // then failed, that call returned 1000 and this one returns the error, once.
    if (s->pending_error) {
        int code = s->pending_error;
        s->pending_error = 0;
        return fail(code, kAllOnes);
    }
    if (s->ended) return fail(BASS_ERROR_ENDED, kAllOnes);
    DWORD got = 0;
    while (got < length) {
        int err = 0;
        int64_t r = s->src.read(s->src.ctx, static_cast<char*>(buffer) + got, length - got, &err);
        if (r < 0) {
            if (got) {  // deliver what was read; the failure comes with the next read
                s->pending_error = err ? err : BASS_ERROR_UNKNOWN;
                break;
            }
            return fail(err ? err : BASS_ERROR_UNKNOWN, kAllOnes);
        }
        if (r == 0) {
            // `ended` is set only by a read that got nothing. A read that reaches the end with
            // some data returns the short count, and the next call reports BASS_ERROR_ENDED.
            if (!got) {
                s->ended = true;
                return fail(BASS_ERROR_ENDED, kAllOnes);
            }
            break;
        }
        got += static_cast<DWORD>(r);
    }
    s->pos += got;
    return ok(got);
}

KERV_BASS_EXPORT QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, kAllOnes64);
    if (mode != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL, kAllOnes64);
    std::lock_guard lock(s->m);
    QWORD len = s->src.length ? s->src.length(s->src.ctx) : kAllOnes64;
    if (len == kAllOnes64) return fail(BASS_ERROR_NOTAVAIL, kAllOnes64);
    return ok(len);
}

KERV_BASS_EXPORT QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, kAllOnes64);
    if (mode != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL, kAllOnes64);
    std::lock_guard lock(s->m);
    QWORD queued = s->conv ? static_cast<QWORD>(SDL_AudioStreamAvailable(s->conv)) : 0;
    // The comparison keeps the unsigned subtraction from wrapping: `queued` counts converted
    // bytes, which can outnumber the source bytes counted in `pos`.
    return ok(s->pos > queued ? s->pos - queued : 0);  // playable: what has been heard so far, roughly
}

KERV_BASS_EXPORT BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, BOOL{0});
    if (mode != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
    std::lock_guard lock(s->m);
    if (!s->src.seek) return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
    // Positions are rounded down to a whole frame, so that channels do not swap or split a sample:
    // in stereo a frame is 4 bytes and 1003 becomes 1000.
    QWORD frame = 2 * s->src.chans;
    pos -= pos % frame;
    QWORD len = s->src.length ? s->src.length(s->src.ctx) : kAllOnes64;
    if (len != kAllOnes64 && pos > len) return fail(BASS_ERROR_POSITION, BOOL{0});
    int err = 0;
    if (!s->src.seek(s->src.ctx, pos, &err)) return fail(err ? err : BASS_ERROR_POSITION, BOOL{0});
    s->pos = pos;
    s->ended = false;
    s->draining = false;
    s->pending_error = 0;
    // Drops audio converted from the old position, which would otherwise be heard before the new
    // one.
    if (s->conv) SDL_AudioStreamClear(s->conv);
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, BOOL{0});
    std::lock_guard lock(s->m);
    if (s->decode()) return fail(BASS_ERROR_DECODE, BOOL{0});
    if (!s->conv) {  // output opened as "no sound": nothing can play
        return fail(BASS_ERROR_NOTAVAIL, BOOL{0});
    }
    // A stream that has played to its end starts over even without `restart`; a stopped one
    // continues where it was.
    if (restart || s->ended) {
        int err = 0;
        if (!s->src.seek || !s->src.seek(s->src.ctx, 0, &err)) return fail(BASS_ERROR_POSITION, BOOL{0});
        s->pos = 0;
        SDL_AudioStreamClear(s->conv);
        s->ended = s->draining = false;
    }
    s->playing = true;
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_ChannelStop(DWORD handle) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, BOOL{0});
    std::lock_guard lock(s->m);
    if (s->decode()) return fail(BASS_ERROR_DECODE, BOOL{0});
    // The position and the converted audio are kept, so BASS_ChannelPlay can resume without a gap.
    s->playing = false;
    return ok(BOOL{1});
}

KERV_BASS_EXPORT DWORD BASS_ChannelIsActive(DWORD handle) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, DWORD{BASS_ACTIVE_STOPPED});
    std::lock_guard lock(s->m);
    // A decode stream has no playing state of its own: it counts as active until a read has met
    // its end.
    if (s->decode()) return ok(DWORD(s->ended ? BASS_ACTIVE_STOPPED : BASS_ACTIVE_PLAYING));
    return ok(DWORD(s->playing ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED));
}

KERV_BASS_EXPORT BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, BOOL{0});
    if (attrib != BASS_ATTRIB_VOL) return fail(BASS_ERROR_ILLTYPE, BOOL{0});
    std::lock_guard lock(s->m);
    // Negative values become 0; there is no upper limit, so values above 1 amplify and the mixer
    // clamps the sum.
    s->volume = std::max(0.0f, value);
    return ok(BOOL{1});
}

KERV_BASS_EXPORT BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value) {
    auto s = find_stream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, BOOL{0});
    if (attrib != BASS_ATTRIB_VOL || !value) return fail(BASS_ERROR_ILLTYPE, BOOL{0});
    std::lock_guard lock(s->m);
    *value = s->volume;
    return ok(BOOL{1});
}

}  // extern "C"
