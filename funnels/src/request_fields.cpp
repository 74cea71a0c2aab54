/*
 * Turns the textual parts of a request into numbers and settings, and words the diagnostic for a
 * bad step value. decode_request passes the two setting words through the decoders here, which
 * report no errors: unrecognised text falls back to a default.
 */
#include "request_fields.h"

namespace funnels {

// `value` is written only on success, so a failed parse leaves the caller's number as it was.
bool parse_unsigned_text(std::string_view text, uint64_t& value, std::string& error) {
    if (text.empty()) {
        error = "cannot parse integer from empty string";
        return false;
    }
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) {
        error = "invalid digit found in string";
        return false;
    }
    uint64_t v = 0;
    // Up to 19 digits cannot overflow, so only the digits need checking.
    if (digits.size() <= 19) {
        for (char c : digits) {
            // Characters below '0' wrap to large values ('-' becomes 253), so one comparison
            // rejects both sides.
            const unsigned d = static_cast<unsigned char>(c - '0');
            if (d > 9) {
                error = "invalid digit found in string";
                return false;
            }
            v = v * 10 + d;
        }
        value = v;
        return true;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            error = "invalid digit found in string";
            return false;
        }
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product itself could wrap: with v at
        // 1844674407370955161, a final 5 gives exactly UINT64_MAX and passes, a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) {
            error = "number too large to fit in target type";
            return false;
        }
        v = v * 10 + d;
    }
    value = v;
    return true;
}

std::optional<uint64_t> parse_breakdown_step(std::string_view attribution_type) {
    constexpr std::string_view prefix = "step_";
    // substr clamps its length, so text shorter than the prefix just compares unequal.
    if (attribution_type.substr(0, prefix.size()) != prefix) return std::nullopt;
    uint64_t v;
    std::string error;
    if (!parse_unsigned_text(attribution_type.substr(prefix.size()), v, error)) return std::nullopt;
    return v;
}

FunnelOrder decode_funnel_order(std::string_view funnel_order_type) {
    if (funnel_order_type == "unordered") return FunnelOrder::Unordered;
    if (funnel_order_type == "strict") return FunnelOrder::Strict;
    return FunnelOrder::Ordered;
}

Attribution decode_attribution(std::string_view breakdown_attribution_type) {
    // At most one of the two is set, as "all_events" lacks the "step_" prefix.
    return {breakdown_attribution_type == "all_events", parse_breakdown_step(breakdown_attribution_type)};
}

// `invalid.value` must be set, as it is dereferenced unchecked; find_invalid_event_step returns
// early otherwise.
std::string describe_invalid_step(const InvalidStep& invalid, uint64_t num_steps) {
    return "Invalid JSON input: step " + std::to_string(*invalid.value) + " of value[" + std::to_string(invalid.event) +
           "] names no step of the funnel (num_steps " + std::to_string(num_steps) + ")";
}

}  // namespace funnels
