/*
 * Reads a comma-separated fault description into a FaultPlan and builds the HTML text of an error
 * page. Parsing checks each item strictly and stops at the first bad one, returning no plan and,
 * if the caller gave a place for it, a reason. Settings left out are filled in only after all
 * items are read, so the order of items does not matter.
 */
#include "devstack/FailureHook.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace devstack {
namespace {

// Empty text is refused first because strtoll would read it as 0. errno is cleared since success
// does not reset it, and the end check rejects leftovers as in "200ms". On failure out is
// untouched.
bool parse_long(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_rate(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, fails too.
    if (errno != 0 || *end != '\0' || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

}  // namespace

std::optional<FaultPlan> FaultPlan::parse(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<FaultPlan> {
        if (error) *error = why;
        return std::nullopt;
    };
    FaultPlan plan;
    bool rate_given = false, status_given = false;
    if (text.empty()) return fail("empty fault plan");
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) {
        // Only the first "=" splits, so a value may contain more of them, but never a comma.
        const auto eq = part.find('=');
        const std::string name = part.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        long long n = 0;
        if (name == "delay") {
            if (!parse_long(value, 0, 600000, n))
                return fail("delay must be 0..600000 ms, got '" + value + "'");
            plan.delay = std::chrono::milliseconds(n);
        } else if (name == "rate") {
            if (!parse_rate(value, plan.rate))
                return fail("rate must be a number from 0 to 1, got '" + value + "'");
            rate_given = true;
        } else if (name == "status") {
            if (!parse_long(value, 100, 599, n)) return fail("status must be 100..599, got '" + value + "'");
            plan.status = static_cast<int>(n);
            status_given = true;
        } else if (name == "non-json" && eq == std::string::npos) {
            plan.non_json = true;
        } else if (name == "retry-after" && eq != std::string::npos) {
            // Any text, so that unreadable values can be tried as well.
            plan.retry_after = value;
        } else {
            return fail("unknown fault '" + part + "' (use " + kFaultPlanItems + ")");
        }
    }
    // Must come before the defaults below: "retry-after=5,non-json" keeps 429 instead of becoming
    // 200, and the rate becomes 1.
    if (plan.retry_after && !status_given) {
        plan.status = 429;
        status_given = true;
    }
    // getline yields no last empty part, so "rate=1," would otherwise pass.
    if (!text.empty() && text.back() == ',') return fail("empty item in fault plan");
    if (!rate_given && (status_given || plan.non_json)) plan.rate = 1;
    if (plan.non_json && !status_given) plan.status = 200;
    return plan;
}

std::string FailureHook::html_error_page(int status) {
    const std::string code = std::to_string(status);
    return "<!DOCTYPE html>\n<html><head><title>" + code +
           " Error</title></head>\n<body><h1>Something went wrong</h1>\n"
           "<p>The server could not complete your request (" +
           code + "). Please try again later.</p></body></html>\n";
}

}  // namespace devstack
