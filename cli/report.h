// The outcome as the user reads it: the two success lines, or one failure line; with --json one
// line holding a JSON object in their place, for scripts.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "objstore/object_rules.h"

namespace cli {

class Report {
public:
    Report(std::FILE* out, bool json) : out_(out), json_(json) {}

    // Writes the failure's one line and returns the exit status 1.
    int failure(std::string_view text) const;
    // Writes the success lines for the object at `url` and returns the exit status 0.
    int success(const objstore::Publication& published, const std::string& url, const std::string& contentType) const;

private:
    std::FILE* out_;
    bool json_;
};

// `text` as a JSON string, quotes included: every control character, and every byte that is not
// part of valid UTF-8, first written visibly as objstore/printable.h writes it ("\x1b"), so that
// no control character survives in the decoded string, then JSON's own escapes.
std::string jsonString(std::string_view text);

}  // namespace cli
