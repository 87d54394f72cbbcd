/*
 * Carries a disc change from the thread that notices it to a refresh on the GUI thread. The add-on
 * callback or the udev loop builds a volume record and hands it to post_record, which queues the
 * delivery; decode_device_change sorts such a record into an action. From there schedule marks the
 * refresh as due and starts the timer, and tick takes it up. The pending flag in the Host ties
 * schedule, tick, cancel and user_refreshed together, while hub_owner, guarded by hub_lock, ties
 * the add-on's callback to the living source.
 */
#include "app/media_refresh.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "cd/drives.h"

namespace media_refresh {

DEV_BROADCAST_VOLUME volume_record(int letter, bool media) {
    DEV_BROADCAST_VOLUME record{};
    record.dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
    record.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    // The range test comes before the shift because shifting by a negative or too large count is
    // undefined. Letter 3 (D) gives 1 << 3 = 8; the -1 of optical_letter gives 0.
    record.dbcv_unitmask = letter >= 0 && letter < 26 ? 1u << letter : 0u;
    record.dbcv_flags = media ? DBTF_MEDIA : 0;
    return record;
}

Action decode_device_change(std::int64_t event_code, std::uintptr_t address,
                            const std::function<std::vector<std::string>()>& cd_letters) noexcept {
    if (event_code != DBT_DEVICEARRIVAL && event_code != DBT_DEVICEREMOVECOMPLETE) return Action::none;
    if (address == 0) return Action::none;
    try {
        // The record belongs to the sender: read it now, through copies of its bytes.
        DEV_BROADCAST_HDR header;
        // The 12-byte header is read on its own first: the type it holds decides whether 20 bytes
        // may be read, so a shorter record of another type is not read past its end.
        std::memcpy(&header, reinterpret_cast<const void*>(address), sizeof header);
        if (header.dbch_devicetype != DBT_DEVTYP_VOLUME) return Action::none;
        DEV_BROADCAST_VOLUME volume;
        std::memcpy(&volume, reinterpret_cast<const void*>(address), sizeof volume);
        if (!(volume.dbcv_flags & DBTF_MEDIA)) return Action::none;
        const std::vector<std::string> letters = drives::_letters_from_unitmask(volume.dbcv_unitmask);
        const std::vector<std::string> cds = cd_letters();
        const bool on_cd = std::any_of(letters.begin(), letters.end(), [&](const std::string& letter) {
            return std::find(cds.begin(), cds.end(), letter) != cds.end();
        });
        if (!on_cd) return Action::none;
    } catch (...) {
        return Action::none;
    }
    return event_code == DBT_DEVICEARRIVAL ? Action::schedule_refresh : Action::show_idle;
}

// ---- The settle logic ----

void schedule(Host& host) {
    // Nothing is remembered here, so a disc change during a rip causes no refresh after the rip
    // ends.
    if (host.rip_running()) return;  // dropped, not deferred
    host.pending() = true;
    try {
        // Each arrival restarts the wait. With arrivals at 0 and 1000 ms, the tick comes at about
        // 2800 ms and one refresh serves both, though each has added its own row. The timer and
        // the row have separate try blocks so that a failure of one does not skip the other.
        host.restart_settle_timer(SETTLE_MS);
    } catch (...) {
    }
    try {
        host.append_waiting_row();
    } catch (...) {
    }
}

void tick(Host& host) {
    if (!host.pending()) return;
    // Taken before anything can return or throw, so every outcome below uses up the request and a
    // later tick does not repeat it.
    host.pending() = false;
    if (host.rip_running()) return;  // the rip reads the track list: no refresh under it
    try {
        if (host.lookup_running()) {
            host.announce(LOOKUP_RUNNING);
            return;
        }
        const std::size_t found = host.refresh();
        if (found > 0) {
            char text[128];
            // The sentence has 47 characters besides the number, and an int takes at most 11, so
            // the text fits the 128 bytes with its terminator.
            std::snprintf(text, sizeof text, REFRESHED, static_cast<int>(found));
            // A track the list had to leave out is said with the count, never left unsaid.
            const std::string left_out = host.left_out();
            host.announce(left_out.empty() ? std::string(text) : std::string(text) + " " + left_out);
        } else {
            const std::string problem = host.problem();
            host.announce(problem.empty() ? std::string(NO_AUDIO_DISC) : std::string(NO_AUDIO_DISC) + " " + problem);
        }
    } catch (const std::exception& error) {
        host.report_error(std::string("Kerv: the automatic refresh after a media change failed: ") +
                          error.what());
        host.announce(REFRESH_FAILED);
    } catch (...) {
        host.report_error("Kerv: the automatic refresh after a media change failed.");
        host.announce(REFRESH_FAILED);
    }
}

void cancel(Host& host) {
    // Cleared before the timer is stopped: if stopping fails, the tick that still comes finds
    // nothing pending and returns.
    host.pending() = false;
    try {
        host.stop_settle_timer();
    } catch (...) {
    }
}

void user_refreshed(Host& host, std::size_t tracks_found) {
    if (tracks_found > 0 && host.pending()) cancel(host);
}

// ---- Event sources ----

int optical_letter(const std::string& node, const std::vector<std::string>& devices) {
    const auto it = std::find(devices.begin(), devices.end(), node);
    if (it == devices.end()) return -1;
    // The first node gives 3 (D) and the 23rd gives 25 (Z); the 24th would give 26 and gets -1.
    const int letter = 3 + static_cast<int>(it - devices.begin());
    return letter < 26 ? letter : -1;
}

std::optional<DeviceChange> device_change_from_udev(const UdevEvent& event, int letter) {
    // The length test rejects a bare "sr", so at least one character must follow the prefix.
    if (event.sysname.size() < 3 || event.sysname.compare(0, 2, "sr") != 0) return std::nullopt;
    DeviceChange change;
    if (event.action == "change") {
        if (!event.media_change) return std::nullopt;
        change.event_code = event.media_present ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        change.record = volume_record(letter, true);
    } else if (event.action == "add" || event.action == "remove") {
        change.event_code = event.action == "add" ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        change.record = volume_record(letter, false);
    } else {
        return std::nullopt;
    }
    return change;
}

namespace {

// The one registration with the CD add-on: its callback has no way to be withdrawn while it
// runs, so it goes through this hub, which a source leaves under the lock before it is
// destroyed.
std::mutex hub_lock;
DeviceChangeSources* hub_owner = nullptr;

}  // namespace

// Owns the udev handles and the eventfd. The null and -1 defaults let the destructor clean up
// after a start that failed halfway.
struct DeviceChangeSources::Udev {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int wake = -1;  // an eventfd that ends the loop

