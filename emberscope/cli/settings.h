// The option parser's output: the parsed options, looked up by any of an
// option's names. Only cli/ reads them, to build the run's typed
// configuration (run_config.h) once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ember {

using SettingValue = std::variant<std::string, int64_t, bool, std::vector<std::string>>;

struct Settings {
    // canonical option name -> value
    std::map<std::string, SettingValue, std::less<>> values;
    // every name and alias -> canonical option name
    std::map<std::string, std::string, std::less<>> names;

    // Each accessor ends the process through a fatal entry when the name is
    // not an option of that type: that is a programming error.
    const std::string& text(std::string_view name) const;
    int64_t integer(std::string_view name) const;
    bool boolean(std::string_view name) const;
    const std::vector<std::string>& list(std::string_view name) const;
};

}  // namespace ember
