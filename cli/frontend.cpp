#include "cli/frontend.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "cli/content_type.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "cli/supervision.h"
#include "cli/usage.h"
#include "objstore/body.h"
#include "objstore/client.h"
#include "objstore/input_file.h"
#include "objstore/journal.h"
#include "objstore/multipart.h"
#include "objstore/upload.h"

namespace cli {

namespace {

constexpr const char* kMissingKeys = "Environment variables DO_ACCESS_KEY and DO_SECRET_KEY must be set";
// The upload gives up once its requests together have moved fewer than kStallFloorBytes in this
// long: a stall, or a peer that dribbles (1 KiB/s is below any link a user would upload over).
constexpr auto kStallBound = std::chrono::seconds(10);
constexpr std::int64_t kStallFloorBytes = 10L * 1024;

void write(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The standard-error line ends with exactly one line feed.
std::string withLineFeed(std::string text) {
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

// "2006/01/02 15:04:05" in local time, the prefix of the one line written to standard error.
std::string localDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

// The options in front of the operands, each a row: its name and the setting it turns on.
struct Settings {
    bool resumable = false;  // a failure or a signal keeps the multipart upload for a later run
    bool discard = false;    // discards the upload kept for the object, publishing nothing
};
struct OptionRow {
    std::string_view name;
    bool Settings::*setting;
};
constexpr OptionRow kOptionRows[] = {
    {"--resumable", &Settings::resumable},
    {"--discard", &Settings::discard},
};

// Takes the options in front of the operands; returns the index of the first operand.
int takeOptions(int argc, const char* const* argv, Settings& settings) {
    int index = 1;
    for (; index < argc; ++index) {
        const std::string_view word = argv[index];
        auto row = std::find_if(std::begin(kOptionRows), std::end(kOptionRows),
                                [&](const OptionRow& option) { return option.name == word; });
        if (row == std::end(kOptionRows)) break;
        settings.*(row->setting) = true;
    }
    return index;
}

std::string journalNoticeLine(const objstore::JournalNotice& notice) {
    const std::string counts = std::to_string(notice.storedParts) + " of " + std::to_string(notice.partCount);
    switch (notice.kind) {
        case objstore::JournalNotice::Kind::continuing:
            return "continuing the upload: " + counts + " parts already stored\n";
        case objstore::JournalNotice::Kind::refused:
            return "unreadable upload journal " + notice.reason + "; the upload starts afresh\n";
        case objstore::JournalNotice::Kind::kept:
            return "the upload is kept: " + counts +
                   " parts stored, billed until the upload is continued or discarded; run the same command again "
                   "to continue it, or with --discard in front of the operands to discard it\n";
    }
    return "";
}

objstore::JournalSettings journalSettings(const std::function<std::string(const char*)>& environment,
                                          const std::string& endpoint, bool resumable, std::FILE* err) {
    objstore::JournalSettings settings;
    settings.directory = objstore::journalDirectory(environment);
    settings.endpoint = endpoint;
    settings.keepOnFailure = resumable;
    // On a terminal the progress line may be drawn where the notice goes: it is cleared first, and
    // drawn again below the notice.
    const std::string clearLine = ::isatty(::fileno(err)) == 1 ? "\r\x1b[K" : "";
    settings.notify = [err, clearLine](const objstore::JournalNotice& notice) {
        write(err, clearLine + journalNoticeLine(notice));
    };
    return settings;
}

// --discard: the upload this machine's journal names for the object is aborted and forgotten.
int discardKept(objstore::StorageClient& client, const objstore::Deadline& deadline, const std::string& space,
                const std::string& object, const objstore::JournalSettings& settings, const std::string& address,
                std::FILE* out) {
    auto discarded = objstore::discardKeptUpload(client, deadline, space, object, settings);
    if (!discarded) {
        write(out, discarded.failure().text() + "\n");
        return 1;
    }
    switch (*discarded) {
        case objstore::KeptUpload::none: write(out, "No upload kept for: " + address + "\n"); return 0;
        case objstore::KeptUpload::discarded: write(out, "Discarded the upload kept for: " + address + "\n"); return 0;
        case objstore::KeptUpload::busy:
            write(out, "Another run is uploading, nothing discarded for: " + address + "\n");
            return 1;
    }
    return 1;
}

objstore::UploadOptions publicReadOptions(std::string contentType) {
    objstore::UploadOptions options;
    options.metadata = {{"x-amz-acl", "public-read"}};
    options.contentType = std::move(contentType);
    return options;
}

}  // namespace

int runFrontend(int argc, const char* const* argv, const std::function<std::string(const char*)>& environment,
                std::FILE* out, std::FILE* err) {
    // Before the keys are looked at, so that these work without any.
    if (auto description = selfDescription(argc, argv)) {
        write(out, *description);
        return 0;
    }
    std::string accessKey = environment("DO_ACCESS_KEY");
    std::string secretKey = environment("DO_SECRET_KEY");
    if (accessKey.empty() || secretKey.empty()) {
        write(out, kMissingKeys);
        return 1;
    }
    Settings settings;
    const int first = takeOptions(argc, argv, settings);
    if (argc - first != 4) {
        write(out, kUsageLine);
        return 1;
    }
    // Refused before the client is made or the file opened, so that a mistyped type sends nothing.
    const std::string explicitType = environment(kContentTypeVariable);
    if (auto checked = checkExplicitContentType(explicitType); !checked) {
        write(out, checked.failure().text() + "\n");
        return 1;
    }
    const std::string endpoint = argv[first];
    const std::string space = argv[first + 1];
    const std::string object = argv[first + 2];
    const std::string path = argv[first + 3];
    const std::string address = "https://" + space + "." + endpoint + "/" + object;

    auto client = objstore::createStorageClient(endpoint, std::move(accessKey), std::move(secretKey), true);
    if (!client) {
        write(err, localDateTime() + " " + withLineFeed(client.failure().text()));
        return 1;
    }
    auto deadline = objstore::Deadline::afterStall(kStallBound, kStallFloorBytes);
    const auto journal = journalSettings(environment, endpoint, settings.resumable, err);
    if (settings.discard) return discardKept(**client, deadline, space, object, journal, address, out);

    auto input = objstore::openInputFile(path, deadline);
    if (!input) {
        write(out, input.failure().text() + "\n");
        return 1;
    }
    const objstore::OpenedFile file = input->file;
    const objstore::EmptyStream emptyStream = input->emptyStream;
    const bool stream = !input->size;
    const std::int64_t size = input->size.value_or(0);
    const std::string contentType = uploadContentType(explicitType, object, path);
    // Before the upload starts any thread, so that every one of them leaves the signals to the watch.
    auto signals = TerminationSignals::watch();
    std::optional<ProgressLine> progress;
    if (::isatty(::fileno(err)) == 1 && (stream || size > 0)) {
        progress.emplace(err, stream ? std::nullopt : std::optional(size), ProgressClock::now());
    }
    // The upload's thread may outlive this function after a signal, so it holds copies of what
    // it reads, and the client is then left to it.
    objstore::StorageClient* storage = client->get();
    auto supervised = superviseUpload(
        [storage, deadline, space, object, file, size, stream, emptyStream, contentType, journal] {
            auto options = publicReadOptions(contentType);
            options.journal = journal;
            if (stream) return objstore::uploadStream(*storage, deadline, space, object, file, emptyStream, options);
            return objstore::uploadObject(*storage, deadline, space, object, file, size, options);
        },
        deadline, signals, progress ? &*progress : nullptr);
    if (supervised.signal != 0) {
        // Standard output carries results only.
        static_cast<void>(client->release());
        return 128 + supervised.signal;
    }
    auto& uploaded = *supervised.result;
    if (!uploaded) {
        // The failure's text, in which whatever came from outside is made printable on one
        // line (objstore/printable.h), then the line feed that ends the report.
        write(out, uploaded.failure().text() + "\n");
        return 1;
    }
    write(out, "Successfully uploaded bytes: " + std::to_string(*uploaded) + "\n");
    write(out, "Object available at: " + address + "\n");
    ::close(file.fd);
    return 0;
}

}  // namespace cli
