// Looking up parsed options by any of their names.
#include "cli/settings.h"

#include "base/log.h"

namespace ember {
namespace {

template <typename T>
const T& lookup(const Settings& settings, std::string_view name, const char* type) {
    auto alias = settings.names.find(name);
    if (alias != settings.names.end()) {
        auto value = settings.values.find(alias->second);
        if (value != settings.values.end()) {
            if (const T* v = std::get_if<T>(&value->second)) return *v;
        }
    }
    // A caller asked for an option that does not exist with that type.
    logFatal().withStack().str("option", name).str("type", type).msg("unknown option");
}

}  // namespace

const std::string& Settings::text(std::string_view name) const { return lookup<std::string>(*this, name, "text"); }

int64_t Settings::integer(std::string_view name) const { return lookup<int64_t>(*this, name, "integer"); }

bool Settings::boolean(std::string_view name) const { return lookup<bool>(*this, name, "boolean"); }

const std::vector<std::string>& Settings::list(std::string_view name) const {
    return lookup<std::vector<std::string>>(*this, name, "list");
}

}  // namespace ember
