// The streaming encoder on scripted streams: the ".part" file's life, the sums, and every way a
// track can fail (early end, read error, encoder errors, a hanging encoder, a cancel, a full
// disk, a vanished folder), with the real ffmpeg and with stand-in encoder scripts.
#include <gtest/gtest.h>

#include <zlib.h>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "child_processes.h"
#include "core/errors.h"
#include "core/kerv_hardening.h"
#include "discmaker/discmaker.h"
#include "encode_test_util.h"
#include "output/stream_encode.h"
#include "reading/read_ahead.h"
#include "reading/secure_read.h"

using enctest::FakeStream;
using enctest::ProgramDir;
using secure_read::PassRecord;
using stream_encode::EncoderTimeouts;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Three chunks and a bit: 1,500 sectors (20 s) of generated audio.
constexpr int kSectors = 1500;
constexpr int64_t kBytes = int64_t{kSectors} * 2352;

std::string audio() { return discmaker::generate_audio(7, 0, kSectors); }

uint32_t crc(std::string_view s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

struct TrackRun {
    FakeStream stream{audio()};
    TempDir out;
    std::string output_path = (out.path() / "album" / "01 - Song.flac").string();
    std::string part() const { return output_path + ".part"; }

    PassRecord encode(const secure_read::StopCallback& stop = {}, bool commit = false,
                      const secure_read::ProgressCallback& progress = {}, EncoderTimeouts timeouts = {},
                      const char* format = "flac") {
        return stream_encode::encode_track_stream(stream.bass, 4, 1, kBytes, {{"title", "Song"}}, format, output_path,
                                                  std::nullopt, progress, stop, nullptr, commit, 5, 12, timeouts);
    }
};

// The message of what `f` throws, checking its type.
template <typename E, typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(StreamEncode, CommitFalseLeavesThePartFileWithTheSums) {
    TrackRun r;
    fs::create_directories(fs::path(r.output_path).parent_path());
    enctest::write_file(fs::path(r.output_path), "old");  // an older file stays untouched
    enctest::write_file(fs::path(r.part()), "leftover of an earlier run");
    std::vector<int64_t> progress;
    const PassRecord rec = r.encode({}, false, [&](int64_t done, int64_t total, double, double) {
        EXPECT_EQ(total, kBytes);
        progress.push_back(done);
    });
    const std::string pcm = audio();
    EXPECT_EQ(rec.temp_path, std::optional<std::string>(r.part()));
    EXPECT_EQ(rec.bytes, kBytes);
    EXPECT_EQ(rec.crc32, crc(pcm));
    secure_read::PassSums sums(5, 12, kBytes);
    sums.update(pcm);
    EXPECT_EQ(rec.block_crc32, sums.block_crc32());
    EXPECT_EQ(std::make_pair(rec.arv1, rec.arv2), sums.accuraterip());
    EXPECT_FALSE(rec.c2_supported.has_value());
    EXPECT_EQ(rec.c2_error_frames, 0);
    EXPECT_TRUE(rec.c2_positions.empty());
    EXPECT_EQ(rec.telemetry.bytes, kBytes);
    EXPECT_EQ(progress, (std::vector<int64_t>{1048576, 2097152, 3145728, kBytes}));
    EXPECT_EQ(enctest::read_file(r.output_path), "old");
    EXPECT_EQ(enctest::decoded_md5(r.part()), enctest::md5_hex(pcm));
    EXPECT_EQ(r.stream.freed, 0);  // the caller's stream stays open
}

TEST(StreamEncode, CommitTrueReplacesTheOutputAndLeavesNoPart) {
    TrackRun r;
    fs::create_directories(fs::path(r.output_path).parent_path());
    enctest::write_file(fs::path(r.output_path), "old");
    cd_stream::C2Monitor monitor;
    monitor.error_frames = 2;
    monitor.positions = {4704, 9408};
    const PassRecord rec = stream_encode::encode_track_stream(r.stream.bass, 0, 1, kBytes, {}, "wav", r.output_path,
                                                              std::nullopt, {}, {}, &monitor, true, 0, 0);
    EXPECT_FALSE(rec.temp_path.has_value());
    EXPECT_FALSE(enctest::exists(r.part()));
    EXPECT_EQ(enctest::decoded_md5(r.output_path), enctest::md5_hex(audio()));
    EXPECT_EQ(rec.c2_error_frames, 2);
    EXPECT_EQ(rec.c2_positions, monitor.positions);
    EXPECT_FALSE(rec.arv1.has_value());  // track number 0: no AccurateRip sums
    EXPECT_FALSE(rec.arv2.has_value());
}

TEST(StreamEncode, StreamEndingEarlyNamesBothCountsAndLeavesNoPart) {
    TrackRun r;
    r.stream.ends_at = 1048576 + 4704;
    const std::string msg = error_of<kerv::IoError>([&] { r.encode(); });
    EXPECT_EQ(msg, "CD stream ended early (1053280/" + std::to_string(kBytes) + " bytes)");
    EXPECT_FALSE(enctest::exists(r.part()));
    EXPECT_EQ(r.stream.freed, 0);
}

TEST(StreamEncode, ReadErrorIsTheLayersAndLeavesNoPart) {
    TrackRun r;
    r.stream.fail_at = 2000000;
    EXPECT_EQ(error_of<kerv::IoError>([&] { r.encode(); }), "BASS CD read failed (error 37)");
    EXPECT_FALSE(enctest::exists(r.part()));
}

TEST(StreamEncode, CancelGivesInterruptedErrorAndLeavesNoPart) {
    for (int stop_before : {0, 2}) {
        SCOPED_TRACE(stop_before);
        TrackRun r;
        int asked = 0;
        const std::string msg =
            error_of<kerv::InterruptedError>([&] { r.encode([&] { return asked++ == stop_before; }); });
        EXPECT_EQ(msg, "Rip aborted by user");
        EXPECT_FALSE(enctest::exists(r.part()));
        EXPECT_EQ(asked, stop_before + 1);
    }
}

// The drive does not wait for the encoder: the stand-in encoder takes nothing until the whole
// track has been read (its fourth and last read lets it go), which a pass that waits for the
// encoder to take each chunk before it reads the next never gets to. The file is then the audio.
// An encoder started ahead of its pass (while the track before is encoded) has made the ".part"
// file and waits for the audio. The pass made for exactly its values takes it and makes the very
// file a pass makes on its own; a pass for other values (here another title: the tags changed in
// between) leaves it and starts its own; one that no pass takes is stopped and its ".part" file
// removed when it goes, while a pass's own file at that name is left alone.
TEST(StreamEncode, AnEncoderStartedAheadIsTakenOnlyByItsOwnPass) {
    const encoder::TagMetadata tags{{"title", "Song"}};
    auto pass = [](TrackRun& r, const encoder::TagMetadata& metadata, stream_encode::StartedEncoder* started) {
        stream_encode::PassFeed feed;
        feed.encoder = started;
        return stream_encode::encode_track_stream(r.stream.bass, 4, 1, kBytes, metadata, "flac", r.output_path,
                                                  std::nullopt, {}, {}, nullptr, false, 5, 12, {},
                                                  secure_read::monotonic_seconds, feed);
    };
    TrackRun plain;
    const PassRecord alone = pass(plain, tags, nullptr);

    {
        SCOPED_TRACE("taken");
        TrackRun r;
        stream_encode::StartedEncoder started(4, tags, "flac", r.output_path, std::nullopt);
        EXPECT_TRUE(enctest::exists(r.part()));
        const pid_t encoder = started.pid();
        ASSERT_GT(encoder, 0);
        EXPECT_TRUE(process_alive(encoder));
        const PassRecord rec = pass(r, tags, &started);
        EXPECT_EQ(started.pid(), -1);  // spent
        EXPECT_EQ(rec.crc32, alone.crc32);
        EXPECT_EQ(enctest::read_file(r.part()), enctest::read_file(plain.part()));
        EXPECT_TRUE(child_processes::of_this_process().empty());
    }
    {
        SCOPED_TRACE("other tags");
        TrackRun r;
        auto started = std::make_unique<stream_encode::StartedEncoder>(4, encoder::TagMetadata{{"title", "Old"}},
                                                                       "flac", r.output_path, std::nullopt);
        const pid_t encoder = started->pid();
        const PassRecord rec = pass(r, tags, started.get());
        EXPECT_EQ(started->pid(), encoder);  // not taken
        started.reset();
        EXPECT_TRUE(child_processes::of_this_process().empty());
        EXPECT_EQ(enctest::read_file(r.part()), enctest::read_file(plain.part()));  // the pass's own file stays
        EXPECT_EQ(rec.crc32, alone.crc32);
    }
    {
        SCOPED_TRACE("never taken");
        TrackRun r;
        {
            stream_encode::StartedEncoder started(4, tags, "flac", r.output_path, std::nullopt);
            EXPECT_TRUE(enctest::exists(r.part()));
        }
        EXPECT_FALSE(enctest::exists(r.part()));
        EXPECT_TRUE(child_processes::of_this_process().empty());
        EXPECT_EQ(r.stream.freed, 0);
    }
    {
        SCOPED_TRACE("the start fails");
        TrackRun r;
        EXPECT_THROW(stream_encode::StartedEncoder(4, tags, "no such format", r.output_path, std::nullopt),
                     std::invalid_argument);
        EXPECT_FALSE(enctest::exists(r.part()));
        EXPECT_TRUE(child_processes::of_this_process().empty());
    }
}

TEST(StreamEncode, TheDriveReadsAheadOfTheEncoder) {
    ProgramDir dir;
    const fs::path script = dir.script("ffmpeg",
                                       "while [ ! -e \"$0.go\" ]; do /bin/sleep 0.01; done\n"
                                       "for last; do :; done\n/bin/cat > \"$last\"\n");
    TrackRun r;
    int reads = 0;
    const auto read = r.stream.bass.BASS_ChannelGetData;
    r.stream.bass.BASS_ChannelGetData = [&](DWORD h, void* buffer, DWORD length) -> DWORD {
        if (++reads == 4) enctest::write_file(script.string() + ".go", "");
        return read(h, buffer, length);
    };
    const PassRecord rec = r.encode({}, true, {}, EncoderTimeouts{20s, 20s});
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(rec.bytes, kBytes);
    EXPECT_EQ(enctest::read_file(r.output_path), audio());
}

// However far the encoder falls behind, the pass holds a bounded amount of audio: with an
// encoder that never takes any, the reader stops once the queue is full (the chunks queued and
// the one the encoder is being given).
TEST(StreamEncode, AStalledEncoderBoundsTheAudioRead) {
    ProgramDir dir;
    dir.script("ffmpeg", "exec /bin/sleep 600\n");
    TrackRun r;
    r.stream.pcm = discmaker::generate_audio(7, 0, 75 * 60 * 2);  // two minutes: 20 MiB
    const auto length = static_cast<int64_t>(r.stream.pcm.size());
    EXPECT_THROW(stream_encode::encode_track_stream(r.stream.bass, 4, 1, length, {}, "flac", r.output_path,
                                                    std::nullopt, {}, {}, nullptr, false, 5, 12,
                                                    EncoderTimeouts{1s, 1s}),
                 kerv::TimeoutError);
    EXPECT_GT(length, int64_t{12} * 1048576);
    EXPECT_LE(r.stream.pos, static_cast<int64_t>((read_ahead::DEFAULT_MAX_CHUNKS + 1) * secure_read::READ_CHUNK_BYTES));
    EXPECT_FALSE(enctest::exists(r.part()));
}

TEST(StreamEncode, EncoderErrorTextIsTheReason) {
    struct Case {
        const char* name;
        std::string script;
        std::string reason;
    } cases[] = {
        // Reads a little, complains and exits: its own words, trimmed.
        {"error text", "/usr/bin/head -c 1000 >/dev/null\necho '  out.flac: Invalid argument  ' >&2\n"
                       "echo >&2\nexit 3\n",
         "Encoding track 5 failed: out.flac: Invalid argument"},
        // Exits at once without a word.
        {"silent exit 1", "exit 1\n", "Encoding track 5 failed: ffmpeg returned exit code 1"},
        {"white space only", "printf '  \\n\\t\\n' >&2\n/bin/cat >/dev/null\nexit 2\n",
         "Encoding track 5 failed: ffmpeg returned exit code 2"},
        // Stops reading and exits 0 although audio was left.
        {"stops reading", "/usr/bin/head -c 100 >/dev/null\nexit 0\n",
         "Encoding track 5 failed: ffmpeg stopped reading the audio after "},
        // Killed by a signal.
        {"killed", "/usr/bin/head -c 100 >/dev/null\nkill -9 $$\n",
         "Encoding track 5 failed: ffmpeg returned exit code -9"},
        // Takes all, writes a file, says a write failed and still exits 0.
        {"error line with exit 0",
         "for a; do out=\"$a\"; done\n/bin/cat > \"$out\"\necho 'av_interleaved_write_frame(): I/O error' >&2\nexit 0\n",
         "Encoding track 5 failed: av_interleaved_write_frame(): I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        dir.script("ffmpeg", c.script);
        TrackRun r;
        const std::string msg = error_of<std::runtime_error>([&] { r.encode(); });
        EXPECT_EQ(msg.substr(0, c.reason.size()), c.reason) << msg;
        EXPECT_FALSE(enctest::exists(r.part()));
    }
}

TEST(StreamEncode, AChattyEncoderNeverStallsThePass) {
    // Two megabytes of complaints while it reads (far more than a pipe holds), then the file. It
    // takes all of the audio without stalling the pass; since it runs at the log level "error",
    // its words, all of them, are then the reason the track fails.
    ProgramDir dir;
    dir.script("ffmpeg",
               "for last; do :; done\n"
               "/usr/bin/head -c 2000000 /dev/zero | /usr/bin/tr '\\0' 'e' >&2\n"
               "/bin/cat > \"$last\"\n");
    TrackRun r;
    int64_t fed = 0;
    const std::string msg = error_of<std::runtime_error>([&] {
        r.encode({}, false, [&](int64_t done, int64_t, double, double) { fed = done; }, EncoderTimeouts{10s, 10s});
    });
    EXPECT_EQ(fed, kBytes);
    EXPECT_EQ(msg, "Encoding track 5 failed: " + std::string(2000000, 'e'));
    EXPECT_FALSE(enctest::exists(r.part()));
}

TEST(StreamEncode, HangingEncoderIsKilled) {
    struct Case {
        const char* name;
        std::string script;
        std::string reason;
    } cases[] = {
        // Never reads its input: stopped when a chunk is not taken in time.
        {"takes nothing", "echo $$ > \"$0.pid\"\nexec /bin/sleep 600\n",
         "Encoding track 5 failed: ffmpeg did not take the audio within 1 second."},
        // Reads everything, then never exits; ignores SIGTERM, so it needs SIGKILL.
        {"never exits", "trap '' TERM\necho $$ > \"$0.pid\"\n/bin/cat >/dev/null\nexec /bin/sleep 600\n",
         "Encoding track 5 failed: ffmpeg did not finish within 1 second."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        const fs::path script = dir.script("ffmpeg", c.script);
        TrackRun r;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of<kerv::TimeoutError>([&] { r.encode({}, false, {}, EncoderTimeouts{1s, 1s}); }), c.reason);
        // The time-out, at most 3 s of grace and a margin for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        const pid_t pid = std::stoi(enctest::read_file(script.string() + ".pid"));
        EXPECT_FALSE(process_alive(pid));
        EXPECT_FALSE(enctest::exists(r.part()));
    }
}

TEST(StreamEncode, MissingEncoderIsAnOsError) {
    ProgramDir dir(true);
    TrackRun r;
    try {
        r.encode();
        ADD_FAILURE();
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    EXPECT_FALSE(enctest::exists(r.part()));
}

TEST(StreamEncode, UnsupportedFormatRemovesTheLeftoverAndStartsNothing) {
    ProgramDir dir;
    const fs::path script = dir.script("ffmpeg", "echo started > \"$0.ran\"\n/bin/cat >/dev/null\n");
    TrackRun r;
    fs::create_directories(fs::path(r.output_path).parent_path());
    enctest::write_file(r.part(), "leftover");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { r.encode({}, false, {}, {}, "aac"); }),
              "Unsupported output format: aac");
    EXPECT_FALSE(enctest::exists(r.part()));
    EXPECT_FALSE(enctest::exists(script.string() + ".ran"));
}

TEST(StreamEncode, LeftoverSymlinkIsRemovedNotWrittenThrough) {
    TrackRun r;
    TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    enctest::write_file(victim, "keep me");
    fs::create_directories(fs::path(r.output_path).parent_path());
    fs::create_symlink(victim, r.part());
    r.encode();
    EXPECT_EQ(enctest::read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(r.part()));
}

// No link at the track's names is ever written through: one at the ".part" name or at the
// track's own name before the pass is replaced by the encoded file, and one that takes the ".part"
// name while the encoder runs fails the pass; the file outside the folder stays as it was.
TEST(StreamEncode, LinksAtItsNamesAreNeverWrittenThrough) {
    enum class Plant { Part, Output, PartDuringTheRun };
    const struct {
        const char* name;
        Plant plant;
    } cases[] = {
        {"link at the .part name", Plant::Part},
        {"link at the track's name", Plant::Output},
        {"link put at the .part name while the encoder runs", Plant::PartDuringTheRun},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackRun r;
        TempDir elsewhere;
        enctest::ProgramDir prog;
        const fs::path victim = elsewhere.path() / "victim";
        enctest::write_file(victim, "keep me");
        fs::create_directories(fs::path(r.output_path).parent_path());
        if (c.plant == Plant::Part) fs::create_symlink(victim, r.part());
        if (c.plant == Plant::Output) fs::create_symlink(victim, r.output_path);
        if (c.plant == Plant::PartDuringTheRun) enctest::planting_ffmpeg(prog, r.part(), victim);
        else prog.system("ffmpeg");

        if (c.plant == Plant::PartDuringTheRun) {
            EXPECT_THROW(r.encode({}, true), kerv::OsError);
            EXPECT_FALSE(fs::exists(fs::symlink_status(r.output_path)));
        } else {
            r.encode({}, true);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.output_path)));
            EXPECT_EQ(enctest::decoded_md5(r.output_path), enctest::md5_hex(audio()));
        }
        EXPECT_TRUE(enctest::read_file(victim) == "keep me");
        EXPECT_FALSE(fs::exists(fs::symlink_status(r.part())));
    }
}

