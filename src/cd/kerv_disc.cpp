/*
 * Gathers what the CD binding can tell about a disc into one DiscFeatures record and converts that
 * record to and from JSON. The inspection first turns the caller's track records into track
 * indexes, then runs separate steps, each with its own exception guard, so one failing query does
 * not cost the others. The table of contents step works without those indexes; pregaps, index
 * points and ISRCs are asked per listed track and stored under its index. Table entries carry disc
 * track numbers, while the maps are keyed by track_index, so the two must not be mixed.
 */
#include "cd/kerv_disc.h"

#include <stdexcept>

#include "cd/cd_stream.h"

namespace kerv_disc {

std::string _text(const std::optional<std::string>& value) {
    if (!value) return {};
    return wxg::_text_bytes(*value);
}

namespace {

bool failure_marker(int64_t v) { return cd_stream::is_failure_marker(v); }

// Entries of a table: toc_entry_count when offered, else size / entry size; at most 100.
int entry_count(const pycda::Binding& b, const BASS_CD_TOC& toc) {
    // The clamp keeps the loops over the table within 0 to 100 entries, whatever the binding or
    // the size field says; 99 tracks and a lead-out still fit.
    int count = b.toc_entry_count ? b.toc_entry_count(toc)
                                  : static_cast<int>(toc.size / sizeof(BASS_CD_TOC_TRACK));
    if (count < 0) count = 0;
    return count > 100 ? 100 : count;
}

// The track_index of each listed record (its list position when absent).
std::vector<int> physical_tracks(const std::vector<wxg::TrackRecord>* tracks) {
    // The result keeps the list order, which the pregap step relies on to recognise the first
    // track. A null list gives no indexes, so the steps per track do nothing.
    std::vector<int> out;
    if (!tracks) return out;
    for (size_t p = 0; p < tracks->size(); ++p) {
        const wxg::TrackRecord& t = (*tracks)[p];
        if (!t.is_object()) throw std::invalid_argument("A track record is not an object");
        auto it = t.find("track_index");
        if (it == t.end()) {
            out.push_back(static_cast<int>(p));
        } else if (it->is_number_integer()) {
            out.push_back(it->get<int>());
        } else if (it->is_number_float()) {
            out.push_back(static_cast<int>(it->get<double>()));
        } else {
            throw std::invalid_argument("A track record's track_index is not a number");
        }
    }
    return out;
}

}  // namespace

DiscFeatures inspect_disc_features(const pycda::Binding& b, int drive,
                                   const std::vector<wxg::TrackRecord>* tracks) {
    DiscFeatures f;
    const DWORD d = static_cast<DWORD>(drive);
    // Runs outside the guarded steps on purpose of the contract: a malformed track record must
    // reach the caller as an exception, before the drive is asked anything.
    const std::vector<int> listed = physical_tracks(tracks);

    // 1. Subchannel capability.
    try {
        if (b.get_info) {
            if (auto info = b.get_info(d)) {
                const DWORD rw = info->rwflags;
                const DWORD flag = b.RWFLAG_READSUBCHANNEL.value_or(0);
                // Without a known flag the field stays nullopt, meaning unknown, which differs
                // from a drive that reports false.
                if (flag != 0) f.subchannel_available = (rw & flag) != 0;
            }
        }
    } catch (...) {
    }

    // 2. Table of contents.
    try {
        BASS_CD_TOC toc{};
        const DWORD mode = b.TOC_LBA.value_or(0);
        if (b.GetTOC && b.GetTOC(d, mode, &toc)) {
            const int count = entry_count(b, toc);
            // The binding's optional constant wins, then TOC_CON_DATA, then 4. With 4, an adrcon
            // of 0x14 marks a data track and 0x10 an audio track.
            const DWORD data_flag = b.BASS_CD_TOC_CON_DATA_opt ? *b.BASS_CD_TOC_CON_DATA_opt
                                                           : b.TOC_CON_DATA.value_or(4);
            for (int i = 0; i < count; ++i) {
                const BASS_CD_TOC_TRACK& e = toc.tracks[i];
                const int number = e.track;
                const int adrcon = e.adrcon;
                f.toc_entries.push_back({number, adrcon, static_cast<int64_t>(e.lba)});
                // Track 0 and the lead-out stay in toc_entries but are not classified, so they
                // cannot make a disc look mixed.
                if (number == 0 || number == BASS_CD_TOC_LEADOUT) continue;
                if (adrcon & data_flag) f.data_tracks.push_back(number);
                else f.audio_tracks.push_back(number);
                // Bit 0 is the pre-emphasis bit: 0x11 has it set, 0x10 does not.
                if (adrcon & 1) f.pre_emphasis_tracks.push_back(number);
            }
            f.mixed_mode = !f.audio_tracks.empty() && !f.data_tracks.empty();
        }
    } catch (...) {
    }

    // 3. Pregaps and the hidden-track possibility.
    if (b.GetTrackPregap) {
        for (size_t p = 0; p < listed.size(); ++p) {
            const int physical = listed[p];
            try {
                const int64_t value = b.GetTrackPregap(d, static_cast<DWORD>(physical));
                // The marker test is needed besides the sign test, because 0xFFFFFFFF held in 64
                // bits is the positive number 4294967295 and would pass as a pregap.
                if (failure_marker(value) || value <= 0) continue;
                f.pregap_bytes[physical] = value;
                // Only the first listed track can set the hidden-track fields. A pregap of 352800
                // bytes is just the lead-in and leaves htoa_possible false; 470400 bytes, 200
                // sectors, sets it. If this track has no usable pregap, both fields keep their
                // defaults.
                if (p == 0) {
                    f.htoa_pregap_bytes = value;
                    f.htoa_possible = value > LEAD_IN_BYTES;
                }
            } catch (...) {
            }
        }
    }

    // 4. Index points.
    const DWORD base = b.BASS_CD_TOC_INDEX_opt ? *b.BASS_CD_TOC_INDEX_opt : b.TOC_INDEX.value_or(0x200);
    // The track index is added to the selector base, so with 0x200 track index 3 is asked as
    // 0x203. A track whose query fails or returns no points gets no map entry, and the loop goes
    // on.
    for (const int physical : listed) {
        try {
            BASS_CD_TOC itoc{};
            if (!b.GetTOC || !b.GetTOC(d, base + static_cast<DWORD>(physical), &itoc)) continue;
            const int count = entry_count(b, itoc);
            std::vector<IndexEntry> points;
            for (int i = 0; i < count; ++i)
                points.push_back({itoc.tracks[i].track, static_cast<int64_t>(itoc.tracks[i].lba)});
            if (!points.empty()) f.indexes[physical] = std::move(points);
        } catch (...) {
        }
    }

    // 5. UPC.
    try {
        const DWORD selector = b.UPC.value_or(1);
        // get_id takes precedence: when it is offered and finds nothing, GetID is not tried and
        // the UPC stays empty.
        if (b.get_id) {
            auto v = b.get_id(d, selector);
            f.upc = (v && !v->empty()) ? _text(v) : std::string();
        } else if (b.GetID) {
            f.upc = _text(b.GetID(d, selector));
        }
    } catch (...) {
    }

    // 6. CD-Text.
    try {
        if (b.get_cdtext) f.cdtext = b.get_cdtext(d);
    } catch (...) {
    }

    // 7. ISRC.
    for (const int physical : listed) {
        try {
            std::optional<std::string> value;
            // As with the UPC, GetID serves only bindings without get_isrc. It takes the track
            // within the selector: with base 256, track index 2 becomes 258.
            if (b.get_isrc) value = b.get_isrc(d, static_cast<DWORD>(physical));
            else if (b.GetID) value = b.GetID(d, b.ISRC.value_or(256) + static_cast<DWORD>(physical));
            if (value && !value->empty()) f.isrc[physical] = _text(value);
        } catch (...) {
        }
    }

    return f;
}

DiscFeatures inspect_disc_features(const pycda::Binding& binding, int drive,
                                   const std::vector<wxg::TrackRecord>& tracks) {
    return inspect_disc_features(binding, drive, &tracks);
}

DiscFeatures inspect_disc_features(int drive, const std::vector<wxg::TrackRecord>& tracks) {
    return inspect_disc_features(pycda::get(), drive, &tracks);
}

// Returns positions in the table, not the track numbers stored there: audio 1, audio 2, data 3
// gives {2}. Reading stops at the lead-out, which is no track.
std::vector<int64_t> data_track_indexes(const pycda::Binding& b, int drive) {
    std::vector<int64_t> out;
    try {
        BASS_CD_TOC toc{};
        if (!b.GetTOC || !b.GetTOC(static_cast<DWORD>(drive), b.TOC_LBA.value_or(0), &toc)) return out;
        const DWORD data_flag = b.BASS_CD_TOC_CON_DATA_opt ? *b.BASS_CD_TOC_CON_DATA_opt : b.TOC_CON_DATA.value_or(4);
        const int count = entry_count(b, toc);
        for (int i = 0; i < count; ++i) {
            const BASS_CD_TOC_TRACK& e = toc.tracks[i];
            if (e.track == BASS_CD_TOC_LEADOUT) break;
            if (e.adrcon & data_flag) out.push_back(i);
        }
    } catch (...) {
        // Drops a partial list, so that a failure midway looks the same as an unreadable table.
        out.clear();
    }
    return out;
}

// ---- JSON ----

nlohmann::ordered_json DiscFeatures::to_json() const {
    using oj = nlohmann::ordered_json;
    // An ordered object keeps insertion order, so the order of the assignments below is the order
    // of the keys in the output.
    oj j = oj::object();
    j["pre_emphasis_tracks"] = pre_emphasis_tracks;
    oj pregaps = oj::object();
    for (const auto& [k, v] : pregap_bytes) pregaps[std::to_string(k)] = v;
    j["pregap_bytes"] = pregaps;
    j["htoa_possible"] = htoa_possible;
    j["htoa_pregap_bytes"] = htoa_pregap_bytes;
    oj toc = oj::array();
    for (const TocEntry& e : toc_entries) toc.push_back({{"track", e.track}, {"adrcon", e.adrcon}, {"lba", e.lba}});
    j["toc_entries"] = toc;
    oj idx = oj::object();
    for (const auto& [k, points] : indexes) {
        oj list = oj::array();
        for (const IndexEntry& e : points) list.push_back({{"index", e.index}, {"lba", e.lba}});
        idx[std::to_string(k)] = list;
    }
    j["indexes"] = idx;
    oj isrcs = oj::object();
    for (const auto& [k, v] : isrc) isrcs[std::to_string(k)] = v;
    j["isrc"] = isrcs;
    j["upc"] = upc;
    oj text = oj::object();
    // CD-Text is stored as the binding delivered it, unlike UPC and ISRC, which passed through
    // _text during inspection. It is converted here because the JSON library by default throws
    // when it dumps invalid UTF-8.
    for (const auto& [k, v] : cdtext) text[k] = wxg::_text_bytes(v);
    j["cdtext"] = text;
    j["mixed_mode"] = mixed_mode;
    j["data_tracks"] = data_tracks;
    j["audio_tracks"] = audio_tracks;
    j["subchannel_available"] = subchannel_available ? oj(*subchannel_available) : oj(nullptr);
    return j;
}

namespace {

// stoi stops quietly at the first character that is no digit, so the used length is compared to
// refuse keys such as "3x". Text without a number, or one too large for int, makes stoi itself
// throw.
int key_number(const std::string& key) {
    size_t used = 0;
    const int n = std::stoi(key, &used);
    if (used != key.size()) throw std::invalid_argument("not a decimal key: " + key);
    return n;
}

}  // namespace

// Anything but an object gives a default record, and a null value counts as a missing key. A
// present value of the wrong type, or a map key that is no number, throws, so callers reading
// stored records must expect exceptions.
DiscFeatures DiscFeatures::from_json(const nlohmann::json& j) {
    DiscFeatures f;
    if (!j.is_object()) return f;
    auto has = [&](const char* k) { return j.contains(k) && !j.at(k).is_null(); };
    if (has("pre_emphasis_tracks")) f.pre_emphasis_tracks = j.at("pre_emphasis_tracks").get<std::vector<int>>();
    if (has("pregap_bytes"))
        for (const auto& [k, v] : j.at("pregap_bytes").items()) f.pregap_bytes[key_number(k)] = v.get<int64_t>();
    if (has("htoa_possible")) f.htoa_possible = j.at("htoa_possible").get<bool>();
    if (has("htoa_pregap_bytes")) f.htoa_pregap_bytes = j.at("htoa_pregap_bytes").get<int64_t>();
    if (has("toc_entries"))
        for (const auto& e : j.at("toc_entries"))
            f.toc_entries.push_back({e.value("track", 0), e.value("adrcon", 0), e.value("lba", int64_t{0})});
    if (has("indexes"))
        for (const auto& [k, list] : j.at("indexes").items()) {
            std::vector<IndexEntry> points;
            for (const auto& e : list) points.push_back({e.value("index", 0), e.value("lba", int64_t{0})});
            f.indexes[key_number(k)] = std::move(points);
        }
    if (has("isrc"))
        for (const auto& [k, v] : j.at("isrc").items()) f.isrc[key_number(k)] = v.get<std::string>();
    if (has("upc")) f.upc = j.at("upc").get<std::string>();
    // Values that are not strings are kept as their JSON text, so a number 5 becomes "5" instead
    // of failing the whole record.
    if (has("cdtext"))
        for (const auto& [k, v] : j.at("cdtext").items()) f.cdtext[k] = v.is_string() ? v.get<std::string>() : v.dump();
    if (has("mixed_mode")) f.mixed_mode = j.at("mixed_mode").get<bool>();
    if (has("data_tracks")) f.data_tracks = j.at("data_tracks").get<std::vector<int>>();
    if (has("audio_tracks")) f.audio_tracks = j.at("audio_tracks").get<std::vector<int>>();
    if (has("subchannel_available")) f.subchannel_available = j.at("subchannel_available").get<bool>();
    return f;
}

}  // namespace kerv_disc
