// The process-wide shared state record `g` and the text conversion `_text`.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wxg {

// Any value to text: null gives `def` unchanged; text stays as it is; booleans give
// "True"/"False"; numbers their decimal form; binary data is decoded as UTF-8 with every
// invalid sequence replaced by U+FFFD; arrays and objects their JSON text.
std::string _text(const nlohmann::json& value, const std::string& def = "");

// Bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string _text_bytes(std::string_view bytes);

}  // namespace wxg
