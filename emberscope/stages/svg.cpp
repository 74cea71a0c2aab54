#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/json_text.h"
#include "base/log.h"
#include "base/markup_text.h"
#include "base/status_line.h"
#include "stages/paths.h"
#include "stages/script_lookup.h"
#include "stages/stack_files.h"
#include "stages/svg.h"
#include "stages/trace_types.h"

namespace ember {

namespace {

// flamegraph.pl writes the name type into a JavaScript string in double
// quotes, in the CDATA section of its script: all but letters, digits and a
// few marks go in as \u escapes, so that no quote, backslash, line end or
// "]]>" ends the string or the section, and the text still shows as it is.
std::string scriptStringText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                               (c != 0 && std::strchr(" _-.,:;()+=#", c));
            if (plain) out += static_cast<char>(c);
            else escape(c);
            ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            escape(0xfffd);
            ++i;
            continue;
        }
        if (len == 3) {
            const unsigned code = (c & 0x0fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6 |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
            // Line ends to JavaScript, and the two characters XML does not hold.
            if (code == 0x2028 || code == 0x2029 || code == 0xfffe || code == 0xffff) {
                escape(code);
                i += len;
                continue;
            }
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

std::string svgPathFor(const std::string& stackFile) {
    static const std::string txt = ".txt";
    if (stackFile.size() >= txt.size() && stackFile.compare(stackFile.size() - txt.size(), txt.size(), txt) == 0)
        return stackFile.substr(0, stackFile.size() - txt.size()) + ".svg";
    return stackFile + ".svg";
}

std::string flameGraphTitle(const RenderOptions& render, const std::string& hostName, const std::string& queryId,
                            const std::string& traceType) {
    return "hostName " + hostName + " queryId " + queryId + " (" + traceType + ") from " + render.dateFrom + " to " +
           render.dateTo;
}

std::vector<std::string> flameGraphArgs(const RenderOptions& render, const std::string& title,
                                        const std::string& traceType) {
    // The script writes the title into a text element as it stands.
    std::string titleText;
    appendMarkupEscaped(titleText, title);
    return {
        "--title",    std::move(titleText),          "--width",     std::to_string(render.width),
        "--height",   std::to_string(render.height), "--countname", isMemoryTraceType(traceType) ? "bytes" : "samples",
        "--nametype", scriptStringText(traceType)};
}

namespace {

void startScript(const RenderOptions& render, RenderJobs& jobs, const std::vector<std::string>& args, UniqueFd input,
                 const std::string& inputName, const std::string& svgPath) {
    const std::string script = findFlameGraphScript(render.script);
    logDebug().str("script", script).strs("args", args).msg("");
    jobs.start({script, args, std::move(input), inputName, svgPath});
}

void startStackFile(const RenderOptions& render, RenderJobs& jobs, const std::string& hostName,
                    const std::string& queryId, const std::string& traceType, const std::string& stackFile) {
    std::string error;
    UniqueFd stackFd = openFile(stackFile, O_RDONLY, 0, error);
    if (!stackFd.valid()) logFatal().withStack().str("stackName", stackFile).err(error).msg("");
    startScript(render, jobs, flameGraphArgs(render, flameGraphTitle(render, hostName, queryId, traceType), traceType),
                std::move(stackFd), stackFile, svgPathFor(stackFile));
}

}  // namespace

void renderStackFiles(const RenderOptions& render, const WrittenStackFiles& stackFiles) {
    RenderJobs jobs(render.jobs);
    jobs.expectTotal(stackFiles.size());
    // A failure outside the table (the script gone from its place) leaves no
    // script running either.
    setBeforeFatalExit([](void* context) { static_cast<RenderJobs*>(context)->stopQuietly(); }, &jobs);
    const bool status = beginRenderingStatusLine();
    // Several at once: the largest first, so that the longest renderings do
    // not start last while the other places stand empty. One at a time: in
    // the order of the paths.
    std::vector<std::pair<off_t, const StackFileSummary*>> order;
    for (const StackFileSummary& file : stackFiles) {
        struct stat st;
        order.push_back({jobs.places() > 1 && ::stat(file.path.c_str(), &st) == 0 ? st.st_size : 0, &file});
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [size, file] : order)
        startStackFile(render, jobs, file->hostName, file->queryId, file->traceType, file->path);
    jobs.finish();
    if (status) endStatusLine();
    setBeforeFatalExit(nullptr, nullptr);
}

void writeSVG(const RenderOptions& render, const std::string& hostName, const std::string& queryId,
              const std::string& traceType, const std::string& stackFile) {
    RenderJobs jobs(1);
    startStackFile(render, jobs, hostName, queryId, traceType, stackFile);
    jobs.finish();
}

void renderSVG(const RenderOptions& render, RenderJobs& jobs, const std::vector<std::string>& args, UniqueFd input,
               const std::string& svgPath) {
    startScript(render, jobs, args, std::move(input), "", svgPath);
}

}  // namespace ember
