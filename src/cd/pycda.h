// The program's own binding of the CD add-on "basscd" (libbasscd.so): drive information, track
// count and lengths, the table of contents, pregaps, disc identifiers, read offset and speed,
// the door, and decode or playback streams of a track.
//
// Like pybass, a binding is a record of callable members named after the operations; the real
// one is filled from the loaded add-on by `setup`, a test may fill one of its own. Members that
// callers treat as optional (the extras below and the looked-up constants) may be empty: an
// empty member means "the binding does not offer this name", and the caller takes its fallback.
//
// Extras of our layer, beyond the plain operations: a decode stream that reports C2 errors
// (`StreamCreateEx`, `BASS_CD_C2ERRORS`, `BASS_CD_DATA_C2`), the selector of the first track's
// pregap (`BASS_CD_TRACK_PREGAP`), and the convenience operations `get_info`, `get_id`,
// `get_isrc` and `get_cdtext` built on GetInfo and GetID. `set_extras` switches them on or off
// as groups, so tests can run the callers' fallbacks against the real add-on.
//
// Failures are reported only through results (0, false, all-ones, a null handle, nullopt); the
// reason is the audio library's BASS_ErrorGetCode, read right after the failing call. The
// binding takes no lock and keeps no state besides the loaded library.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <kerv_bass.h>

#include "cd/pybass.h"

namespace pycda {

using HSTREAM = pybass::HSTREAM;
using ::DWORD;

// ---- Constants, named without the add-on's "BASS_CD_" prefix ----
// Error codes of the CD add-on.
inline constexpr int NOCD = 12;
inline constexpr int CDTRACK = 13;
inline constexpr int NOTAUDIO = 17;
// Configuration options (for the audio library's BASS_SetConfig).
inline constexpr DWORD FREEOLD = 0x10200;
inline constexpr DWORD RETRY = 0x10201;
inline constexpr DWORD AUTOSPEED = 0x10202;
inline constexpr DWORD SKIPERROR = 0x10203;
inline constexpr DWORD CDDB_SERVER = 0x10204;
inline constexpr DWORD READ = 0x10205;
inline constexpr DWORD TIMEOUT = 0x10206;
// Drive interfaces for SetInterface.
inline constexpr DWORD IF_AUTO = 0;
inline constexpr DWORD IF_SPTI = 1;
inline constexpr DWORD IF_ASPI = 2;
inline constexpr DWORD IF_WIO = 3;
inline constexpr DWORD IF_LINUX = 4;
// Capability bits of `rwflags`.
inline constexpr DWORD RWFLAG_READCDR = 1;
inline constexpr DWORD RWFLAG_READCDRW = 2;
inline constexpr DWORD RWFLAG_READCDRW2 = 4;
inline constexpr DWORD RWFLAG_READDVD = 8;
inline constexpr DWORD RWFLAG_READDVDR = 0x10;
inline constexpr DWORD RWFLAG_READDVDRAM = 0x20;
inline constexpr DWORD RWFLAG_READANALOG = 0x10000;
inline constexpr DWORD RWFLAG_READM2F1 = 0x100000;
inline constexpr DWORD RWFLAG_READM2F2 = 0x200000;
inline constexpr DWORD RWFLAG_READMULTI = 0x400000;
inline constexpr DWORD RWFLAG_READCDDA = 0x1000000;
inline constexpr DWORD RWFLAG_READCDDASIA = 0x2000000;
inline constexpr DWORD RWFLAG_READSUBCHAN = 0x4000000;
inline constexpr DWORD RWFLAG_READSUBCHANDI = 0x8000000;
inline constexpr DWORD RWFLAG_READC2 = 0x10000000;
inline constexpr DWORD RWFLAG_READISRC = 0x20000000;
inline constexpr DWORD RWFLAG_READUPC = 0x40000000;
// Stream-creation flags.
inline constexpr DWORD SUBCHANNEL = 0x200;
inline constexpr DWORD SUBCHANNEL_NOHW = 0x400;
inline constexpr DWORD C2ERRORS = 0x800;
// Synchronisation event types.
inline constexpr DWORD SYNC_CD_ERROR = 1000;
inline constexpr DWORD SYNC_CD_SPEED = 1002;
// Door actions.
inline constexpr DWORD DOOR_CLOSE = 0;
inline constexpr DWORD DOOR_OPEN = 1;
inline constexpr DWORD DOOR_LOCK = 2;
inline constexpr DWORD DOOR_UNLOCK = 3;
// GetID selectors (ISRC: add the 0-based track).
inline constexpr DWORD UPC = 1;
inline constexpr DWORD CDDB = 2;
inline constexpr DWORD CDDB2 = 3;
inline constexpr DWORD TEXT = 4;
inline constexpr DWORD CDPLAYER = 5;
inline constexpr DWORD MUSICBRAINZ = 6;
inline constexpr DWORD ISRC = 0x100;
inline constexpr DWORD CDDB_QUERY = 0x200;
inline constexpr DWORD CDDB_READ = 0x201;
inline constexpr DWORD CDDB_READ_CACHE = 0x2FF;
// GetTOC modes (LBA mode is 0 and has no name); TOC_INDEX: add the track number.
inline constexpr DWORD TOC_TIME = 0x100;
inline constexpr DWORD TOC_INDEX = 0x200;
// Control bits of a table entry's `adrcon`.
inline constexpr DWORD TOC_CON_PRE = 1;
inline constexpr DWORD TOC_CON_COPY = 2;
inline constexpr DWORD TOC_CON_DATA = 4;

// The 24 operations, in the order of their add-on exports.
inline constexpr const char* EXPORTS[24] = {
    "BASS_CD_GetInfo",        "BASS_CD_GetSpeed",           "BASS_CD_Door",
    "BASS_CD_DoorIsOpen",     "BASS_CD_DoorIsLocked",       "BASS_CD_IsReady",
    "BASS_CD_SetInterface",   "BASS_CD_SetOffset",          "BASS_CD_SetSpeed",
    "BASS_CD_Release",        "BASS_CD_GetID",              "BASS_CD_GetTOC",
    "BASS_CD_GetTracks",      "BASS_CD_GetTrackLength",     "BASS_CD_GetTrackPregap",
    "BASS_CD_StreamCreate",   "BASS_CD_StreamCreateFile",   "BASS_CD_StreamGetTrack",
    "BASS_CD_StreamSetTrack", "BASS_CD_Analog_GetPosition", "BASS_CD_Analog_IsActive",
    "BASS_CD_Analog_Play",    "BASS_CD_Analog_PlayFile",    "BASS_CD_Analog_Stop",
};

// A drive's information with its texts copied: the add-on's own record points into storage
// that its next GetInfo call reuses.
struct CdInfo {
    std::string vendor;   // byte texts as the drive reports them
    std::string product;
    std::string rev;
    int letter = -1;      // 0 = A ... 25 = Z; any other value: no letter
    DWORD rwflags = 0;
    bool canopen = false;
    bool canlock = false;
    DWORD maxspeed = 0;   // KB/s
    DWORD cache = 0;      // KB
    bool cdtext = false;

