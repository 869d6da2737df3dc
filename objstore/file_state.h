// Whether the file changed while it was read: a build that rewrites its artefact in place, or a
// log that grows, would otherwise be published as bytes that match no version of the file.
#pragma once

#include <optional>

#include "objstore/body.h"
#include "objstore/failure.h"

namespace objstore {

// What identifies one version of a regular file: its inode, size and times to the nanosecond.
// Streams and devices have no versions to tell apart; they have no state.
struct FileState {
    unsigned long device = 0;
    unsigned long inode = 0;
    long long size = 0;
    long long modifiedSeconds = 0, modifiedNanoseconds = 0;
    long long changedSeconds = 0, changedNanoseconds = 0;

    bool operator==(const FileState&) const = default;
};

// The file's state when an upload starts reading it; none for a stream or a device, and none
// when the system cannot say (the reads that follow report that in their own words).
std::optional<FileState> currentFileState(const OpenedFile& file);

// Fails with "read PATH: file changed during upload" when the file is no longer in `before`.
Status checkFileUnchanged(const OpenedFile& file, const std::optional<FileState>& before);

}  // namespace objstore
