// Program start and the logging set-up of a run.
#include "cli/run.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/date.h"
#include "base/log.h"
#include "base/stop_signal.h"
#include "cli/generate.h"
#include "cli/options.h"

namespace ember {

void run(const Settings& settings) {
    // The plain facility keeps the configuration of this moment: JSON on
    // standard error, even when the console writer is chosen below.
    routePlainLog();
    setLogLevel(settings.boolean("debug") ? Level::Debug : Level::Info);
    if (settings.boolean("console")) useConsoleWriter();
    installStopSignals();
    generate(runConfig(settings, static_cast<int64_t>(time(nullptr))));
}

int emberscopeMain(int argc, char** argv) {
    // Both default dates come from one reading of the clock.
    int64_t now = static_cast<int64_t>(time(nullptr));
    std::vector<OptionDecl> options = emberscopeOptions(localDateText(now - 300), localDateText(now));

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto env = [](const std::string& name) -> std::optional<std::string> {
        const char* value = getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    ParseOutcome outcome = parseOptions(options, argc > 0 ? argv[0] : programName, args, env);

    if (!outcome.output.empty()) {
        fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
        fflush(stdout);
    }
    switch (outcome.action) {
        case ParseAction::Help:
        case ParseAction::Version: return 0;
        case ParseAction::Error: logFatal().err(outcome.error).msg("generation failed");
        case ParseAction::Run: break;
    }
    run(outcome.settings);
    return 0;
}

}  // namespace ember
