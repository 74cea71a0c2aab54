// The floor for a JSON line filter: reads standard input line by line, parses
// every line completely into a DOM and visits every element, and does nothing
// else. At the end it prints the number of lines and elements, so the walk
// cannot be optimised away and a broken input is noticed.
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Tally {
    uint64_t elements = 0;
    uint64_t string_bytes = 0;
    double number_sum = 0.0;
};

void visit(simdjson::dom::element element, Tally& tally) {
    ++tally.elements;
    switch (element.type()) {
        case simdjson::dom::element_type::ARRAY: {
            simdjson::dom::array array;
            if (element.get_array().get(array) != simdjson::SUCCESS) break;
            for (simdjson::dom::element child : array) visit(child, tally);
            break;
        }
        case simdjson::dom::element_type::OBJECT: {
            simdjson::dom::object object;
            if (element.get_object().get(object) != simdjson::SUCCESS) break;
            for (simdjson::dom::key_value_pair field : object) {
                tally.string_bytes += field.key.size();
                visit(field.value, tally);
            }
            break;
        }
        case simdjson::dom::element_type::STRING:
            tally.string_bytes += element.get_string().value_unsafe().size();
            break;
        case simdjson::dom::element_type::INT64:
            tally.number_sum += static_cast<double>(element.get_int64().value_unsafe());
            break;
        case simdjson::dom::element_type::UINT64:
            tally.number_sum += static_cast<double>(element.get_uint64().value_unsafe());
            break;
        case simdjson::dom::element_type::DOUBLE: tally.number_sum += element.get_double().value_unsafe(); break;
        case simdjson::dom::element_type::BOOL:
        case simdjson::dom::element_type::NULL_VALUE: break;
    }
}

}  // namespace

int main() {
    simdjson::dom::parser parser;
    Tally tally;
    uint64_t lines = 0;
    std::string line;
    // Lines are assembled from large reads; the parser needs padding after
    // the text, which the string's spare capacity provides.
    static char chunk[1 << 20];
    std::string pending;
    size_t got;
    auto handle = [&](const char* data, size_t size) {
        line.reserve(size + simdjson::SIMDJSON_PADDING);
        line.assign(data, size);
        auto doc = parser.parse(line.data(), line.size(), false);
        if (doc.error()) {
            std::fprintf(stderr, "line %llu: %s\n", static_cast<unsigned long long>(lines + 1),
                         simdjson::error_message(doc.error()));
            std::exit(1);
        }
        visit(doc.value_unsafe(), tally);
        ++lines;
    };
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        size_t start = 0;
        while (const void* nl = std::memchr(chunk + start, '\n', got - start)) {
            const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - chunk);
            if (pending.empty()) {
                handle(chunk + start, i - start);
            } else {
                pending.append(chunk + start, i - start);
                handle(pending.data(), pending.size());
                pending.clear();
            }
            start = i + 1;
        }
        pending.append(chunk + start, got - start);
    }
    if (!pending.empty()) handle(pending.data(), pending.size());
    std::printf("lines %llu elements %llu string_bytes %llu number_sum %.17g\n", static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(tally.elements), static_cast<unsigned long long>(tally.string_bytes),
                tally.number_sum);
    return 0;
}
