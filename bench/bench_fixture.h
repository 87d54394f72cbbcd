// The set-up the whole-rip benchmarks share: a temporary folder of their own, a virtual disc of
// equal tracks made in it, and the loopback server answering as the AccurateRip database (with
// the disc's own sums) and as the drive-offset page.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ar_database.h"
#include "discmaker/discmaker.h"
#include "loopback/loopback_server.h"

namespace bench {

// A new folder "kerv-<tag>-XXXXXX" in the temporary folder; the bench ends when none can be made.
inline fs::path temp_folder(const std::string& tag) {
    std::string tmpl = (fs::temp_directory_path() / ("kerv-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// A disc named `name` of `tracks` tracks of `sectors` sectors, made under `where`; its cue sheet.
inline fs::path make_disc(const fs::path& where, const std::string& name, int tracks, int sectors) {
    discmaker::DiscSpec spec = discmaker::simple_disc(tracks, sectors);
    spec.name = name;
    return discmaker::make_disc(spec, where);
}

// The drive-offset page's path on the server.
inline constexpr const char* kOffsetsPath = "/offsets.htm";

// Serves the AccurateRip database file of the disc whose cue sheet is `cue` (see ar_database;
// `raws` and `raw_dir` as there) and, with `offsets`, the offset page naming the virtual drive
// with a read offset of 0.
inline void serve_disc(kerv_test::LoopbackServer& server, const fs::path& cue, int tracks, int sectors,
                       std::vector<fs::path>* raws, const fs::path& raw_dir, bool offsets = true) {
    const auto [url, db] = ar_database(fs::path(cue).replace_extension(".bin"), tracks, sectors, raws, raw_dir);
    server.serve(url, db, "application/octet-stream");
    if (offsets)
        server.serve(kOffsetsPath,
                     "<table><tr><td>KERV - VIRTUAL CD</td><td>+0</td><td>12</td><td>100%</td></tr></table>",
                     "text/html");
}

}  // namespace bench
