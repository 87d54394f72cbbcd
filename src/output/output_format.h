// The output-format setting as the encoder and the settings file see it, and the yes/no text of
// a flag.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace output_format {

// Any value to the format text: converted with wxg::_text (null gives ""), white space removed
// at both ends, lower-cased; "mp3 (392)" becomes "mp3 (320)" and an empty result "flac". Any
// other text is returned as it now stands: no list of known formats is applied here. Never
// throws for ordinary values.
std::string normalize_output_format(const nlohmann::json& value);

// "yes" when the value equals true: the flag true or the number 1 (1.0 included); "no" for
// anything else, text included. Never throws.
std::string yesno(const nlohmann::json& value) noexcept;

}  // namespace output_format
