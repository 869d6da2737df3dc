// A journal is read back from the user's state directory, where anything may have changed it: a
// disk that lost writes, another program, a hand. Reading one must never crash, whatever the
// bytes; a refusal says why in one line; and what is accepted is a record that is written again
// as a journal that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "objstore/journal.h"

namespace {

bool sameRecord(const objstore::JournalRecord& a, const objstore::JournalRecord& b) {
    if (a.uploadId != b.uploadId || !(a.file == b.file) || !(a.layout == b.layout) ||
        a.headersDigest != b.headersDigest || a.completionSent != b.completionSent ||
        a.parts.size() != b.parts.size()) {
        return false;
    }
    for (const auto& [number, part] : a.parts) {
        auto other = b.parts.find(number);
        if (other == b.parts.end() || other->second.length != part.length || other->second.etag != part.etag) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = objstore::readJournalText(text);
    if (!record) {
        std::string reason = record.failure().text();
        fuzz::require(!reason.empty() && reason.find_first_of(std::string("\n\r\0", 3)) == std::string::npos,
                      "a refusal says why in one line");
        return 0;
    }
    for (const auto& [number, part] : record->parts) {
        fuzz::require(number >= 1 && number <= record->layout.partCount, "a part lies within the layout");
    }
    auto again = objstore::readJournalText(objstore::journalText(*record));
    fuzz::require(again && sameRecord(*record, *again), "an accepted journal is written again as itself");
    return 0;
}
