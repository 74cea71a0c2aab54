// The options of emberscope and the command-line parser with environment
// fallbacks, help and version.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/settings.h"

namespace ember {

enum class OptionKind { Text, Integer, Boolean, List };

struct OptionDecl {
    std::string name;
    std::vector<std::string> aliases;
    std::string env;  // empty: no environment variable
    OptionKind kind;
    SettingValue defaultValue;
    std::string usage;
};

extern const char* const programName;
extern const char* const programVersion;
extern const char* const programUsage;

// The options in declaration order, with the two default dates.
std::vector<OptionDecl> emberscopeOptions(const std::string& defaultDateFrom, const std::string& defaultDateTo);

enum class ParseAction { Run, Help, Version, Error };

struct ParseOutcome {
    ParseAction action = ParseAction::Run;
    Settings settings;
    std::string error;   // set with ParseAction::Error
    std::string output;  // what goes to standard output before anything else
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// `programFile` is the name the program was started under (argv[0]); `args`
// are the arguments after it.
ParseOutcome parseOptions(const std::vector<OptionDecl>& options, const std::string& programFile,
                          const std::vector<std::string>& args, const EnvLookup& env);

std::string helpText(const std::vector<OptionDecl>& options, const std::string& programFile);

// A text in double quotes with Go-style escapes (the "%q" form).
std::string quoteText(std::string_view text);

// Decimal or with a base prefix 0x, 0o, 0b, or a leading 0 for octal.
std::optional<int64_t> parseInteger(std::string_view text, std::string& reason);

}  // namespace ember
