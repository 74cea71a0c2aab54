/*
 * Trims text and reads booleans without copying: trim() returns a view into its argument, whose
 * characters must outlive it.
 */
#include "base/text_values.h"

namespace ember {

std::string_view trim(std::string_view text, std::string_view spaces) {
    const size_t begin = text.find_first_not_of(spaces);
    if (begin == std::string_view::npos) return {};
    // The search from the end cannot fail here: " ab " gives 2 - 1 + 1 = 2 characters.
    return text.substr(begin, text.find_last_not_of(spaces) - begin + 1);
}

std::optional<bool> parseBool(std::string_view text) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
        return false;
    // Other spellings such as "tRUE" and untrimmed " 1" end here.
    return std::nullopt;
}

}  // namespace ember
