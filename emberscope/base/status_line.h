// The status line: while a long step runs and standard error is a terminal,
// one line on standard error, redrawn in place at most ten times a second,
// tells how far the step has got.
//
// Nothing of it is ever written when standard error is not a terminal: every
// call below is then a no-op, so logs and files stay byte for byte the same.
// Whoever writes to the terminal otherwise (log entries, diagnostics) calls
// eraseStatusLine() first; the line comes back with the next update, so it
// never ends up inside another line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ember {

// Starts the line; false (and nothing shown) when standard error is not a
// terminal. The counts start at zero.
bool beginStatusLine();
// The same for rendering: the line counts files rendered (statusRendering)
// instead of rows received.
bool beginRenderingStatusLine();
// Erases the line for good.
void endStatusLine();
bool statusLineShown();

// Clears the line off the terminal until the next update draws it again.
void eraseStatusLine();

// Counts of the step; each redraws when the last drawing is old enough.
void statusReceivedBytes(size_t bytes);
void statusRows(uint64_t rows, size_t openFiles);
// What the server reports having read so far (total 0: not known).
void statusServerRead(uint64_t rows, uint64_t bytes, uint64_t totalRows);
// The server's figures are no longer known (a query sent again without them).
void statusServerUnknown();
// Only the time has moved on.
void statusTick();
// How far rendering has got: files done of files to render, and how many
// scripts run now.
void statusRendering(size_t done, size_t total, size_t running);

// The line's text for these figures (no control characters), at most
// `width` bytes; exposed for tests.
struct StatusFigures {
    double elapsedSeconds = 0;
    uint64_t rows = 0;
    uint64_t receivedBytes = 0;
    size_t openFiles = 0;
    bool serverKnown = false;
    uint64_t serverRows = 0, serverBytes = 0, serverTotalRows = 0;
    bool rendering = false;
    size_t rendered = 0, toRender = 0, renderingNow = 0;
};
std::string_view statusText(const StatusFigures& figures, char* buffer, size_t width);

}  // namespace ember
