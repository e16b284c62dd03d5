/*
 * Compiles include and exclude expressions into two lists and tests paths against them; an exclude
 * wins over an include, and an empty include list lets every path through to the excludes.
 */
#include "path_filter.h"

#include "ere_bounds.h"

std::string PathFilter::add(const char *expression, Kind kind, bool ignore_case) {
    // Bounded before regcomp, which could otherwise take gigabytes.
    if (std::string why = ere::refusal(expression); !why.empty()) return why;
    auto rule = std::make_unique<Rule>();
    // Only whether it matches counts, not where: REG_NOSUB.
    const int flags = REG_EXTENDED | REG_NOSUB | (ignore_case ? REG_ICASE : 0);
    if (const int err = regcomp(&rule->re, expression, flags); err != 0) {
        char text[256];
        regerror(err, &rule->re, text, sizeof text);
        return text;
    }
    // Set only now, so that a rule that failed to compile is destroyed without regfree; it also
    // never reaches either list.
    rule->compiled = true;
    (kind == Kind::include ? includes_ : excludes_).push_back(std::move(rule));
    return {};
}

bool PathFilter::any_matches(const std::vector<std::unique_ptr<Rule>> &rules, const char *path) {
    for (const auto &r : rules)
        if (regexec(&r->re, path, 0, nullptr, 0) == 0) return true;
    return false;
}

bool PathFilter::passes(const char *path) const {
    if (!includes_.empty() && !any_matches(includes_, path)) return false;
    return !excludes_.empty() ? !any_matches(excludes_, path) : true;
}

bool PathFilter::excludes(const char *path) const {
    return !excludes_.empty() && any_matches(excludes_, path);
}

PathFilter &run_path_filter() {
    static PathFilter filter;
    return filter;
}
