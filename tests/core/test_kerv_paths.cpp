/*
 * Checks where the settings and metadata cache live in the two layouts: installed, under APPDATA,
 * and portable, under the program folder. The fixture points both places at temporary folders, so
 * a test steers the outcome by creating portable.ini or by putting a file where a folder must go.
 * Side effects are checked along with the returned paths: asking for a root or cache path creates
 * the folder, while the settings file is left uncreated. The executable-folder override outlives a
 * single call, so the fixture sets it before the test body and clears it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/errors.h"
#include "core/kerv_paths.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// A program folder of our own and a private application-data folder for each test.
class KervPaths : public ::testing::Test {
protected:
    // APPDATA names a folder that is not created here, so a test can tell whether the code under
    // test made it.
    KervPaths() : appdata_env_("APPDATA", (appdata_.path() / "roaming").c_str()) {
        fs::create_directory(program_dir());
        kerv_paths::set_executable_dir_override(program_dir());
    }
    ~KervPaths() override { kerv_paths::set_executable_dir_override(std::nullopt); }

    fs::path program_dir() const { return program_.path() / "Kerv CD Vizoro"; }
    fs::path appdata() const { return appdata_.path() / "roaming"; }

    // Declaration order matters: members are built from top to bottom and appdata_env_ takes its
    // value from appdata_, so appdata_ must come first. Destruction runs the other way round.
    TempDir program_;
    TempDir appdata_;
    ScopedEnv appdata_env_;
};

}  // namespace

TEST_F(KervPaths, ExecutableDirIsTheTestProgramsFolder) {
    kerv_paths::set_executable_dir_override(std::nullopt);
    fs::path dir = kerv_paths::executable_dir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::exists(dir / "core_tests"));
    EXPECT_EQ(kerv_paths::portable_marker(), dir / "portable.ini");
}

TEST_F(KervPaths, InstalledLayoutUnderAppData) {
    fs::create_directories(appdata());
    EXPECT_FALSE(kerv_paths::is_portable());
    EXPECT_EQ(kerv_paths::updater_portable_flag(), 0);
    EXPECT_EQ(kerv_paths::portable_marker(), program_dir() / "portable.ini");

    fs::path root = appdata() / "Dravell";
    EXPECT_EQ(kerv_paths::appdata_root(), root);
    EXPECT_EQ(kerv_paths::settings_path(), root / "Kerv CD Vizoro.dat");
    EXPECT_EQ(kerv_paths::metadata_cache_root(), root / "Kerv CD Vizoro" / "metadata-cache");

    // The test made nothing below the application-data folder, so these folders exist because the
    // calls above created them.
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_directory(root / "Kerv CD Vizoro" / "metadata-cache"));
    EXPECT_FALSE(fs::exists(root / "Kerv CD Vizoro.dat"));  // the settings file is not created
    EXPECT_FALSE(fs::exists(program_dir() / "data"));
}

TEST_F(KervPaths, MissingParentsOfAppDataAreCreated) {
    // Overrides the fixture's value until the test ends. The roaming folder, a and b are all
    // missing at this point.
    ScopedEnv env("APPDATA", (appdata() / "a" / "b").c_str());
    EXPECT_EQ(kerv_paths::appdata_root(), appdata() / "a" / "b" / "Dravell");
    EXPECT_TRUE(fs::is_directory(appdata() / "a" / "b" / "Dravell"));
    EXPECT_EQ(kerv_paths::appdata_root(), appdata() / "a" / "b" / "Dravell");  // existing folder is fine
}

TEST_F(KervPaths, HomeFolderTakesThePlaceOfAnEmptyOrMissingAppData) {
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(value ? "APPDATA empty" : "APPDATA unset");
        // A new home for each round, so that folders made in the first cannot satisfy the checks
        // of the second.
        TempDir home;
        ScopedEnv home_env("HOME", home.path().c_str());
        ScopedEnv env("APPDATA", value);
        fs::path root = home.path() / "Dravell";
        EXPECT_EQ(kerv_paths::appdata_root(), root);
        EXPECT_EQ(kerv_paths::settings_path(), root / "Kerv CD Vizoro.dat");
        EXPECT_EQ(kerv_paths::metadata_cache_root(), root / "Kerv CD Vizoro" / "metadata-cache");
        EXPECT_TRUE(fs::is_directory(root / "Kerv CD Vizoro" / "metadata-cache"));
        EXPECT_EQ(kerv_paths::updater_portable_flag(), 0);
    }
}

TEST_F(KervPaths, EmptyMarkerFileSelectsPortableLayout) {
    std::ofstream(program_dir() / "portable.ini").close();  // empty file
    EXPECT_TRUE(kerv_paths::is_portable());
    EXPECT_EQ(kerv_paths::updater_portable_flag(), 1);

    fs::path root = program_dir() / "data";
    EXPECT_EQ(kerv_paths::appdata_root(), root);
    EXPECT_EQ(kerv_paths::settings_path(), root / "settings.dat");
    EXPECT_EQ(kerv_paths::metadata_cache_root(), root / "metadata-cache");
    EXPECT_TRUE(fs::is_directory(root / "metadata-cache"));
    EXPECT_FALSE(fs::exists(root / "settings.dat"));
    EXPECT_FALSE(fs::exists(appdata()));  // nothing under the application-data folder
}

TEST_F(KervPaths, FolderNamedLikeTheMarkerMeansInstalled) {
    // A directory would pass a bare existence check, so this pins down that the marker has to be a
    // file.
    fs::create_directory(program_dir() / "portable.ini");
    EXPECT_FALSE(kerv_paths::is_portable());
    EXPECT_EQ(kerv_paths::updater_portable_flag(), 0);
    EXPECT_EQ(kerv_paths::appdata_root(), appdata() / "Dravell");
}

TEST_F(KervPaths, MarkerIsLookedForAtEveryCall) {
    EXPECT_EQ(kerv_paths::settings_path(), appdata() / "Dravell" / "Kerv CD Vizoro.dat");
    // The same call is made before, with and after the marker; an answer cached from the first
    // call would fail here.
    touch(program_dir() / "portable.ini");
    EXPECT_EQ(kerv_paths::settings_path(), program_dir() / "data" / "settings.dat");
    fs::remove(program_dir() / "portable.ini");
    EXPECT_EQ(kerv_paths::settings_path(), appdata() / "Dravell" / "Kerv CD Vizoro.dat");
}

TEST_F(KervPaths, PortableDataFolderThatCannotBeCreatedRaises) {
    touch(program_dir() / "portable.ini");
    touch(program_dir() / "data");  // a file standing where the folder must go
    EXPECT_TRUE(kerv_paths::is_portable());
    EXPECT_THROW(kerv_paths::appdata_root(), kerv::OsError);
    EXPECT_THROW(kerv_paths::settings_path(), kerv::OsError);
    EXPECT_THROW(kerv_paths::metadata_cache_root(), kerv::OsError);
    EXPECT_TRUE(kerv_paths::is_portable());
    EXPECT_EQ(kerv_paths::updater_portable_flag(), 1);
    EXPECT_TRUE(fs::is_regular_file(program_dir() / "data"));
}

TEST_F(KervPaths, ReadOnlyPortableProgramFolderRaisesAccessError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the superuser";
    touch(program_dir() / "portable.ini");
    // Read and execute permission still let the marker be found, but without write permission the
    // data folder cannot be created.
    fs::permissions(program_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    try {
        kerv_paths::appdata_root();
        ADD_FAILURE() << "expected OsError";
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(e.err(), EACCES);
    }
    EXPECT_TRUE(kerv_paths::is_portable());
    // Gives write permission back, so that the entries in the temporary folder can be deleted.
    fs::permissions(program_dir(), fs::perms::owner_all);
}

TEST_F(KervPaths, AppDataUnderARegularFileRaises) {
    touch(appdata_.path() / "plain-file");
    // A regular file cannot have children, so no folder can be made at this path.
    ScopedEnv env("APPDATA", (appdata_.path() / "plain-file" / "roaming").c_str());
    EXPECT_THROW(kerv_paths::appdata_root(), kerv::OsError);
    EXPECT_THROW(kerv_paths::settings_path(), kerv::OsError);
    EXPECT_THROW(kerv_paths::metadata_cache_root(), kerv::OsError);
    EXPECT_FALSE(kerv_paths::is_portable());  // the checks that touch no folder still answer
}

TEST_F(KervPaths, FileWhereTheCacheFolderMustGoRaises) {
    fs::create_directories(appdata() / "Dravell");
    touch(appdata() / "Dravell" / "Kerv CD Vizoro");
    // The root ends at Dravell, which is a folder, so it succeeds. The cache path goes through the
    // next name down, where the file stands, and fails.
    EXPECT_EQ(kerv_paths::appdata_root(), appdata() / "Dravell");
    EXPECT_THROW(kerv_paths::metadata_cache_root(), kerv::OsError);
}
