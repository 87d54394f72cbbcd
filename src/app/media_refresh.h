// Media auto-refresh: noticing that a disc was inserted into or removed from a CD drive, and
// refreshing the drive panel once the drive has had time to settle.
//
// Three pieces, none of which needs a window:
//   - the device-change record (`DEV_BROADCAST_VOLUME`, as Windows broadcasts it) and its
//     decoding into "refresh later", "show the idle state" or nothing;
//   - the settle logic (`schedule`, `tick`, `cancel`) over a `Host`, which the main frame
//     implements with its wxTimer and drive panel, and tests with a simulated clock;
//   - `DeviceChangeSources`, which turns media events into device-change records: the CD
//     add-on's own notification (virtual drives watch their drives file, real drives a udev
//     monitor of the add-on's), or, only where the add-on offers none, a udev monitor of the
//     optical drives (block devices sr*, given the pseudo-letters D, E, ... in order). Never
//     both: each would report the same disc change. They run on threads of their own; every
//     record is posted to the GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kerv_bass.h>

namespace media_refresh {

// ---- Windows' device-change values ----
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr std::int64_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::int64_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_VOLUME = 2;
inline constexpr std::uint16_t DBTF_MEDIA = 1;

// The common header of every device-broadcast record (12 bytes).
struct DEV_BROADCAST_HDR {
    std::uint32_t dbch_size;
    std::uint32_t dbch_devicetype;
    std::uint32_t dbch_reserved;
};

// The volume form (18 bytes of fields, 20 with the trailing alignment).
struct DEV_BROADCAST_VOLUME {
    std::uint32_t dbcv_size;
    std::uint32_t dbcv_devicetype;
    std::uint32_t dbcv_reserved;
    std::uint32_t dbcv_unitmask;  // bit n: drive letter "A" + n
    std::uint16_t dbcv_flags;     // DBTF_MEDIA: the medium changed, not the drive
};
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20);

// A volume record for the drive letter `letter` (0 = A ... 25 = Z; any other value gives an
// empty unit mask) with the media flag when `media`.
DEV_BROADCAST_VOLUME volume_record(int letter, bool media);

// ---- Decoding ----

enum class Action { none, schedule_refresh, show_idle };

// Decodes one device change: an arrival or a removal (`event_code`) of a medium (DBTF_MEDIA) in
// a volume record at `address` whose unit mask names at least one of `cd_letters()` (the
// letters of the system's CD drives, asked only when needed) gives schedule_refresh or
// show_idle; anything else, and any error while reading the record or asking for the letters,
// gives none.
Action decode_device_change(std::int64_t event_code, std::uintptr_t address,
                            const std::function<std::vector<std::string>()>& cd_letters) noexcept;

// ---- The settle logic ----

// The messages of the auto-refresh.
inline constexpr int SETTLE_MS = 1800;
inline constexpr const char* WAITING_ROW = "CD media detected. Waiting for the drive to settle...";
inline constexpr const char* REFRESHED = "CD detected and refreshed. %d audio tracks found.";
inline constexpr const char* NO_AUDIO_DISC =
    "CD media changed, but Kerv could not read an audio disc yet. Use Refresh if needed.";
inline constexpr const char* REFRESH_FAILED =
    "CD media changed, but automatic refresh failed. Use Refresh when the drive is ready.";
inline constexpr const char* LOOKUP_RUNNING =
    "CD media changed while Kerv is looking up metadata. Use Refresh when the lookup has "
    "finished.";

// What the settle logic needs of the main window. All calls come on the GUI thread.
class Host {
public:
    virtual ~Host() = default;
    virtual bool rip_running() = 0;     // a rip worker is alive
    virtual bool lookup_running() = 0;  // a metadata lookup is alive
    virtual bool& pending() = 0;        // `_media_refresh_pending`
    // Stops the settle timer and starts it again as a one-shot of `ms` milliseconds.
    virtual void restart_settle_timer(int ms) = 0;
    virtual void stop_settle_timer() = 0;
    virtual void append_waiting_row() = 0;
    // The drive-panel refresh, not as a user command; returns the number of tracks found.
    virtual std::size_t refresh() = 0;
    // After a refresh that found no track: the CD layer's sentence of what keeps the drive from
    // serving a disc (or why there is no drive at all), empty when there is nothing to tell.
    virtual std::string problem() { return {}; }
    // After a refresh that found tracks: the sentence on audio tracks the list had to leave out
    // (no length the drive can report), empty when it holds them all.
    virtual std::string left_out() { return {}; }
    // Announced to the screen reader, repeats within 2 seconds included.
    virtual void announce(const std::string& message) = 0;
    // One line for the error output (a failed automatic refresh).
    virtual void report_error(const std::string& message) = 0;
};

