// Template filling and argument binding: both one left-to-right pass, so that
// inserted text is never read again as template or SQL syntax.
#include "clickhouse/query.h"

namespace ember {

std::string formatSQLTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars) {
    if (vars.empty()) return std::string(tmpl);
    std::string out;
    out.reserve(tmpl.size() + 256);
    size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] == '{') {
            auto close = tmpl.find('}', i + 1);
            if (close != std::string_view::npos) {
                auto it = vars.find(std::string(tmpl.substr(i + 1, close - i - 1)));
                if (it != vars.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(tmpl[i]);
        ++i;
    }
    return out;
}

std::optional<std::string> bindArguments(std::string_view sql, const SqlArgs& args, std::string& error) {
    if (args.empty()) {
        // Without arguments the text goes out as written; a "?" in it is the
        // server's business.
        return std::string(sql);
    }
    std::vector<size_t> placeholders;
    bool inLiteral = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (inLiteral && c == '\\') {
            ++i;
        } else if (c == '\'') {
            inLiteral = !inLiteral;
        } else if (c == '?' && !inLiteral) {
            placeholders.push_back(i);
        }
    }
    if (placeholders.size() != args.size()) {
        error = "clickhouse: wrong placeholder count";
        return std::nullopt;
    }
    std::string out;
    out.reserve(sql.size() + 64 * args.size());
    size_t from = 0;
    for (size_t k = 0; k < args.size(); ++k) {
        out.append(sql.substr(from, placeholders[k] - from));
        if (auto* text = std::get_if<std::string>(&args[k]))
            out += sqlLiteral(*text);
        else
            out += sqlLiteral(std::get<TimePoint>(args[k]));
        from = placeholders[k] + 1;
    }
    out.append(sql.substr(from));
    return out;
}

}  // namespace ember
