// Audio fixtures made by the real ffmpeg, and read back through ffmpeg and ffprobe, for the tests
// of the album documents that run ffmpeg themselves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kerv_process.h"
#include "core/textutil.h"

namespace ffmpeg_fixtures {

inline std::string run_ok(const std::vector<std::string>& argv) {
    const auto r = kerv_process::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stdout_text;
}

// A stereo 16-bit 44100 Hz file of `seconds` seconds: a sine of `freq` Hz at `amplitude` of full
// scale in both channels, in the container that the extension names, with the tags given.
inline void make_tone(const std::filesystem::path& path, double amplitude, int freq = 1000, double seconds = 3,
                      const std::map<std::string, std::string>& tags = {}) {
    std::filesystem::create_directories(path.parent_path());
    const std::string wave = std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(freq) + "*t)";
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "aevalsrc=" + wave + "|" + wave + ":s=44100:d=" + std::to_string(seconds)};
    const std::string ext = path.extension().string();
    if (ext == ".ogg") argv.insert(argv.end(), {"-c:a", "libvorbis"});
    else if (ext == ".mp3") argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", "320k"});
    else argv.insert(argv.end(), {"-sample_fmt", "s16"});
    for (const auto& [k, v] : tags) argv.insert(argv.end(), {"-metadata", k + "=" + v});
    argv.push_back(path.string());
    run_ok(argv);
}

// The MD5 of the decoded audio ("MD5=..."): equal for two files whose samples are equal.
inline std::string audio_md5(const std::filesystem::path& path) {
    return run_ok({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path.string(), "-map", "0:a",
                   "-f", "md5", "-"});
}

// The file's tags as ffprobe reports them, format and stream tags together; keys as stored.
inline std::map<std::string, std::string> probe_tags(const std::filesystem::path& path) {
    const std::string out = run_ok({"ffprobe", "-v", "error", "-show_entries", "format_tags:stream_tags", "-of",
                                    "json", path.string()});
    std::map<std::string, std::string> tags;
    const auto doc = kerv::textutil::parse_stored_json(out);
    if (!doc) {
        ADD_FAILURE() << "ffprobe gave no JSON: " << out;
        return tags;
    }
    auto take = [&tags](const nlohmann::json& holder) {
        if (holder.contains("tags"))
            for (auto it = holder["tags"].begin(); it != holder["tags"].end(); ++it) tags[it.key()] = it->get<std::string>();
    };
    if (doc->contains("format")) take((*doc)["format"]);
    if (doc->contains("streams"))
        for (const auto& s : (*doc)["streams"]) take(s);
    return tags;
}

// The value of `key` in `tags`, compared without regard to letter case.
inline std::optional<std::string> tag(const std::map<std::string, std::string>& tags, const std::string& key) {
    for (const auto& [k, v] : tags)
        if (kerv::textutil::ascii_lower(k) == kerv::textutil::ascii_lower(key)) return v;
    return std::nullopt;
}

// A file of bytes that no demuxer accepts.
inline void make_garbage(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
}

}  // namespace ffmpeg_fixtures
