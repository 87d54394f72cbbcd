// Text helpers shared by the stores and the modules that read outside text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kerv::textutil {

// True for the white space that trimming removes: the ASCII controls and blank, and the
// Unicode spaces and separators (no-break space, ideographic space and their kin).
bool is_space(char32_t c);

// `s` without white space at either end. Invalid UTF-8 stops the trimming where it stands.
std::string_view strip(std::string_view s);

// ASCII lower-casing (enough for comparing with ASCII values).
std::string ascii_lower(std::string_view s);

// The key under which two names count as one on file systems that normalise or fold letter
// case (APFS, case-folding ext4, NTFS, exFAT): compatibility normalisation (NFKC: "ﬁ" and
// "fi", precomposed "é" and "e" + U+0301 alike) and full Unicode case folding ("straße"
// and "STRASSE" alike), with the dotless "ı" taken as "i". Only for comparing: names are
// written as they are. Text that is not valid UTF-8 gets its ASCII letters lower-cased only.
std::string name_fold_key(std::string_view s);

// `s` in compatibility normalisation (NFKC); text that is not valid UTF-8 is given back as it is.
std::string compatibility_normal(std::string_view s);

// Text from outside (a web service, a disc) without control characters: a tab, line feed,
// vertical tab, form feed or carriage return becomes a blank, every other C0 control, DEL and
// the C1 controls U+0080..U+009F are dropped. Anything else, invalid UTF-8 included, is kept.
std::string strip_controls(std::string_view s);

// strip_controls() on every text inside a JSON value (object keys are left alone).
void strip_controls_in(nlohmann::json& value);

// Nesting deeper than this makes a stored JSON file malformed: such a value could exhaust the
// stack when it is copied or written out again.
constexpr int kMaxJsonDepth = 512;

// Parses the text of a JSON file the program stores: valid UTF-8 without a byte-order mark (the
// JSON library would silently skip one), nested at most kMaxJsonDepth levels, every number
// within what a double holds. Gives nullopt for anything else, and never throws because of the
// text; `why`, when given, then receives a short English reason of the program's own (the JSON
// library's "[json.exception...]" tags never reach it). Every JSON file the program reads back
// goes through here.
std::optional<nlohmann::json> parse_stored_json(std::string_view text, std::string* why = nullptr);

}  // namespace kerv::textutil
