// The text form of the JSON documents the rip leaves in the output folders (the rip checkpoint
// and the archive manifest): UTF-8 without a byte-order mark, every member and list element on a
// line of its own, indented by two blanks per level, ": " between a name and its value, "[]" and
// "{}" for empty lists and objects, only what JSON requires escaped (characters outside ASCII
// written as themselves), numbers in the shortest form that reads back to the same value, CR LF
// line ends and no line end after the closing brace.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace output_files {

// The document text of `value`. With `sort_keys`, the members of every object, at every depth,
// are written in ascending order of their names (code-point order), except that an object whose
// names are all decimal integers (such as the per-track maps keyed by track index) is ordered by
// their numeric value; without it, members keep their order. Throws kerv::IoError when a text in
// the value is not valid UTF-8; `what` names the document in that message.
std::string json_document_text(const nlohmann::ordered_json& value, bool sort_keys, const std::string& what);

}  // namespace output_files