// A media arrival: dropped while a rip runs; otherwise the refresh becomes pending, the settle
// timer starts again from its full 1800 ms, and a waiting row is appended to the drive list.
// Errors of the timer or the row are ignored.
void schedule(Host& host);

// The settle timer's tick: when a refresh is pending, it is taken and run, and its outcome
// announced; when no track was found because of a problem the CD layer tells (no permission to
// use the drive, a refused disc), its sentence follows NO_AUDIO_DISC in the same announcement. While a rip runs the pending refresh is dropped in silence (it must not rebuild the
// track list the rip reads); while a lookup runs it is refused with LOOKUP_RUNNING.
void tick(Host& host);

// A rip starts: a pending refresh is cancelled and the timer stopped.
void cancel(Host& host);

// The user's own Refresh has just listed `tracks_found` tracks. When that found the disc, a
// pending automatic refresh has nothing left to do, and running it would throw away what the
// user did since (a lookup, edits): it is cancelled. When the user's Refresh found no track
// (the drive was not ready yet), the automatic refresh stays due.
void user_refreshed(Host& host, std::size_t tracks_found);

// ---- Event sources ----

// The pseudo-letter of an optical drive node ("/dev/sr1") among `devices` (the nodes in
// numeric order, as drives::optical_devices() lists them): 3 (D) for the first, and so on up
// to Z; -1 when the node is not in the list or would be beyond Z.
int optical_letter(const std::string& node, const std::vector<std::string>& devices);

// The device-change record of one udev event of a block device, or nullopt for one that is not
// about a CD drive. `action` is udev's action ("change", "add", "remove"); `media_change` tells
// whether the event carries DISK_MEDIA_CHANGE=1, `media_present`
// whether ID_CDROM_MEDIA is 1. A media change gives an arrival with a medium, or a removal
// when none is present; the drive appearing or going ("add", "remove") gives an arrival or
// removal without the media flag (which the decoding ignores, as Windows does for a drive).
struct UdevEvent {
    std::string action;
    std::string sysname;  // "sr0"
    bool media_change = false;
    bool media_present = false;
};
struct DeviceChange {
    std::int64_t event_code = 0;
    DEV_BROADCAST_VOLUME record{};
};
std::optional<DeviceChange> device_change_from_udev(const UdevEvent& event, int letter);

// The device-change sources of one window. Records are handed to `deliver` on the GUI thread
// through `post` (a call-after queue); once this object is destroyed, records still queued are
// dropped. Destroy it on the GUI thread.
class DeviceChangeSources {
public:
    using Deliver = std::function<void(std::int64_t event_code, const DEV_BROADCAST_VOLUME& record)>;
    using Post = std::function<void(std::function<void()>)>;
    using SetMediaNotify = std::function<bool(CDMEDIAPROC* proc, void* user)>;

    DeviceChangeSources(Deliver deliver, Post post);
    ~DeviceChangeSources();
    DeviceChangeSources(const DeviceChangeSources&) = delete;
    DeviceChangeSources& operator=(const DeviceChangeSources&) = delete;

    // Starts the one source of media events: the CD add-on's notification, which covers every
    // drive the add-on serves; only when the add-on has none (empty `set_media_notify`) or
    // refuses it (or throws), the udev monitor. Returns the text of what failed, empty when
    // nothing did; a source may be running even so (see addon_active() and udev_active()).
    std::string start(const SetMediaNotify& set_media_notify);

    // Registers with the CD add-on's media notification (one process-wide registration: the
    // latest source to start holds it). Returns false when the add-on refuses.
    bool start_addon(const SetMediaNotify& set_media_notify);
    // Starts the udev monitor of the optical drives on a thread of its own. Throws
    // std::runtime_error naming what failed. Events are ignored while virtual drives or the
    // add-on's image drives are in use (KERV_VIRTUAL_CD or KERV_CDIO_IMAGES set): the letters
    // are theirs.
    void start_udev();

    bool addon_active() const { return addon_active_; }
    bool udev_active() const { return udev_thread_.joinable(); }

    // Hands one record on from any thread: `deliver` runs later on the GUI thread.
    void post_record(std::int64_t event_code, const DEV_BROADCAST_VOLUME& record);

private:
    static void on_addon_media(DWORD drive, int letter, int arrived, void* user);
    void udev_loop();

    Post post_;
    // Shared with the posted calls: they run only while it is alive.
    std::shared_ptr<Deliver> alive_;
    bool addon_active_ = false;
    SetMediaNotify set_media_notify_;
    struct Udev;
    std::unique_ptr<Udev> udev_;
    std::thread udev_thread_;
};

}  // namespace media_refresh
