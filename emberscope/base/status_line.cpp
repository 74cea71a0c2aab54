#include "base/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/byte_size.h"

namespace ember {

namespace {

using Clock = std::chrono::steady_clock;

// Ten drawings a second are enough to see the counts move and cost nothing
// next to the rows.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// "\r" back to the line's start, "ESC [ K" clears to its end.
constexpr std::string_view kErase = "\r\x1b[K";

struct State {
    bool active = false;
    bool drawn = false;
    Clock::time_point start, lastDrawn;
    StatusFigures figures;
};

State& state() {
    static State s;
    return s;
}

void writeTerminal(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n <= 0) return;  // a lost status line is no failure of the run
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

size_t terminalWidth() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// 1234567 -> "1.2M"; below 10,000 as it stands.
void appendCount(std::string& out, uint64_t n) {
    char buf[32];
    if (n < 10000) std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
    else if (n < 10000000) std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(n) / 1e3);
    else if (n < 10000000000ull) std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1e6);
    else std::snprintf(buf, sizeof buf, "%.1fG", static_cast<double>(n) / 1e9);
    out += buf;
}

void draw(State& s, Clock::time_point now) {
    s.figures.elapsedSeconds = std::chrono::duration<double>(now - s.start).count();
    char text[512];
    // One column short of the width: a line that fills the last column
    // wraps on some terminals, and the erase would leave the first row.
    const size_t width = std::min(sizeof text, terminalWidth() - 1);
    std::string_view line = statusText(s.figures, text, width);
    std::string out(kErase);
    out += line;
    writeTerminal(out);
    s.drawn = true;
    s.lastDrawn = now;
}

void maybeDraw() {
    State& s = state();
    const Clock::time_point now = Clock::now();
    if (s.drawn && now - s.lastDrawn < kRedrawEvery) return;
    draw(s, now);
}

}  // namespace

std::string_view statusText(const StatusFigures& f, char* buffer, size_t width) {
    std::string out;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", f.elapsedSeconds);
    out += buf;
    if (f.rendering) {
        out += " | rendered ";
        appendCount(out, f.rendered);
        out += '/';
        appendCount(out, f.toRender);
        out += f.toRender == 1 ? " flame graph, " : " flame graphs, ";
        appendCount(out, f.renderingNow);
        out += " running";
    } else {
        if (f.serverKnown) {
            out += " | server read ";
            appendCount(out, f.serverRows);
            if (f.serverTotalRows > 0) {
                out += '/';
                appendCount(out, f.serverTotalRows);
            }
            out += " rows, ";
            appendByteSize(out, f.serverBytes);
        }
        out += " | received ";
        appendCount(out, f.rows);
        out += " rows, ";
        appendByteSize(out, f.receivedBytes);
        out += " | ";
        appendCount(out, f.openFiles);
        out += f.openFiles == 1 ? " stack file" : " stack files";
    }
    const size_t n = std::min(out.size(), width);
    std::copy_n(out.data(), n, buffer);
    return {buffer, n};
}

namespace {

bool begin(bool rendering) {
    State& s = state();
    if (!::isatty(STDERR_FILENO)) return false;
    s = State{};
    s.active = true;
    s.figures.rendering = rendering;
    s.start = Clock::now();
    // Rendering draws with its first figures, which come at once.
    if (!rendering) draw(s, s.start);
    return true;
}

}  // namespace

bool beginStatusLine() { return begin(false); }
bool beginRenderingStatusLine() { return begin(true); }

void endStatusLine() {
    eraseStatusLine();
    state().active = false;
}

bool statusLineShown() { return state().active; }

void eraseStatusLine() {
    State& s = state();
    if (!s.drawn) return;
    writeTerminal(kErase);
    s.drawn = false;
}

void statusReceivedBytes(size_t bytes) {
    State& s = state();
    if (!s.active) return;
    s.figures.receivedBytes += bytes;
    maybeDraw();
}

void statusRows(uint64_t rows, size_t openFiles) {
    State& s = state();
    if (!s.active) return;
    s.figures.rows = rows;
    s.figures.openFiles = openFiles;
    // A clock reading per row would show in a run of millions of rows.
    if ((rows & 1023) == 0) maybeDraw();
}

void statusServerRead(uint64_t rows, uint64_t bytes, uint64_t totalRows) {
    State& s = state();
    if (!s.active) return;
    s.figures.serverKnown = true;
    s.figures.serverRows = rows;
    s.figures.serverBytes = bytes;
    s.figures.serverTotalRows = totalRows;
    maybeDraw();
}

void statusServerUnknown() {
    State& s = state();
    if (!s.active) return;
    s.figures.serverKnown = false;
    maybeDraw();
}

void statusTick() {
    if (state().active) maybeDraw();
}

void statusRendering(size_t done, size_t total, size_t running) {
    State& s = state();
    if (!s.active) return;
    s.figures.rendered = done;
    s.figures.toRender = total;
    s.figures.renderingNow = running;
    maybeDraw();
}

}  // namespace ember
