/*
 * Answers a first argument of "--help" or "--version" with a fixed text and any other word, the
 * empty one included, with an empty view.
 */
#include "usage.h"

namespace funnels {

namespace {

// Both texts are views of string literals, so what usage_text returns stays valid for the whole
// run and nobody has to free it.
constexpr std::string_view kHelp =
    "usage: funnels [trends]\n"
    "\n"
    "Funnels of product events, one user per request: reads one JSON request\n"
    "per line on standard input and writes one JSON answer per line on standard\n"
    "output, each written out before the next line is read.\n"
    "\n"
    "  funnels           steps mode: per breakdown value, how far the user got,\n"
    "                    the times between the steps and the events of each step\n"
    "  funnels trends    trends mode: per reporting interval, converted or not\n"
    "\n"
    "Only the first argument counts: \"trends\" selects trends mode, \"--help\" and\n"
    "\"--version\" print this text or the version, any other word is steps mode.\n"
    "Exit status: 0 at the end of input; 101 when a line is refused, with the\n"
    "reason on standard error.\n"
    "\n"
    "As a ClickHouse function: /etc/clickhouse-server/funnels_function.xml\n"
    "defines funnel_steps and funnel_trends (installed by the package); see\n"
    "man funnels and /usr/share/doc/funnels/README.md.\n";

// The packages take their version from this line.
constexpr std::string_view kVersionLine = "funnels version 1.0.0\n";

}  // namespace

std::string_view usage_text(std::string_view first_argument) {
    // Matching is by the whole word, so "--help=x" or "-h" gets the empty view, as "trends" does.
    if (first_argument == "--help") return kHelp;
    if (first_argument == "--version") return kVersionLine;
    return {};
}

}  // namespace funnels
