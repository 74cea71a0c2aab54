// The option parser over argument lists and a fake environment.
#include <gtest/gtest.h>

#include "cli/options.h"

using namespace ember;

namespace {

using Env = std::map<std::string, std::string>;

// Feeds argument lists and a map that plays the environment to the option parser and compares the
// outcome: action, settings, error text and printed output. The tests reach the parser through
// this helper, apart from one that passes another program name. It looks variables up in the map,
// where an absent variable gives no value and an empty one gives an empty string, a difference the
// rules depend on. Tables of cases cover values and errors, and further tests cover the help
// listing, the version line and the quoting used in error messages.
ParseOutcome parse(const std::vector<std::string>& args, const Env& env = {}) {
    // Built once and shared by all calls. The two date defaults are plain markers, so a test can
    // tell a default that was passed through from a date computed elsewhere.
    static const std::vector<OptionDecl> options = emberscopeOptions("FROM-DEFAULT", "TO-DEFAULT");
    return parseOptions(options, "/opt/tools/emberscope", args, [&env](const std::string& name) {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
}

using List = std::vector<std::string>;

// what becomes the test name, option may be any name or alias of the setting, and expected must
// match in type as well as in value.
struct ValueCase {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string option;
    SettingValue expected;
};

// GoogleTest finds this by the type of its argument and uses it to show a failing case by its
// label.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }

class OptionValues : public testing::TestWithParam<ValueCase> {};

TEST_P(OptionValues, Resolve) {
    const ValueCase& c = GetParam();
    ParseOutcome out = parse(c.args, c.env);
    ASSERT_EQ(out.action, ParseAction::Run) << out.error;
    // A parse that lets the program run must print nothing.
    EXPECT_EQ(out.output, "");
    // Values are stored under one canonical name, and names leads there from any alias. An unknown
    // name makes at() throw, which fails the case.
    auto canonical = out.settings.names.at(c.option);
    EXPECT_EQ(out.settings.values.at(canonical), c.expected);
}

// Each row isolates one rule. A boolean never takes the next argument, so "--normalize false" sets
// true and "false" is left over as a plain argument, which would end the parsing. The first plain
// argument does the same in "--width 5 stray --height 7", where height stays 16. An empty variable
// counts for text but is ignored for booleans. Lists given on the command line replace those of
// the environment instead of adding to them. The smallest integer is written INT64_MIN because its
// digits without the sign don't fit the type.
INSTANTIATE_TEST_SUITE_P(
    Rules, OptionValues,
    testing::Values(
        // defaults
        ValueCase{"width default", {}, {}, "width", int64_t{1200}},
        ValueCase{"height default", {}, {}, "height", int64_t{16}},
        ValueCase{"output default", {}, {}, "output-dir", std::string("./emberscopes/")},
        ValueCase{"format default", {}, {}, "format", std::string("svg")},
        ValueCase{"script default", {}, {}, "flamegraph-script", std::string("flamegraph.pl")},
        ValueCase{"from default", {}, {}, "date-from", std::string("FROM-DEFAULT")},
        ValueCase{"to default", {}, {}, "to", std::string("TO-DEFAULT")},
        ValueCase{"trace types default", {}, {}, "trace-types", List{"Real", "CPU", "Memory", "MemorySample"}},
        ValueCase{"query ids default", {}, {}, "query-ids", List{}},
        ValueCase{"dsn default", {}, {}, "dsn", std::string("http://127.0.0.1:8123/?database=default")},
        ValueCase{"debug default", {}, {}, "debug", false},
        // dashes, "=" or the next argument, aliases
        ValueCase{"two dashes and =", {"--width=2000"}, {}, "width", int64_t{2000}},
        ValueCase{"one dash, next arg", {"-height", "24"}, {}, "height", int64_t{24}},
        ValueCase{"short alias", {"-o", "/tmp/x"}, {}, "output-dir", std::string("/tmp/x")},
        ValueCase{"alias with =", {"--format=json"}, {}, "output-format", std::string("json")},
        ValueCase{"value taken whole", {"--query-filter", "-a=b"}, {}, "query-filter", std::string("-a=b")},
        ValueCase{"empty value after =", {"--output-dir="}, {}, "output-dir", std::string("")},
        ValueCase{"last occurrence wins", {"--width", "1", "--width", "2"}, {}, "width", int64_t{2}},
        // booleans
        ValueCase{"bool by name", {"--debug"}, {}, "debug", true},
        ValueCase{"bool alias", {"-verbose"}, {}, "debug", true},
        ValueCase{"bool =false", {"--debug", "--debug=false"}, {}, "debug", false},
        ValueCase{"bool takes no next arg", {"--normalize", "false"}, {}, "normalize-query", true},
        ValueCase{"cli bool beats env", {"--debug=0"}, {{"EMBR_DEBUG", "true"}}, "debug", false},
        // parsing stops
        ValueCase{"stop at non-option", {"--width", "5", "stray", "--height", "7"}, {}, "height", int64_t{16}},
        ValueCase{"stop after --", {"--", "--width", "5"}, {}, "width", int64_t{1200}},
        ValueCase{"single dash is a non-option", {"-", "--width", "5"}, {}, "width", int64_t{1200}},
        // precedence and environment
        ValueCase{"env fallback", {}, {{"EMBR_OUTPUT_DIR", "envdir"}}, "output-dir", std::string("envdir")},
        ValueCase{
            "cli beats env", {"-o", "clidir"}, {{"EMBR_OUTPUT_DIR", "envdir"}}, "output-dir", std::string("clidir")},
        ValueCase{"empty text env taken", {}, {{"EMBR_OUTPUT_DIR", ""}}, "output-dir", std::string("")},
        ValueCase{"empty bool env ignored", {}, {{"EMBR_DEBUG", ""}}, "debug", false},
        ValueCase{"bool env", {}, {{"EMBR_LOG_TO_CONSOLE", "T"}}, "console", true},
        ValueCase{"dsn env", {}, {{"EMBR_CLICKHOUSE_DSN", "http://h:1"}}, "clickhouse-dsn", std::string("http://h:1")},
        ValueCase{"tls cert env", {}, {{"EMBR_TLS_CERT", "c.pem"}}, "tls-certificate", std::string("c.pem")},
        // lists
        ValueCase{
            "env list split and trimmed", {}, {{"EMBR_TRACE_TYPES", "CPU, Real"}}, "trace-types", List{"CPU", "Real"}},
        ValueCase{"cli list element whole", {"--trace-types", "CPU,Real"}, {}, "trace-types", List{"CPU,Real"}},
        ValueCase{
            "cli list repeated", {"--trace-types", "CPU", "--trace-type=Real"}, {}, "trace-types", List{"CPU", "Real"}},
        ValueCase{
            "cli list replaces env list", {"--query-id", "q3"}, {{"EMBR_QUERY_IDS", "q1,q2"}}, "query-ids", List{"q3"}},
        // integers with base prefixes
        ValueCase{"hex", {"--width=0x10"}, {}, "width", int64_t{16}},
        ValueCase{"0o octal", {"--width=0o17"}, {}, "width", int64_t{15}},
        ValueCase{"binary", {"--width=0b101"}, {}, "width", int64_t{5}},
        ValueCase{"leading 0 octal", {"--width=017"}, {}, "width", int64_t{15}},
        ValueCase{"negative", {"--width=-12"}, {}, "width", int64_t{-12}},
        ValueCase{"zero", {"--width=0"}, {}, "width", int64_t{0}},
        ValueCase{"int64 max", {"--width=9223372036854775807"}, {}, "width", int64_t{9223372036854775807}},
        ValueCase{"int64 min", {"--width=-9223372036854775808"}, {}, "width", INT64_MIN}),
    [](const testing::TestParamInfo<ValueCase>& value) {
        std::string name;
        // GoogleTest allows only letters, digits and underscores here, so "two dashes and ="
        // becomes "two_dashes_and__". Labels that differ only in punctuation would end up as the
        // same name, which it rejects. The cast is needed because isalnum is undefined for
        // negative char values.
        for (char c : std::string(value.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The accepted spellings are a fixed set, so mixed forms beyond these are not covered; "yes" and
// "on" are shown as errors further down.
TEST(OptionValues, EveryBooleanFormFromTheEnvironment) {
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_EQ(parse({}, {{"EMBR_DEBUG", yes}}).settings.boolean("debug"), true) << yes;
        EXPECT_EQ(parse({"--debug=" + std::string(yes)}).settings.boolean("debug"), true) << yes;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
        EXPECT_EQ(parse({}, {{"EMBR_NORMALIZE_QUERY", no}}).settings.boolean("normalize"), false) << no;
        // --debug comes first so that the value is true before the second option turns it off. The
        // default is false as well and would hide a form that is ignored.
        EXPECT_EQ(parse({"--debug", "--debug=" + std::string(no)}).settings.boolean("verbose"), false) << no;
    }
}

TEST(OptionValues, EveryAliasReadsTheSameValue) {
    ParseOutcome out = parse({"--cluster", "c1", "--query-regexp", "^SELECT"});
    const Settings& s = out.settings;
    EXPECT_EQ(s.text("cluster"), "c1");
    // Compares addresses: both names must lead to the same stored string, not to equal copies.
    EXPECT_EQ(&s.text("cluster"), &s.text("clickhouse-cluster"));
    EXPECT_EQ(s.text("query-filter"), "^SELECT");
    EXPECT_EQ(s.list("trace-type"), s.list("trace-types"));
}

// error is the exact message, and usage tells whether the parser also prints it or only returns
// it.
struct ErrorCase {
    std::vector<std::string> args;
    Env env;
    std::string error;
    bool usage;  // printed with "Incorrect Usage." and the help
};

TEST(OptionErrors, TextAndOutput) {
    // Most messages name the option with one dash however it was typed, while a syntax error
    // repeats the dashes. The text after "=" is left out for unknown or malformed options, so an
    // address with a password in "---dsn=..." is not echoed. "08" fails because a leading 0 means
    // octal, which has no digit 8, and 9223372036854775808 is one more than the largest int64. The
    // last row shows that an environment error comes before --help.
    const std::vector<ErrorCase> cases = {
        {{"--nope"}, {}, "flag provided but not defined: -nope", true},
        {{"--width", "5", "-x=1"}, {}, "flag provided but not defined: -x", true},
        {{"--width=abc"}, {}, "invalid value \"abc\" for flag -width: invalid syntax", true},
        {{"-height", "08"}, {}, "invalid value \"08\" for flag -height: invalid syntax", true},
        {{"--width=0x"}, {}, "invalid value \"0x\" for flag -width: invalid syntax", true},
        {{"--width=9223372036854775808"},
         {},
         "invalid value \"9223372036854775808\" for flag -width: value out of range",
         true},
        {{"--width"}, {}, "flag needs an argument: -width", true},
        {{"--debug=yes"}, {}, "invalid boolean value \"yes\" for -debug: parse error", true},
        {{"---width"}, {}, "bad flag syntax: ---width", true},
        {{"---dsn=http://u:secret@h"}, {}, "bad flag syntax: ---dsn", true},
        {{"--=x"}, {}, "bad flag syntax: --", true},
        // environment errors are returned before anything is printed, even
        // when the command line sets the same option
        {{}, {{"EMBR_DEBUG", "yes"}}, "could not parse \"yes\" as bool value for flag debug: invalid syntax", false},
        {{"--debug"},
         {{"EMBR_DEBUG", "on"}},
         "could not parse \"on\" as bool value for flag debug: invalid syntax",
         false},
        {{"--help"},
         {{"EMBR_LOG_TO_CONSOLE", "ja\"\n\x01"}},
         "could not parse \"ja\\\"\\n\\x01\" as bool value for flag console: invalid syntax",
         false},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.error);
        ParseOutcome out = parse(c.args, c.env);
        EXPECT_EQ(out.action, ParseAction::Error);
        EXPECT_EQ(out.error, c.error);
        if (c.usage) {
            // The message, an empty line and then the complete help, compared with what --help
            // prints by itself.
            EXPECT_EQ(out.output, "Incorrect Usage. " + c.error + "\n\n" + parse({"--help"}).output);
        } else {
            EXPECT_EQ(out.output, "");
        }
    }
}

TEST(Help, OptionCommandAndAliasesShowTheListing) {
    std::string listing = parse({"--help"}).output;
    // The commands "help" and "h" count when they are the first remaining argument, also behind
    // options or "--". Help wins over --version if both are given.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"-h"}, {"help"}, {"h"}, {"--width", "5", "help"}, {"--", "h"}, {"--version", "--help"}}) {
        ParseOutcome out = parse(args);
        EXPECT_EQ(out.action, ParseAction::Help) << args[0];
        EXPECT_EQ(out.output, listing);
    }
    // "help" that is not the first remaining argument is just ignored
    EXPECT_EQ(parse({"stray", "help"}).action, ParseAction::Run);
    // Giving false explicitly is the same as leaving the option out.
    EXPECT_EQ(parse({"--help=false"}).action, ParseAction::Run);
}

TEST(Help, ListsEveryOptionInDeclarationOrder) {
    std::string listing = parse({"--help"}).output;
    // named by the file it was started as
    EXPECT_EQ(listing.rfind("emberscope - visualize clickhouse system.trace_log as flamegraph, based on ", 0), 0u);
    EXPECT_NE(listing.find("2020.5.0"), std::string::npos);
    // Position of the option found last; each following one has to lie beyond it, which is how the
    // declaration order is checked.
    size_t last = 0;
    for (const OptionDecl& option : emberscopeOptions("A", "B")) {
        // Options other than booleans show the word "value" after their name.
        std::string head = "\n   --" + option.name + (option.kind == OptionKind::Boolean ? "" : " value");
        // What follows the name is part of the search: a comma if aliases come next, otherwise the
        // line end. An option whose name merely begins the same way is therefore not taken for
        // this one.
        size_t at = listing.find(head + (option.aliases.empty() ? "\n" : ", "));
        ASSERT_NE(at, std::string::npos) << option.name;
        EXPECT_GT(at, last) << option.name << " out of order";
        last = at;
        // The entry reaches to the start of the next one, so usage, default and variable have to
        // stand with their own option and not just somewhere in the listing.
        size_t next = listing.find("\n   -", at + 1);
        std::string block = listing.substr(at, next - at);
        EXPECT_NE(block.find(option.usage), std::string::npos) << option.name;
        EXPECT_NE(block.find("default: "), std::string::npos) << option.name;
        if (!option.env.empty()) {
            EXPECT_NE(block.find("$" + option.env), std::string::npos) << option.name;
        }
        // Aliases of one letter are shown with one dash, longer ones with two.
        for (const std::string& alias : option.aliases)
            EXPECT_NE(block.find((alias.size() == 1 ? "-" : "--") + alias), std::string::npos) << alias;
    }
    EXPECT_NE(listing.find("--help, -h"), std::string::npos);
    EXPECT_NE(listing.find("--version, -v"), std::string::npos);

    std::vector<OptionDecl> options = emberscopeOptions("A", "B");
    // The only direct call, needed to pass another program name. Its lookup finds no variable at
    // all.
    std::string renamed = parseOptions(options, "ember-copy", {"-h"}, [](const std::string&) {
                              return std::optional<std::string>();
                          }).output;
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(renamed.rfind("ember-copy - ", 0), 0u);
    EXPECT_NE(renamed.find("ember-copy [options]"), std::string::npos);
}

TEST(Version, PrintsNameAndVersion) {
    // The short -v stands for the version, even though --verbose exists as an alias of --debug.
    for (const char* flag : {"--version", "-v"}) {
        ParseOutcome out = parse({flag});
        EXPECT_EQ(out.action, ParseAction::Version);
        // The name is the last part of the path that parse() passes, without its folders.
        EXPECT_EQ(out.output, "emberscope version 2020.5.0\n");
    }
}

// Control characters without a short escape become \x and two digits. A valid UTF-8 sequence such
// as the é in the sixth row stays as it is, while a byte that is not valid UTF-8 is escaped, so
// 0xff is written as \xff.
TEST(QuoteText, GoStyleEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\\xff\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quoteText(in), want);
}

}  // namespace
