// The batch archive session file "Kerv Batch Session.json": recording a completed or a failed
// disc, and the text of the session report. No window here: the main frame's batch commands
// (mywin_rip.cpp, mywin_neighbours.cpp) call these and show what they give.
//
// The file is one JSON object: `started_utc`, `discs` (one entry per completed disc, oldest
// first), `failed_discs` (only once a disc has failed in batch mode) and whatever other keys a
// stored file holds, in their place. It is read as a regular file only, bounded, through the
// program's one strict JSON reader, and always written whole to a temporary name beside it and
// renamed into place.
//
// A stored file that cannot be used (not a regular file, unreadable, not valid JSON, not an
// object, `discs` or `failed_discs` not a list, a disc's count out of range) or that belongs to another library (its discs'
// manifests all lie outside the session file's folder) is never written over: it is moved aside
// under a name that says why and when, and a fresh session begins with the disc at hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace batch_session {

inline constexpr const char* kFileName = "Kerv Batch Session.json";

// A session file larger than this is not read. A session grows by a few hundred bytes per disc;
// the bound keeps a hostile file from filling memory.
inline constexpr std::size_t kMaxBytes = 64u * 1024u * 1024u;

// The largest count a disc entry may hold (`tracks`, `accuraterip_verified`, `warnings`); a disc
// has at most 99 tracks. A stored count outside 0 to this bound makes the session unusable: the
// record step moves the file aside, and the report fails with "the count ... is not between 0
// and 1000000".
inline constexpr long long kMaxCount = 1000000;

// The archive statuses that the counts of an entry look for.
inline constexpr const char* kVerifiedStatus = "ARCHIVE VERIFIED";
inline constexpr const char* kWarningPrefix = "WARNING";

// The clock that stamps the entries; tests fix it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock();

// `when` in UTC as 2026-12-17T07:15:00.123456Z; the point and fraction are left out when the
// microseconds are exactly zero.
std::string utc_text(std::chrono::system_clock::time_point when);

// The suffix of a file moved aside, after the session file's name: ".<reason>-20261217T071500Z".
std::string set_aside_suffix(const std::string& reason, std::chrono::system_clock::time_point when);

// The reasons a stored file is moved aside (the <reason> of set_aside_suffix).
inline constexpr const char* kUnreadable = "unreadable";        // not a regular file, or cannot be read
inline constexpr const char* kMalformed = "malformed";          // not JSON, or not a session's shape
inline constexpr const char* kOtherLibrary = "other-library";   // its discs were archived elsewhere

// A completed disc: the album fields at the moment it is recorded, the rip's result records and
// its archive manifest (empty text when none).
struct CompletedDisc {
    std::string album;
    std::string artist;
    std::vector<nlohmann::ordered_json> results;
    std::string manifest;
};

// What a record step did. Nothing of it is for the user: `problem` is one line for the error
// stream when something went wrong (the disc is then unrecorded, or a stored file was moved
// aside).
struct Outcome {
    bool recorded = false;
    std::filesystem::path set_aside;  // where the stored file went, empty when it stayed
    std::string problem;
};

// The entry of a completed disc, keys in the file's order.
nlohmann::ordered_json completed_entry(const CompletedDisc& disc, std::chrono::system_clock::time_point when);

// Appends the disc to `discs` of the session file `file`, creating the file's folder and the
// file when needed. Never throws; a failure leaves the stored file as it was and nothing
// half-written beside it. Only a completed disc is recorded: a failed or aborted rip writes no
// record (a `failed_discs` list that an earlier version wrote stays as it is and is reported).
Outcome record_completed(const std::filesystem::path& file, const CompletedDisc& disc, const Clock& clock) noexcept;

// Records completed discs on a thread of its own, so that the window never waits for the file
// (its atomic write ends with an fsync). Records run one at a time, in the order given; each is
// record_completed, whose `problem`, when there is one, the recorder writes as one line to the
// error output. Any thread may give records.
class Recorder {
public:
    Recorder() = default;
    // Waits until every record given has been written.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Queues the record; the future gives its outcome once the file is written (or the record
    // has failed). Never throws for the file's sake.
    std::shared_future<Outcome> record(std::filesystem::path file, CompletedDisc disc, Clock clock);
    // Returns once every record given so far has been written.
    void wait_idle();

private:
    struct Job {
        std::filesystem::path file;
        CompletedDisc disc;
        Clock clock;
        std::promise<Outcome> done;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started by the first record
};

// The program's recorder. The program waits for it (wait_idle) before it ends.
Recorder& recorder();

// The file's text: indent 2, non-ASCII characters as they are, no line break at the end.
std::string file_text(const nlohmann::ordered_json& session);

// True when `manifest` lies inside `folder` (a relative path counts as inside).
bool lies_inside(const std::filesystem::path& manifest, const std::filesystem::path& folder);

// The report of the session file `file`, its lines joined with CR LF. Throws std::exception whose
// text says what is wrong (a read failure, not valid JSON, a top level that is not an object, an
// entry that is not an object, a count that is not a whole number).
std::string report_text(const std::filesystem::path& file);

}  // namespace batch_session
