// Virtual CD drives for tests that use the build's CD add-on: a temporary folder holding discs
// made at test time and the drives file that KERV_VIRTUAL_CD names while the object lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cd/pycda.h"
#include "discmaker/discmaker.h"
#include "test_util.h"

// A temporary folder holding discs and a drives file that KERV_VIRTUAL_CD names while the
// object lives. The add-on takes the file in at its next call (set() rewrites it whole).
class VirtualDrives {
public:
    explicit VirtualDrives(std::vector<discmaker::DriveSpec> drives = {}) : file_(dir_.path() / "drives.json") {
        discmaker::write_drives_file(file_, drives);
        env_.emplace("KERV_VIRTUAL_CD", file_.c_str());
    }
    ~VirtualDrives() {
        env_.reset();
        // Let the add-on drop the drives file before its folder goes away.
        if (auto cd = pycda::instance(); cd && cd->IsReady) cd->IsReady(0);
    }
    VirtualDrives(const VirtualDrives&) = delete;
    VirtualDrives& operator=(const VirtualDrives&) = delete;

    // Makes a disc in its own folder and returns the cue sheet's path.
    std::filesystem::path make_disc(const discmaker::DiscSpec& spec) {
        return discmaker::make_disc(spec, dir_.path() / spec.name);
    }
    // A disc of `tracks` audio tracks of `sectors` sectors each, in its own folder; the cue
    // sheet's path.
    std::filesystem::path disc(const std::string& name, int tracks, int sectors = 150) {
        discmaker::DiscSpec spec = discmaker::simple_disc(tracks, sectors);
        spec.name = name;
        return make_disc(spec);
    }
    void set(const std::vector<discmaker::DriveSpec>& drives) { discmaker::write_drives_file(file_, drives); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::filesystem::path file_;
    std::optional<ScopedEnv> env_;
};
