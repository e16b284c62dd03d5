// Include and exclude rules (--include, --exclude and their case-insensitive
// forms): POSIX extended regular expressions matched against whole paths.
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <vector>

class PathFilter {
public:
    PathFilter() = default;
    PathFilter(const PathFilter &) = delete;
    PathFilter &operator=(const PathFilter &) = delete;

    enum class Kind { include, exclude };

    // Adds a rule. Returns "" once the expression compiled, or why it was
    // refused: beyond the bounds of ere_bounds.h, or the text regerror gives.
    std::string add(const char *expression, Kind kind, bool ignore_case);
    // Drops every rule.
    void clear() {
        includes_.clear();
        excludes_.clear();
    }
    // True when there is no rule at all.
    bool empty() const { return includes_.empty() && excludes_.empty(); }
    // True when there is some exclude.
    bool has_excludes() const { return !excludes_.empty(); }
    // True when path is to be reported: it matches some include (or there is
    // none) and no exclude.
    bool passes(const char *path) const;
    // True when path matches some exclude: a directory that does is neither
    // watched nor walked.
    bool excludes(const char *path) const;

private:
    struct Rule {
        regex_t re{};
        bool compiled = false;  // regcomp failed: nothing to free
        Rule() = default;
        Rule(const Rule &) = delete;
        Rule &operator=(const Rule &) = delete;
        ~Rule() {
            if (compiled) regfree(&re);
        }
    };
    static bool any_matches(const std::vector<std::unique_ptr<Rule>> &rules, const char *path);

    std::vector<std::unique_ptr<Rule>> includes_;
    std::vector<std::unique_ptr<Rule>> excludes_;
};

// The rules of this run.
PathFilter &run_path_filter();
