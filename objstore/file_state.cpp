/*
 * Takes a metadata snapshot through the open descriptor, which a later check compares with a fresh
 * one.
 */
#include "objstore/file_state.h"

#include <sys/stat.h>

namespace objstore {

std::optional<FileState> currentFileState(const OpenedFile& file) {
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileState{status.st_dev,          status.st_ino,         status.st_size,
                     status.st_mtim.tv_sec,  status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                     status.st_ctim.tv_nsec};
}

Status checkFileUnchanged(const OpenedFile& file, const std::optional<FileState>& before) {
    // Without an earlier state the check passes; if one exists but the state can no longer be
    // read, the comparison fails.
    if (!before || currentFileState(file) == before) return {};
    return Failure::plain("read " + file.path + ": file changed during upload");
}

}  // namespace objstore
