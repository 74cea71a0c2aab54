/*
 * Builds tab-separated result text and feeds it through ember::TsvStream in chosen pieces.
 * ResultText::body writes names, types and rows through tsvLine, and both feed functions turn
 * their argument into cut positions for feedPieces, which stops at the first error.
 */
#include "support/result_text.h"

#include <algorithm>

#include "clickhouse/tsv_reader.h"

namespace embertest {

std::string tsvEscape(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\0': out += "\\0"; break;
            case '\'': out += "\\'"; break;
            default: out += c;
        }
    }
    return out;
}

std::string tsvLine(const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += '\t';
        out += tsvEscape(values[i]);
    }
    out += '\n';
    return out;
}

std::string ResultText::body() const {
    std::string out = tsvLine(names) + tsvLine(types);
    for (const auto& row : rows) out += tsvLine(row);
    return out;
}

namespace {

std::string feedPieces(const std::string& body, const ember::RowCallback& onRow, const std::vector<size_t>& cuts) {
    ember::TsvStream stream(onRow);
    size_t at = 0;
    for (size_t cut : cuts) {
        // Each piece in storage of its own, as the receive buffer is.
        const std::string piece = body.substr(at, cut - at);
        at = cut;
        if (!stream.consume(piece.data(), piece.size())) return stream.error();
    }
    // finish has its own verdict, since input that ends too early shows no error while it is being
    // consumed.
    return stream.finish() ? std::string() : stream.error();
}

}  // namespace

std::string feedResult(const std::string& body, const ember::RowCallback& onRow, size_t piece) {
    // Ten bytes in pieces of 4 give the cuts 4, 8 and 10; a piece of 0 leaves just the cut at 10.
    std::vector<size_t> cuts;
    for (size_t at = piece; piece && at < body.size(); at += piece) cuts.push_back(at);
    cuts.push_back(body.size());
    return feedPieces(body, onRow, cuts);
}

// A cutAt beyond the end is limited to the size, which makes the second piece empty.
std::string feedResultCut(const std::string& body, const ember::RowCallback& onRow, size_t cutAt) {
    return feedPieces(body, onRow, {std::min(cutAt, body.size()), body.size()});
}

}  // namespace embertest