TEST(StreamEncode, VanishedOutputFolderGivesTheDisappearedSentence) {
    TrackRun r;
    const fs::path folder = fs::path(r.output_path).parent_path();
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        r.stream.pos = 0;
        bool removed = false;
        try {
            r.encode({}, commit, [&](int64_t, int64_t, double, double) {
                if (!removed) fs::remove_all(folder);
                removed = true;
            });
            ADD_FAILURE() << "the encode went through";
        } catch (const std::exception& e) {
            EXPECT_EQ(kerv_hardening::classify_os_error(e), "A required file or destination disappeared during the rip.")
                << e.what();
        }
        EXPECT_FALSE(enctest::exists(r.part()));
    }
}

namespace {

// Runs `body` in a child process of the test whose mount namespace has a tmpfs of `size` at
// `mount_point`, and returns what it returns. nullopt (with `why`) where neither root nor user
// namespaces allow that mount.
std::optional<std::string> in_small_tmpfs(const fs::path& mount_point, const char* size,
                                          const std::function<std::string()>& body, std::string& why) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        auto report = [&](const std::string& text, int code) {
            (void)!::write(fds[1], text.data(), text.size());
            ::_exit(code);
        };
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) report("no mount namespace", 2);
            enctest::write_file("/proc/self/setgroups", "deny");
            enctest::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            enctest::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            report("no tmpfs mount", 2);
        report(body(), 0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        why = text;
        return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

// Encodes `pcm` into `output` and tells how it ended: "encoded", or the user's sentence for the
// error and its text, "|part left" added when a ".part" file stayed.
std::string encode_and_tell(const std::string& pcm, const char* format, const std::string& output) {
    FakeStream stream(pcm);
    std::string text;
    try {
        stream_encode::encode_track_stream(stream.bass, 0, 1, static_cast<int64_t>(pcm.size()), {}, format, output,
                                           std::nullopt, {}, {}, nullptr, false);
        text = "encoded";
    } catch (const std::exception& e) {
        text = kerv_hardening::classify_os_error(e) + "|" + e.what();
    }
    if (enctest::exists(output + ".part")) text += "|part left";
    return text;
}

}  // namespace

