/*
 * Keeps header fields in a plain vector and finds them by linear scans. Lookup, replacement and
 * removal all match names through equalsIgnoreCase, which folds only the ASCII letters, so the
 * locale has no influence. Names are stored as the caller gives them; nothing here puts them in
 * canonical form.
 */
#include "objstore/headers.h"

#include <algorithm>

namespace objstore {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a holds.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string toLowerAscii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lowerAscii);
    return lowered;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string canonical(name);
    bool startOfWord = true;
    for (char& c : canonical) {
        c = startOfWord ? upperAscii(c) : lowerAscii(c);
        // Only a hyphen starts a new word, so content-MD5 becomes Content-Md5.
        startOfWord = (c == '-');
    }
    return canonical;
}

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
    if (first == fields_.end()) {
        add(std::move(name), std::move(value));
        return;
    }
    first->name = std::move(name);
    first->value = std::move(value);
    // The parameter has been moved from by now, so later duplicates are matched against the stored
    // name; erasing starts one past it, which keeps this reference valid. With A:1, B:2, a:3,
    // setting a to 9 leaves a:9, B:2.
    const std::string& kept = first->name;
    auto keptIndex = first - fields_.begin();
    fields_.erase(std::remove_if(fields_.begin() + keptIndex + 1, fields_.end(),
                                 [&](const HeaderField& f) { return equalsIgnoreCase(f.name, kept); }),
                  fields_.end());
}

void Headers::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); }),
                  fields_.end());
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& field : fields_) {
        // A field with an empty value still counts as found, and the caller gets a copy.
        if (equalsIgnoreCase(field.name, name)) return field.value;
    }
    return std::nullopt;
}

std::vector<std::string> Headers::getAll(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& field : fields_) {
        if (equalsIgnoreCase(field.name, name)) values.push_back(field.value);
    }
    return values;
}

}  // namespace objstore