    static CdInfo from_record(const BASS_CD_INFO& record);
    // The add-on's record; its text pointers point into this object.
    BASS_CD_INFO record() const;
};

// CD-Text as tag name to value: the disc's under "TITLE0", "PERFORMER0", "GENRE0", ...; each
// track's under "TITLE<n>", "PERFORMER<n>" with its 1-based number.
using CdText = std::map<std::string, std::string>;

// Parses the add-on's CD-Text block: "TAG=value" texts, each ended by NUL, the block ended by an
// empty text. Entries without "=" are skipped; a later tag of the same name wins.
CdText parse_cdtext(const std::string& block);

// Which extras a binding offers. All on by default; `none()` gives the plain binding.
struct Extras {
    bool c2 = true;               // StreamCreateEx, BASS_CD_C2ERRORS, BASS_CD_DATA_C2
    bool cdtext = true;           // get_cdtext
    bool ids = true;              // get_id, get_isrc
    bool info = true;             // get_info, RWFLAG_READSUBCHANNEL
    bool pregap_selector = true;  // BASS_CD_TRACK_PREGAP
    static Extras none() { return {false, false, false, false, false}; }
};

struct Binding {
    // The add-on file the operations come from (empty for a binding made by a test).
    std::filesystem::path library_file;

    // ---- The 24 operations ----
    std::function<bool(DWORD drive, BASS_CD_INFO* info)> GetInfo;
    std::function<DWORD(DWORD drive)> GetSpeed;
    std::function<bool(DWORD drive, DWORD action)> Door;
    std::function<bool(DWORD drive)> IsOpen;
    std::function<bool(DWORD drive)> IsLocked;
    std::function<bool(DWORD drive)> IsReady;
    std::function<DWORD(DWORD iface)> SetInterface;
    std::function<bool(DWORD drive, int offset)> SetOffset;
    std::function<bool(DWORD drive, DWORD speed)> SetSpeed;
    std::function<bool(DWORD drive)> Release;
    // The identifier's bytes, nullopt when the add-on has none. For TEXT the whole block, its
    // inner NULs included (without the final empty text's terminator).
    std::function<std::optional<std::string>(DWORD drive, DWORD id)> GetID;
    std::function<bool(DWORD drive, DWORD mode, BASS_CD_TOC* toc)> GetTOC;
    std::function<DWORD(DWORD drive)> GetTracks;
    std::function<DWORD(DWORD drive, DWORD track)> GetTrackLength;
    std::function<DWORD(DWORD drive, DWORD track)> GetTrackPregap;
    std::function<HSTREAM(DWORD drive, DWORD track, DWORD flags)> StreamCreate;
    std::function<HSTREAM(const std::string& file, DWORD flags)> StreamCreateFile;
    std::function<DWORD(HSTREAM handle)> StreamGetTrack;
    std::function<bool(HSTREAM handle, DWORD track)> StreamSetTrack;
    std::function<DWORD(DWORD drive)> Analog_GetPosition;
    std::function<DWORD(DWORD drive)> Analog_IsActive;
    std::function<bool(DWORD drive, DWORD track, DWORD pos)> Analog_Play;
    std::function<DWORD(const std::string& file, DWORD pos)> Analog_PlayFile;
    std::function<bool(DWORD drive)> Analog_Stop;

