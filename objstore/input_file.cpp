#include "objstore/input_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace objstore {

namespace {

// The descriptor that one of the process's own names stands for, or none for any other path.
std::optional<int> ownDescriptorNamed(std::string_view path) {
    if (path == "/dev/stdin") return 0;
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix)) continue;
        std::string_view number = path.substr(prefix.size());
        int descriptor = -1;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), descriptor);
        if (error == std::errc() && end == number.data() + number.size() && descriptor >= 0) return descriptor;
    }
    return std::nullopt;
}

Failure openFailure(const std::string& path, int errnoValue) {
    return Failure::plain(fileFailureText("open", path, errnoValue));
}

// A copy of the descriptor `path` names when it is one of the process's own and open; else the
// path opened by name, which for a name of a descriptor that is not open fails as the system says.
Result<int> openDescriptor(const std::string& path, const Deadline& deadline) {
    if (auto own = ownDescriptorNamed(path)) {
        int copy = ::fcntl(*own, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) return copy;
        if (errno != EBADF) return openFailure(path, errno);
    }
    // open() of a FIFO waits for its writer.
    ProducerWait waiting(deadline);
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) return openFailure(path, errno);
    }
}

bool opensForWriting(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Whether any descriptor of this process can write into the pipe `status` describes: its end
// would then never come, since it comes only once every writer has closed it.
bool holdsPipeForWriting(int fd, const struct stat& status) {
    if (opensForWriting(fd)) return true;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) return false;
    bool writer = false;
    while (const dirent* entry = ::readdir(descriptors)) {
        int other = -1;
        std::string_view name = entry->d_name;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), other);
        if (error != std::errc() || end != name.data() + name.size() || other == ::dirfd(descriptors)) continue;
        struct stat otherStatus {};
        if (::fstat(other, &otherStatus) == 0 && otherStatus.st_dev == status.st_dev &&
            otherStatus.st_ino == status.st_ino && opensForWriting(other)) {
            writer = true;
            break;
        }
    }
    ::closedir(descriptors);
    return writer;
}

// A block device's size: its status says 0.
Result<std::int64_t> blockDeviceSize(const OpenedFile& file) {
    std::uint64_t bytes = 0;
    if (::ioctl(file.fd, BLKGETSIZE64, &bytes) == 0) return static_cast<std::int64_t>(bytes);
    off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0) return Failure::plain(fileFailureText("seek", file.path, errno));
    return static_cast<std::int64_t>(end);
}

// Whether a regular file whose status says 0 bytes yields one all the same, as procfs files do.
Result<bool> yieldsBytesThoughEmpty(const OpenedFile& file) {
    char first = 0;
    for (;;) {
        ssize_t got = ::pread(file.fd, &first, 1, 0);
        if (got >= 0) return got > 0;
        if (errno != EINTR) return Failure::plain(fileFailureText("read", file.path, errno));
    }
}

InputFile fileOfSize(OpenedFile file, std::int64_t size) { return InputFile{std::move(file), size}; }
InputFile streamOf(OpenedFile file, EmptyStream empty) { return InputFile{std::move(file), std::nullopt, empty}; }

Result<InputFile> whatTheFileIs(OpenedFile file, const struct stat& status) {
    if (S_ISREG(status.st_mode)) {
        if (status.st_size > 0) return fileOfSize(std::move(file), status.st_size);
        auto yields = yieldsBytesThoughEmpty(file);
        if (!yields) return yields.failure();
        // Nothing to read is an empty file; its state is still checked for changes.
        if (!*yields) return fileOfSize(std::move(file), 0);
        return streamOf(std::move(file), EmptyStream::emptyObject);
    }
    if (S_ISBLK(status.st_mode)) {
        auto size = blockDeviceSize(file);
        if (!size) return size.failure();
        return fileOfSize(std::move(file), *size);
    }
    // As the system measures it: read at a size above 0, it fails with "is a directory".
    if (S_ISDIR(status.st_mode)) return fileOfSize(std::move(file), status.st_size);
    if (S_ISCHR(status.st_mode)) {
        if (::isatty(file.fd) == 1) return Failure::plain(fileFailureText("seek", file.path, ESPIPE));
        return streamOf(std::move(file), EmptyStream::emptyObject);
    }
    if (S_ISFIFO(status.st_mode) && holdsPipeForWriting(file.fd, status)) {
        return Failure::plain(pipeHeldForWritingText(file.path));
    }
    return streamOf(std::move(file), EmptyStream::refused);
}

}  // namespace

std::string pipeHeldForWritingText(const std::string& path) {
    return "read " + path + ": this process holds the pipe open for writing, so it would never end";
}

Result<InputFile> openInputFile(const std::string& path, const Deadline& deadline) {
    auto fd = openDescriptor(path, deadline);
    if (!fd) return fd.failure();
    struct stat status {};
    Result<InputFile> input = ::fstat(*fd, &status) == 0 ? whatTheFileIs(OpenedFile{*fd, path}, status)
                                                         : Failure::plain(fileFailureText("stat", path, errno));
    if (!input) ::close(*fd);
    return input;
}

}  // namespace objstore
