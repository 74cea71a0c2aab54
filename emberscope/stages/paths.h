// Paths of the files a run writes, and the few file-system calls behind them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace ember {

// Joins the non-empty elements with "/" and cleans the result lexically.
std::string joinPath(std::initializer_list<std::string_view> elements);
// Empty and "." components dropped, ".." resolved against the one before it.
std::string cleanPath(const std::string& path);

// Host names and query ids come from the server: a "/" must not open a new
// folder level, and a host of "", "." or ".." must not name the output folder
// or its parent.
std::string safeHostName(std::string_view hostName);
std::string safeFileStem(std::string_view name);

// The stem shared by every file of one query in its host folder (.sql,
// stack, SVG and differential files): its id with "/" as "_", so that "a/b"
// and "a_b" share their files, and otherwise one stem per id:
// - "global", which names the host's files of all samples, and a stem that
//   starts with "%" or "@" get one more "%" in front;
// - a stem that would then be longer than kQueryStemBytes is "@", its first
//   bytes, "@" and 32 hex digits of the SHA-256 of the whole stem, so that
//   every file of the query has the same stem and a name that fits 255
//   bytes, for trace types of up to 30 bytes.
// A stem that starts with "%" or "@" is therefore always one of these.
inline constexpr size_t kQueryStemBytes = 215;
inline constexpr std::string_view kGlobalStem = "global";
std::string queryFileStem(std::string_view queryId);

// The stem of a stack file: "global" for the host's file of all samples,
// else the query's own (queryFileStem).
std::string stackFileStem(const std::string& queryId, bool global);
// output-dir / host / <stem>.<trace type><extension>, joined and cleaned
// lexically, with "/" in host and trace type replaced by "_" and "", ".",
// ".." hosts replaced by "_".
std::string stackFilePath(const std::string& outputDir, const std::string& hostName, const std::string& stem,
                          const std::string& traceType, const std::string& extension);

// Creates the folder and its missing parents with mode 0755 (before umask).
// Returns the error text on failure.
std::optional<std::string> makeDirs(const std::string& path);

// Opens for the given flags and mode; sets `error` and returns no descriptor
// on failure, with errno as the system call left it.
// A path holding a NUL byte is refused instead of being cut short by the
// system call, so two different names can never land in one file.
UniqueFd openFile(const std::string& path, int flags, int mode, std::string& error);

// A file without a name in `dir`, for reading and writing: gone once closed,
// and never seen by anyone looking at the folder but for a moment. Sets
// `error` and returns no descriptor on failure.
UniqueFd openUnnamedFile(const std::string& dir, std::string& error);

// Writes all bytes, retrying short writes; returns the error text on failure.
std::optional<std::string> writeAll(int fd, std::string_view bytes, const std::string& path);

// Replaces the whole content of a file (create or truncate).
std::optional<std::string> writeWholeFile(const std::string& path, std::string_view content, int mode);

}  // namespace ember