    ~Udev() {
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
        if (wake >= 0) close(wake);
    }
};

DeviceChangeSources::DeviceChangeSources(Deliver deliver, Post post)
    : post_(std::move(post)), alive_(std::make_shared<Deliver>(std::move(deliver))) {}

// Leaves the hub first, so that no add-on callback can reach this object, then withdraws the
// registration, then ends the udev thread. A newer source that has taken the hub keeps its
// registration, since this one no longer counts as owner.
DeviceChangeSources::~DeviceChangeSources() {
    bool owned = false;
    {
        std::lock_guard<std::mutex> guard(hub_lock);
        if (hub_owner == this) {
            hub_owner = nullptr;
            owned = true;
        }
    }
    if (owned && set_media_notify_) {
        try {
            // Called without hub_lock, which the callback takes itself: holding it here could
            // deadlock if the add-on waits for a running callback.
            set_media_notify_(nullptr, nullptr);
        } catch (...) {
        }
    }
    if (udev_thread_.joinable()) {
        const uint64_t one = 1;
        if (write(udev_->wake, &one, sizeof one) < 0) {
            // The eventfd cannot be full after one write; nothing else can fail here.
        }
        // The loop uses udev_ and post_, so it must have ended before the members are destroyed.
        udev_thread_.join();
    }
}

std::string DeviceChangeSources::start(const SetMediaNotify& set_media_notify) {
    std::string failure;
    if (set_media_notify) {
        try {
            if (start_addon(set_media_notify)) return {};
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    // The add-on reports real drives' disc changes from its own udev monitor: a second monitor
    // here would report each change twice (two waiting rows, and a second refresh and
    // announcement whenever the two reports lie more than the settle time apart).
    try {
        start_udev();
    } catch (const std::exception& error) {
        // When both sources fail, the add-on's error is the one reported.
        if (failure.empty()) failure = error.what();
    }
    return failure;
}

bool DeviceChangeSources::start_addon(const SetMediaNotify& set_media_notify) {
    {
        std::lock_guard<std::mutex> guard(hub_lock);
        // Set before registering, so that a notification arriving at once finds its owner. The
        // lock is released before the call because the callback locks the same non-recursive
        // mutex.
        hub_owner = this;
    }
    if (!set_media_notify(&DeviceChangeSources::on_addon_media, nullptr)) {
        std::lock_guard<std::mutex> guard(hub_lock);
        if (hub_owner == this) hub_owner = nullptr;
        return false;
    }
    set_media_notify_ = set_media_notify;
    addon_active_ = true;
    return true;
}

void DeviceChangeSources::on_addon_media(DWORD, int letter, int arrived, void*) {
    // Held until the record is posted: the destructor needs this lock to leave the hub, so the
    // owner cannot vanish during the call.
    std::lock_guard<std::mutex> guard(hub_lock);
    if (!hub_owner) return;
    hub_owner->post_record(arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                           volume_record(letter, true));
}

void DeviceChangeSources::post_record(std::int64_t event_code, const DEV_BROADCAST_VOLUME& record) {
    // The queued call holds a weak pointer and a copy of the record, never `this`, so it can
    // outlive the source and then does nothing.
    std::weak_ptr<Deliver> target = alive_;
    post_([target, event_code, record] {
        if (auto deliver = target.lock()) (*deliver)(event_code, record);
    });
}

void DeviceChangeSources::start_udev() {
    auto u = std::make_unique<Udev>();
    u->context = udev_new();
    if (!u->context) throw std::runtime_error("udev is not available");
    // The "udev" source delivers events after udev has processed its rules, so the properties that
    // udev_loop reads are already attached.
    u->monitor = udev_monitor_new_from_netlink(u->context, "udev");
    if (!u->monitor) throw std::runtime_error("the udev monitor could not be created");
    if (udev_monitor_filter_add_match_subsystem_devtype(u->monitor, "block", "disk") < 0 ||
        udev_monitor_enable_receiving(u->monitor) < 0)
        throw std::runtime_error("the udev monitor could not be started");
    u->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (u->wake < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // Stored once every step has succeeded, and before the thread starts, because the loop reads
    // udev_ straight away.
    udev_ = std::move(u);
    udev_thread_ = std::thread([this] { udev_loop(); });
}

void DeviceChangeSources::udev_loop() {
    const int monitor_fd = udev_monitor_get_fd(udev_->monitor);
    for (;;) {
        pollfd fds[2] = {{monitor_fd, POLLIN, 0}, {udev_->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake-up is tested before the monitor, so shutdown does not wait for queued device
        // events.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        udev_device* device = udev_monitor_receive_device(udev_->monitor);
        if (!device) continue;
        auto property = [device](const char* name) {
            const char* value = udev_device_get_property_value(device, name);
            return value && std::strcmp(value, "1") == 0;
        };
        UdevEvent event;
        const char* action = udev_device_get_action(device);
        const char* sysname = udev_device_get_sysname(device);
        const char* node = udev_device_get_devnode(device);
        // The strings belong to the device and may be null, so they are copied with a fallback
        // before the unref below.
        event.action = action ? action : "";
        event.sysname = sysname ? sysname : "";
        event.media_change = property("DISK_MEDIA_CHANGE");
        event.media_present = property("ID_CDROM_MEDIA");
        const std::string path = node ? node : "/dev/" + event.sysname;
        udev_device_unref(device);
        if (drives::drives_from_addon()) continue;  // the machine's own drives are not listed
        // The list is asked anew for each event, so letters follow the drives present now; a node
        // no longer listed gets -1 and an empty unit mask.
        const int letter = optical_letter(path, drives::optical_devices());
        if (auto change = device_change_from_udev(event, letter))
            post_record(change->event_code, change->record);
    }
}

}  // namespace media_refresh
