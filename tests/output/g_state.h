// A test fixture that gives each test the shared record `g` with its defaults for every field the
// output naming, checkpoint and album documents read, and puts them back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wxg.h"
#include "output/naming.h"

class GStateTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        g.outputdir.clear();
        g.outputformat = "flac";
        g.outputname = output_naming::DEFAULT_TEMPLATE;
        g.reset_album_fields();
        g.tracks.clear();
        g.metadata_source.reset();
        g.disc_features.reset();
        g.htoa_report.reset();
        g.deemphasis_report.reset();
        g.replaygain_report.reset();
        g.cue_sheet_path.reset();
        g.disc_archaeology_path.reset();
    }

    // One track record per title, each with the album and artist given.
    static void set_tracks(const std::vector<std::string>& titles, const std::string& album = "B",
                           const std::string& artist = "X") {
        g.tracks.clear();
        for (std::size_t i = 0; i < titles.size(); ++i) {
            wxg::TrackRecord t = wxg::TrackRecord::object();
            t["track_index"] = i;
            t["title"] = titles[i];
            t["artist"] = artist;
            t["album"] = album;
            g.tracks.push_back(t);
        }
    }
};