    // ---- Names that callers look up; nullopt: not offered ----
    // The add-on's header defines BASS_CD_* names as macros, so the binding's optional values of
    // those names carry the suffix "_opt" (BASS_CD_C2ERRORS_opt is the binding's
    // BASS_CD_C2ERRORS).
    bool has_BASS_CD_INFO = true;  // the drive-information record
    std::optional<DWORD> TOC_LBA;                        // not offered: callers use 0
    std::optional<DWORD> BASS_CD_TOC_CON_DATA_opt;       // not offered: callers use TOC_CON_DATA
    std::optional<DWORD> TOC_CON_DATA = pycda::TOC_CON_DATA;
    std::optional<DWORD> BASS_CD_TOC_INDEX_opt;          // not offered: callers use TOC_INDEX
    std::optional<DWORD> TOC_INDEX = pycda::TOC_INDEX;
    std::optional<DWORD> UPC = pycda::UPC;
    std::optional<DWORD> ISRC = pycda::ISRC;
    std::optional<DWORD> RWFLAG_READSUBCHANNEL;          // extra "info"

    // ---- Extras ----
    std::function<HSTREAM(DWORD drive, DWORD track, DWORD flags, CDDATAPROC* proc, void* user)>
        StreamCreateEx;
    std::optional<DWORD> BASS_CD_C2ERRORS_opt;      // the C2 stream flag
    std::optional<DWORD> BASS_CD_DATA_C2_opt;       // the data type of C2 deliveries
    std::optional<DWORD> BASS_CD_TRACK_PREGAP_opt;  // the first track's pregap as a track
    std::function<std::optional<CdInfo>(DWORD drive)> get_info;
    std::function<std::optional<std::string>(DWORD drive, DWORD id)> get_id;
    std::function<std::optional<std::string>(DWORD drive, DWORD track)> get_isrc;
    std::function<CdText(DWORD drive)> get_cdtext;  // empty map: no CD-Text
    std::function<int(const BASS_CD_TOC& toc)> toc_entry_count;  // never offered by ours
    // Media arrival and removal of the add-on (optional export).
    std::function<bool(CDMEDIAPROC* proc, void* user)> SetMediaNotify;
    // The add-on's sentence about what keeps a drive from serving a disc, or (with
    // BASS_CD_PROBLEM_DRIVES) why it lists no drive; nullopt when nothing is wrong (optional
    // export).
    std::function<std::optional<std::string>(DWORD drive)> GetProblem;
    // A number that changes whenever the drive's disc is inserted, taken out or replaced, even
    // for a disc of the same table of contents; all-ones without a disc (optional export).
    std::function<DWORD(DWORD drive)> GetMediaGeneration;

    // Offers exactly the extras named on. The C2 stream is built on the add-on's own export
    // (it is switched off when the add-on lacks it); the others on GetInfo and GetID.
    void set_extras(const Extras& extras);
    const Extras& extras() const noexcept { return extras_; }

private:
    Extras extras_ = Extras::none();
    std::function<HSTREAM(DWORD, DWORD, DWORD, CDDATAPROC*, void*)> stream_create_ex_raw_;
    friend std::shared_ptr<Binding> setup(const std::filesystem::path&, const pybass::Bass&,
                                          const Extras&);
};

// Sets the binding up from the audio library's folder, in this order: loads "basscd", registers
// the same file with the audio library as a plug-in (the result ignored), binds the 24
// operations and the extras. Throws kerv::OsError when the file is missing or cannot be loaded,
// std::runtime_error naming the export when one of the 24 is missing.
std::shared_ptr<Binding> setup(const std::filesystem::path& library_dir, const pybass::Bass& bass,
                               const Extras& extras = Extras{});

// Start-up's step: the first call sets the binding up from the process-wide audio library's
// folder and installs it as the process-wide binding; later calls return it. Throws like setup()
// (sound_lib::setup() must have run).
const Binding& setup_process(const Extras& extras = Extras{});

// The process-wide binding; get() throws std::logic_error before start-up has set it.
const Binding& get();
std::shared_ptr<const Binding> instance();  // null before start-up
void set_instance(std::shared_ptr<const Binding> binding);

}  // namespace pycda