// A full disk: the output folder is a tmpfs of 256 KiB in a mount namespace of a child process
// of the test (skipped where neither root nor user namespaces allow that mount).
TEST(StreamEncode, FullDiskGivesTheDiskSpaceSentenceAndLeavesNoPart) {
    TempDir tmp;
    const fs::path mount_point = tmp.path() / "small";
    fs::create_directories(mount_point);
    std::string why;
    const auto told = in_small_tmpfs(mount_point, "256k", [&] {
        return encode_and_tell(audio(), "wav", (mount_point / "01 - Song.wav").string());
    }, why);
    if (!told) GTEST_SKIP() << why;
    const std::string& text = *told;
    EXPECT_EQ(text.substr(0, text.find('|')), "The destination ran out of disk space.") << text;
    EXPECT_NE(text.find("|Encoding track 1 failed: "), std::string::npos) << text;  // ffmpeg's own words follow
    EXPECT_EQ(text.find("part left"), std::string::npos) << text;
}

// The disk fills up only at the encoder's final flush: ffmpeg then says so but exits with status 0,
// leaving a cut-off file. The track fails as on any full disk, and no ".part" file stays.
TEST(StreamEncode, AFullDiskAtTheFinalFlushFailsTheTrack) {
    TempDir tmp;
    const fs::path mount_point = tmp.path() / "small";
    fs::create_directories(mount_point);
    std::string why;
    const auto told = in_small_tmpfs(mount_point, "64k", [&] {
        return encode_and_tell(discmaker::generate_audio(7, 0, 150), "flac", (mount_point / "01 - Song.flac").string());
    }, why);
    if (!told) GTEST_SKIP() << why;
    const std::string& text = *told;
    EXPECT_EQ(text.substr(0, text.find('|')), "The destination ran out of disk space.") << text;
    EXPECT_NE(text.find("|Encoding track 1 failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_EQ(text.find("part left"), std::string::npos) << text;
}
