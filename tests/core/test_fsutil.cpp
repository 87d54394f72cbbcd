#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "hostile_files.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace kerv;

TEST(FsUtil, AtomicWriteReplacesAndLeavesNoTemporary) {
    TempDir dir;
    fs::path p = dir.path() / "a.json";
    fsutil::atomic_write(p, "old", true);
    fsutil::atomic_write(p, "new content", false);
    EXPECT_EQ(fsutil::read_file(p), "new content");
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST(FsUtil, AtomicWriteIntoMissingFolderThrowsAndLeavesNothing) {
    TempDir dir;
    fs::path p = dir.path() / "missing" / "a.json";
    EXPECT_THROW(fsutil::atomic_write(p, "x", true), OsError);
    EXPECT_FALSE(fs::exists(p));
}

TEST(FsUtil, ReadErrorsCarryErrno) {
    TempDir dir;
    try {
        fsutil::read_file(dir.path() / "nope");
        FAIL() << "expected OsError";
    } catch (const OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    EXPECT_FALSE(fsutil::try_read_file(dir.path()).has_value());  // a folder is not a file
}

// The errno of the OsError that `call` throws, or -1 when it throws nothing.
template <typename F>
int errno_of(F&& call) {
    try {
        call();
    } catch (const OsError& e) {
        return e.err();
    }
    return -1;
}

// Only regular files are read: anything else is refused at once, without reading from it.
TEST(FsUtil, ReadRefusesWhatIsNotARegularFile) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    fs::create_directory(dir.path() / "folder");
    {
        hostile::PipeWatch watch(fifo);
        EXPECT_EQ(errno_of([&] { fsutil::read_file(fifo); }), EINVAL);
        EXPECT_FALSE(fsutil::try_read_file(fifo).has_value());
        EXPECT_FALSE(watch.fired()) << "the read blocked on the named pipe";
    }
    EXPECT_EQ(errno_of([&] { fsutil::read_file(dir.path() / "zero"); }), EINVAL);
    EXPECT_EQ(errno_of([&] { fsutil::read_file("/dev/null"); }), EINVAL);
    EXPECT_EQ(errno_of([&] { fsutil::read_file(dir.path() / "folder"); }), EISDIR);
    try {
        fsutil::read_file(dir.path() / "zero");
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), "Not a regular file: '" + (dir.path() / "zero").string() + "'");
    }
    // A link to a regular file is read like the file.
    fsutil::atomic_write(dir.path() / "real", "data", false);
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(fsutil::read_file(dir.path() / "link"), "data");
    // Unless links are refused: a link at the name is not followed, a link in a folder above is.
    EXPECT_EQ(errno_of([&] { fsutil::read_file(dir.path() / "link", 100, fsutil::Links::refuse); }), ELOOP);
    EXPECT_EQ(fsutil::read_file(dir.path() / "real", 100, fsutil::Links::refuse), "data");
    fs::create_directory_symlink(dir.path(), dir.path() / "above");
    EXPECT_EQ(fsutil::read_file(dir.path() / "above" / "real", 100, fsutil::Links::refuse), "data");
}

TEST(FsUtil, ReadIsBounded) {
    TempDir dir;
    const fs::path p = dir.path() / "f";
    fsutil::atomic_write(p, "0123456789", false);
    EXPECT_EQ(fsutil::read_file(p, 10), "0123456789");
    EXPECT_EQ(errno_of([&] { fsutil::read_file(p, 9); }), EFBIG);
    EXPECT_FALSE(fsutil::try_read_file(p, 9).has_value());
    try {
        fsutil::read_file(p, 9);
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), "File too large (more than 9 bytes): '" + p.string() + "'");
    }
    // A huge sparse file is refused by its size, before anything is read.
    fs::resize_file(p, 1ull << 40);
    EXPECT_EQ(errno_of([&] { fsutil::read_file(p); }), EFBIG);
    EXPECT_EQ(fsutil::kDefaultReadLimit, 64u * 1024u * 1024u);
    // Files of the kernel's that state no size are read to their end, within the bound.
    EXPECT_NE(fsutil::read_file("/proc/self/stat").find(' '), std::string::npos);
    EXPECT_EQ(errno_of([&] { fsutil::read_file("/proc/self/stat", 3); }), EFBIG);
}

// A read that gives fewer bytes than the file's size is an error, never a shorter file.
TEST(FsUtil, ShortReadIsAnError) {
    // Attribute files in /sys state a size of a whole page and hold a few bytes.
    const fs::path p = "/sys/devices/system/cpu/online";
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) != 4096) GTEST_SKIP() << "no such /sys file here";
    EXPECT_EQ(errno_of([&] { fsutil::read_file(p); }), EIO);
}

