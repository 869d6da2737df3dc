#include "cli/frontend.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "cli/content_type.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/signals.h"
#include "cli/supervision.h"
#include "cli/upload_options.h"
#include "cli/usage.h"
#include "objstore/body.h"
#include "objstore/client.h"
#include "objstore/continuation.h"
#include "objstore/input_file.h"
#include "objstore/journal.h"
#include "objstore/publication.h"

namespace cli {

namespace {

constexpr const char* kStreamIfChanged =
    "--if-changed: a stream can be read only once; publish it without this option";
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
                const Report& report, std::FILE* out) {
    auto discarded = objstore::discardKeptUpload(client, deadline, space, object, settings);
    if (!discarded) return report.failure(discarded.failure().text());
    switch (*discarded) {
        case objstore::KeptUpload::none: write(out, "No upload kept for: " + address + "\n"); return 0;
        case objstore::KeptUpload::discarded: write(out, "Discarded the upload kept for: " + address + "\n"); return 0;
        case objstore::KeptUpload::busy:
            return report.failure("Another run is uploading, nothing discarded for: " + address);
    }
    return 1;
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
    // Every refusal of the command line comes before the client is made or the file opened, so
    // that a mistyped option sends nothing.
    auto line = parseCommandLine(argc, argv);
    if (!line) {
        write(out, line.failure().text() + "\n");
        return 1;
    }
    if (line->operands().size() != 4) {
        write(out, kUsageLine);
        return 1;
    }
    // With --json every outcome from here on is one line of JSON.
    const Report report(out, line->has("json"));
    // The option wins over the variable, which then is not looked at.
    std::string explicitType = line->value("content-type");
    if (explicitType.empty()) explicitType = environment(kContentTypeVariable);
    if (auto checked = checkExplicitContentType(explicitType); !checked) return report.failure(checked.failure().text());
    const std::string endpoint = line->operands()[0];
    const std::string space = line->operands()[1];
    const std::string object = line->operands()[2];
    const std::string path = line->operands()[3];
    const std::string contentType = uploadContentType(explicitType, object, path);
    auto options = uploadOptionsFrom(*line, contentType);
    if (!options) return report.failure(options.failure().text());
    const objstore::WriteConditions conditions{line->has("no-overwrite"), line->has("if-changed"), line->has("verify")};

    auto client = objstore::createStorageClient(endpoint, std::move(accessKey), std::move(secretKey), true);
    if (!client && line->has("json")) return report.failure(client.failure().text());
    if (!client) {
        write(err, localDateTime() + " " + withLineFeed(client.failure().text()));
        return 1;
    }
    auto deadline = objstore::Deadline::afterStall(kStallBound, kStallFloorBytes);
    const std::string address = "https://" + space + "." + endpoint + "/" + object;
    options->journal = journalSettings(environment, endpoint, line->has("resumable"), err);
    if (line->has("discard")) {
        return discardKept(**client, deadline, space, object, *options->journal, address, report, out);
    }

    auto input = objstore::openInputFile(path, deadline);
    if (!input) return report.failure(input.failure().text());
    if (!input->size && conditions.ifChanged) return report.failure(kStreamIfChanged);
    const objstore::InputFile opened = *input;
    const bool stream = !opened.size;
    const std::int64_t size = opened.size.value_or(0);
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
        [storage, deadline, space, object, opened, options = *options, conditions] {
            return objstore::publishObject(*storage, deadline, space, object, opened, options, conditions);
        },
        deadline, signals, progress ? &*progress : nullptr);
    if (supervised.signal != 0) {
        // Standard output carries results only.
        static_cast<void>(client->release());
        return 128 + supervised.signal;
    }
    auto& published = *supervised.result;
    // A failure's text has whatever came from outside made printable on one line
    // (objstore/printable.h).
    if (!published) return report.failure(published.failure().text());
    const int exitStatus = report.success(*published, address, contentType);
    ::close(opened.file.fd);
    return exitStatus;
}

}  // namespace cli
