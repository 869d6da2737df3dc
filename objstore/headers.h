// An ordered list of HTTP header fields. Order and letter case are kept as given, because both are
// visible on the wire and the signatures cover what is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace objstore {

struct HeaderField {
    std::string name;
    std::string value;
};

class Headers {
public:
    Headers() = default;

    // Appends a field, keeping any earlier field of the same name.
    void add(std::string name, std::string value);
    // Replaces every field whose name matches without regard to case by one field, kept at the
    // place of the first match (or appended).
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first value of the name (compared without regard to case), if any.
    std::optional<std::string> get(std::string_view name) const;
    // Every value of the name, in the order added.
    std::vector<std::string> getAll(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }

    const std::vector<HeaderField>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<HeaderField> fields_;
};

// ASCII case-insensitive comparison, as HTTP compares field names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
std::string toLowerAscii(std::string_view text);
// The canonical form of a header name: the first letter and every letter after a hyphen in upper
// case, the other letters in lower case (x-amz-acl becomes X-Amz-Acl).
std::string canonicalHeaderName(std::string_view name);

}  // namespace objstore