// The temporary file is created afresh under a name of its own: a link planted at the old,
// predictable "<target>.tmp" is never followed, and the link's target keeps its content.
TEST(FsUtil, AtomicWriteNeverWritesThroughALink) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.dat";
    const fs::path victim = dir.path() / "victim";
    fsutil::atomic_write(victim, "keep me", false);
    fs::create_symlink(victim, target.string() + ".tmp");
    fs::create_symlink(dir.path() / "nowhere", target.string() + ".tmp.tmp");
    for (bool sync : {true, false}) {
        fsutil::atomic_write(target, sync ? "synced" : "unsynced", sync);
        EXPECT_EQ(fsutil::read_file(target), sync ? "synced" : "unsynced");
        EXPECT_EQ(fsutil::read_file(victim), "keep me");
        EXPECT_TRUE(fs::is_symlink(target.string() + ".tmp"));
        EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.dat", "settings.dat.tmp", "settings.dat.tmp.tmp", "victim"}));
}

// Whatever fails, the temporary file goes again; the file in place stays as it was.
TEST(FsUtil, AtomicWriteRemovesItsTemporaryFileOnFailure) {
    TempDir dir;
    const fs::path target = dir.path() / "taken";
    fs::create_directories(target / "inside");  // a folder that a rename cannot replace
    EXPECT_THROW(fsutil::atomic_write(target, "x", true), OsError);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"taken"});
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// A new file replaces a leftover or a link at its name (the link's target stays as it was), in
// a folder reached through a link too; it commits by one rename that replaces a link
// at the target name, and never once its own name holds something else.
TEST(FsUtil, NewFileIsCreatedExclusivelyAndNeverThroughALink) {
    TempDir dir, elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    hostile::write_text(victim, "keep me");
    const fs::path name = dir.path() / "a.part";
    fs::create_symlink(victim, name);
    fs::create_symlink(victim, dir.path() / "a");
    {
        fsutil::NewFile f(name);
        EXPECT_TRUE(f.named());
        ASSERT_EQ(::write(f.fd(), "new", 3), 3);
        f.commit("a");
    }
    EXPECT_EQ(fsutil::read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "a")));
    EXPECT_EQ(fsutil::read_file(dir.path() / "a"), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));

    {
        fsutil::NewFile f(name);
        fs::remove(name);
        fs::create_symlink(victim, name);  // the name taken by a link
        EXPECT_FALSE(f.named());
        try {
            f.commit("a");
            ADD_FAILURE() << "committed a name that holds a link";
        } catch (const OsError& e) {
            EXPECT_EQ(e.err(), ESTALE);
        }
        f.remove();  // the link goes, its target stays
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
    EXPECT_EQ(fsutil::read_file(victim), "keep me");
    EXPECT_EQ(fsutil::read_file(dir.path() / "a"), "new");

    // A folder the user reached through a link (an output folder on another disk) is followed.
    fs::create_directory_symlink(elsewhere.path(), dir.path() / "linked");
    {
        fsutil::NewFile f(dir.path() / "linked" / "b.part");
        f.commit("b");
    }
    EXPECT_EQ(fs::symlink_status(elsewhere.path() / "b").type(), fs::file_type::regular);
}

TEST(FsUtil, MoveRegularFileMovesOnlyARegularFile) {
    struct Case {
        const char* name;
        bool link_at_from, link_at_to, folder_at_to;
        int error;
    };
    const Case cases[] = {
        {"plain", false, false, false, 0},
        {"a link at the target is replaced", false, true, false, 0},
        {"a link at the source is refused", true, false, false, ELOOP},
        {"a folder at the target", false, false, true, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, elsewhere;
        const fs::path victim = elsewhere.path() / "victim", from = dir.path() / "t.part", to = dir.path() / "t";
        hostile::write_text(victim, "keep me");
        if (c.link_at_from) fs::create_symlink(victim, from);
        else hostile::write_text(from, "track");
        if (c.link_at_to) fs::create_symlink(victim, to);
        if (c.folder_at_to) fs::create_directory(to);
        std::error_code ec;
        fsutil::move_regular_file(from, to, ec);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        EXPECT_EQ(fsutil::read_file(victim), "keep me");
        if (c.error == 0) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(to)));
            EXPECT_EQ(fsutil::read_file(to), "track");
            EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
        } else {
            EXPECT_TRUE(fs::exists(fs::symlink_status(from)));
        }
    }
}

TEST(FsUtil, MakeDirsRefusesAFileInTheWay) {
    TempDir dir;
    fsutil::atomic_write(dir.path() / "f", "x", false);
    EXPECT_THROW(fsutil::make_dirs(dir.path() / "f" / "sub"), OsError);
    EXPECT_THROW(fsutil::make_dirs(dir.path() / "f"), OsError);
    fsutil::make_dirs(dir.path() / "a" / "b");
    fsutil::make_dirs(dir.path() / "a" / "b");  // existing folder accepted
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
}

TEST(FsUtil, Utf8Validation) {
    EXPECT_TRUE(fsutil::is_valid_utf8("plain"));
    EXPECT_TRUE(fsutil::is_valid_utf8("Bj\xC3\xB6rk"));
    EXPECT_FALSE(fsutil::is_valid_utf8("A\xFF"));
    EXPECT_FALSE(fsutil::is_valid_utf8("\xC3"));
    EXPECT_FALSE(fsutil::is_valid_utf8("\xED\xA0\x80"));  // a UTF-16 surrogate
    EXPECT_FALSE(fsutil::is_valid_utf8("\xC0\x80"));      // overlong
}
