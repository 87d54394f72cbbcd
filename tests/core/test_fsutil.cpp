#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/fsutil.h"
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
