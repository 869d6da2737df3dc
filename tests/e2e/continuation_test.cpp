// A multipart upload cut off (a SIGKILL at a chosen moment), then the same command again, against
// a service that keeps what the first run stored: the second run continues the upload, sends only
// what the service does not hold as the first run left it, and publishes the file byte for byte.
// Each test has a state directory of its own (XDG_STATE_HOME), where the journal is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/continuation_service.h"
#include "tests/e2e/multipart_service.h"
#include "tests/e2e/wire_fixture.h"

namespace {

using namespace std::chrono_literals;
using bench::ReceivedRequest;
using bench::ScriptedResponse;
using continuation::StoringService;
using multipart_service::partNumberOf;
using multipart_service::partsOf;
using multipart_service::stepsBesideParts;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kPart = 64 * kMiB;
// Three parts: two of 64 MiB and one of 1 MiB.
constexpr std::uint64_t kFileSize = 2 * kPart + kMiB;
constexpr int kPartCount = 3;

const char* const kListing = "GET /media/big.bin?max-parts=100&uploadId=upload-1";
using Kill = StoringService::Kill;
using Moment = std::chrono::steady_clock::time_point;

std::uint64_t partLength(int number, std::uint64_t size = kFileSize) {
    return number == kPartCount ? size - 2 * kPart : kPart;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string completion(const std::string& uploadId) { return "POST /media/big.bin?uploadId=" + uploadId; }
std::string abort(const std::string& uploadId) { return "DELETE /media/big.bin?uploadId=" + uploadId; }
const char* const kInitiate = "POST /media/big.bin?uploads=";
const char* const kLocation = "GET /media/?location=";

std::string partETagOf(const std::string& path, int number, std::uint64_t length) {
    return bench::md5OfFile(path, (number - 1) * kPart, length);
}

// One service that keeps what is stored, the tool run against it with a state directory of its
// own, and the readings of both.
class Scene {
    // First, so that they outlive the server's connections, which read the file.
    bench::Environment environment_;
    const std::string path_;
    const std::string journalDirectory_;

public:
    Scene(const bench::ServerCertificate& certificate, bench::Environment environment, std::string path,
          std::string stateHome)
        : environment_(std::move(environment)),
          path_(std::move(path)),
          journalDirectory_(stateHome + "/tarnbeck"),
          server_(certificate) {
        environment_["XDG_STATE_HOME"] = stateHome;
        server_.setHandler([this](const ReceivedRequest& request) { return service.answer(request); });
    }

    StoringService service{[this](int number, std::uint64_t length) { return partETagOf(path_, number, length); }};

    bench::RunResult run(const std::vector<std::string>& options = {}, bench::RunOptions runOptions = {}) {
        std::vector<std::string> args = options;
        for (const std::string& operand : {server_.hostPort(), std::string("media"), std::string("big.bin"), path_}) {
            args.push_back(operand);
        }
        auto started = runOptions.started;
        runOptions.started = [this, started](int pid) {
            service.tool = pid;
            if (started) started(pid);
        };
        return bench::runTarnbeck(args, environment_, runOptions);
    }

    const bench::TestServer& server() const { return server_; }
    std::string address() const { return "https://media." + server_.hostPort() + "/big.bin"; }
    // The requests that arrived from `since` on: those of a later run, whatever the earlier run
    // left unanswered (they are recorded when their connection ends).
    std::vector<ReceivedRequest> requestsSince(Moment since) const {
        std::vector<ReceivedRequest> later;
        for (auto& request : server_.requests()) {
            if (request.arrival >= since) later.push_back(std::move(request));
        }
        return later;
    }

    // The journals in the state directory (a directory in a journal's place counts too).
    std::vector<std::string> journals() const {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(journalDirectory_, error)) {
            if (entry.path().extension() == ".journal") found.push_back(entry.path().string());
        }
        return found;
    }

    // Waits until the journal holds the answered part `number`: the tool journals the parts as
    // they are answered, on a thread of its own.
    bool journaled(int number) const {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            auto found = journals();
            if (found.size() == 1 &&
                readAll(found[0]).find("\npart " + std::to_string(number) + " ") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // A first run in which part 1 is stored and answered and parts 2 and 3 never are; the tool
    // is sent `signal` once part 1 is journaled.
    bench::RunResult cutOffAfterTheFirstPart(int signal = SIGKILL, const std::vector<std::string>& options = {}) {
        holdPartsAfterTheFirst();
        std::thread signaller([this, signal] {
            if (journaled(1)) ::kill(service.tool.load(), signal);
        });
        auto first = run(options);
        signaller.join();
        service.revive();
        return first;
    }

    void holdPartsAfterTheFirst() {
        service.setIntercept([](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
            if (partNumberOf(request) < 2) return std::nullopt;
            return ScriptedResponse{.action = bench::Action::NeverAnswer};
        });
    }

    // The numbers of the parts sent from `since` on, in order, and the other requests.
    std::vector<int> partNumbersSince(Moment since) const {
        std::vector<int> numbers;
        for (const auto& part : partsOf(requestsSince(since))) numbers.push_back(partNumberOf(part));
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
    std::vector<std::string> stepsSince(Moment since) const { return stepsBesideParts(requestsSince(since)); }

    // The service stores the file as it now is, byte for byte: each part sent from `since` on
    // carried the file's bytes of its range, and the object is assembled from the
    // file's parts. Nothing is left in progress but `leftInProgress` uploads, and no journal.
    void expectPublishedWhole(Moment since, std::size_t leftInProgress = 0) const {
        const std::uint64_t size = std::filesystem::file_size(path_);
        for (const auto& part : partsOf(requestsSince(since))) {
            int number = partNumberOf(part);
            EXPECT_EQ(part.bodySha256, bench::sha256OfFile(path_, (number - 1) * kPart, partLength(number, size)))
                << number;
        }
        std::vector<std::string> etags;
        for (int number = 1; number <= kPartCount; ++number) {
            etags.push_back(partETagOf(path_, number, partLength(number, size)));
        }
        auto object = service.object();
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(object->etag, continuation::multipartETag(etags));
        EXPECT_EQ(object->size, size);
        EXPECT_EQ(service.uploadsInProgress(), leftInProgress);
        EXPECT_EQ(journals(), std::vector<std::string>{});
    }

    void expectSucceeded(const bench::RunResult& run, const std::string& err) const {
        EXPECT_EQ(run.out, "Successfully uploaded bytes: " + std::to_string(std::filesystem::file_size(path_)) +
                               "\nObject available at: " + address() + "\n");
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.exitStatus, 0);
    }

private:
    // Last, so that its connections end before what they use goes.
    bench::TestServer server_;
};

void expectKilled(const bench::RunResult& run) {
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(run.out, "");
}

class ContinuationTest : public wire::WireTest {
protected:
    std::string path = bench::makePatternFile(temp.file("big"), kFileSize);
    Scene scene{ca.issue(), environment(), path, temp.file("state")};
};

TEST_F(ContinuationTest, AKilledUploadIsContinuedByTheSameCommandWhereverItWasCutOff) {
    struct Case {
        const char* what;
        // The first run is killed when a request arrives, before or after it is carried out;
        // none: once part 1 is answered and journaled.
        StoringService::KillAt killAt;
        std::string err;
        std::vector<int> sent;
        std::vector<std::string> steps;
    };
    auto beforeAnyPart = [](const ReceivedRequest& request) {
        return partNumberOf(request) > 0 ? Kill::before : Kill::no;
    };
    auto atTheCompletion = [](Kill when) {
        return [when](const ReceivedRequest& request) {
            return request.method == "POST" && request.query() == "uploadId=upload-1" ? when : Kill::no;
        };
    };
    const Case cases[] = {
        {"a kill after the initiate, before any part is stored", beforeAnyPart,
         "continuing the upload: 0 of 3 parts already stored\n", {1, 2, 3},
         {kLocation, kListing, completion("upload-1")}},
        {"a kill in the middle of the parts", nullptr, "continuing the upload: 1 of 3 parts already stored\n", {2, 3},
         {kLocation, kListing, completion("upload-1")}},
        {"a kill after the last part, before the completion", atTheCompletion(Kill::before),
         "continuing the upload: 3 of 3 parts already stored\n", {}, {kLocation, kListing, completion("upload-1")}},
        // The listing finds no upload; the HEAD shows the object the journal's parts make.
        {"a kill after the completion, before the journal is removed", atTheCompletion(Kill::after), "", {},
         {kLocation, kListing, "HEAD /media/big.bin"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene fresh{ca.issue(), environment(), path, temp.file("state-" + std::to_string(++index))};
        bench::RunResult first;
        if (c.killAt) {
            fresh.service.setKillAt(c.killAt);
            first = fresh.run();
            fresh.service.revive();
        } else {
            first = fresh.cutOffAfterTheFirstPart();
        }
        expectKilled(first);
        const Moment before = std::chrono::steady_clock::now();

        auto second = fresh.run();

        fresh.expectSucceeded(second, c.err);
        EXPECT_EQ(fresh.partNumbersSince(before), c.sent);
        EXPECT_EQ(fresh.stepsSince(before), c.steps);
        fresh.expectPublishedWhole(before);
    }
}

// Puts the file's modification time back, as a copy that keeps times (cp -p, rsync -t) does.
void setModified(const std::string& path, const timespec& modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec modifiedOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mtim;
}

TEST_F(ContinuationTest, WhatTheSecondRunFindsDecidesWhatItKeeps) {
    struct Case {
        const char* what;
        // Done between the runs, with the file's path and the first run's journal.
        std::function<void(Scene&, const std::string& file, const std::string& journal)> change;
        std::string err;  // %J stands for the journal's path
        std::vector<int> sent;
        std::vector<std::string> steps;
        std::size_t leftInProgress = 0;
    };
    const Case cases[] = {
        // The file's identity differs: the journal's upload is aborted, a new one starts.
        {"the file grew",
         [](Scene&, const std::string& file, const std::string&) { std::ofstream(file, std::ios::app) << "more"; }, "",
         {1, 2, 3}, {kLocation, abort("upload-1"), kInitiate, completion("upload-2")}},
        {"the file was only touched",
         [](Scene&, const std::string& file, const std::string&) { setModified(file, {0, UTIME_NOW}); }, "", {1, 2, 3},
         {kLocation, abort("upload-1"), kInitiate, completion("upload-2")}},
        // The identity is the same; the stored part's MD5 no longer is its bytes'.
        {"the file's bytes changed at the same size and modification time",
         [](Scene&, const std::string& file, const std::string&) {
             const timespec modified = modifiedOf(file);
             std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "other first bytes";
             setModified(file, modified);
         },
         "continuing the upload: 1 of 3 parts already stored\n", {1, 2, 3},
         {kLocation, kListing, completion("upload-1")}},
        {"the service no longer holds the upload",
         [](Scene& scene, const std::string&, const std::string&) { scene.service.forget("upload-1"); }, "", {1, 2, 3},
         {kLocation, kListing, kInitiate, completion("upload-2")}},
        {"a part listed with another ETag than the journal's",
         [](Scene& scene, const std::string&, const std::string&) {
             scene.service.restamp("upload-1", 1, "0123456789abcdef0123456789abcdef");
         },
         "continuing the upload: 0 of 3 parts already stored\n", {1, 2, 3},
         {kLocation, kListing, completion("upload-1")}},
        // A listing that never moves on is no listing: the upload it would continue is aborted.
        {"a listing whose next page is the same page",
         [](Scene& scene, const std::string&, const std::string&) {
             scene.service.setIntercept([](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
                 if (request.method != "GET" || request.query().find("uploadId=") == std::string::npos) {
                     return std::nullopt;
                 }
                 return bench::xmlResponse(200, "<ListPartsResult><IsTruncated>true</IsTruncated>"
                                                "<NextPartNumberMarker>0</NextPartNumberMarker></ListPartsResult>");
             });
         },
         "", {1, 2, 3}, {kLocation, kListing, abort("upload-1"), kInitiate, completion("upload-2")}},
        // The journal names no upload that can be trusted: the first upload is left alone.
        {"a corrupt journal",
         [](Scene&, const std::string&, const std::string& journal) {
             std::fstream(journal, std::ios::in | std::ios::out | std::ios::binary) << "tarnbeck upload journal 2";
         },
         "unreadable upload journal %J: its check does not match; the upload starts afresh\n", {1, 2, 3},
         {kLocation, kInitiate, completion("upload-2")}, 1},
        {"a journal that cannot be read",
         [](Scene&, const std::string&, const std::string& journal) {
             std::filesystem::remove(journal);
             std::filesystem::create_directory(journal);
             bench::writeFile(journal + "/inside", "");
         },
         "unreadable upload journal %J: is a directory; the upload starts afresh\n", {1, 2, 3},
         {kLocation, kInitiate, completion("upload-2")}, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++index;
        const std::string file = bench::makePatternFile(temp.file("big-" + std::to_string(index)), kFileSize);
        Scene fresh{ca.issue(), environment(), file, temp.file("state-" + std::to_string(index))};
        expectKilled(fresh.cutOffAfterTheFirstPart());
        ASSERT_EQ(fresh.journals().size(), 1U);
        const std::string journal = fresh.journals()[0];
        c.change(fresh, file, journal);
        const Moment before = std::chrono::steady_clock::now();

        auto second = fresh.run();

        std::string err = c.err;
        if (auto at = err.find("%J"); at != std::string::npos) err.replace(at, 2, journal);
        fresh.expectSucceeded(second, err);
        EXPECT_EQ(fresh.partNumbersSince(before), c.sent);
        EXPECT_EQ(fresh.stepsSince(before), c.steps);
        if (std::filesystem::is_directory(journal)) std::filesystem::remove_all(journal);
        fresh.expectPublishedWhole(before, c.leftInProgress);
    }
}

TEST_F(ContinuationTest, AListingOfManyPagesIsReadToItsEnd) {
    // A service pages its listing at 1000 parts; this one at one, so that three parts take three
    // pages, each asked for after the last number of the one before.
    scene.service.setKillAt([](const ReceivedRequest& request) {
        return request.method == "POST" && request.query() == "uploadId=upload-1" ? Kill::before : Kill::no;
    });
    expectKilled(scene.run());
    scene.service.revive();
    scene.service.setPageSize(1);
    const Moment before = std::chrono::steady_clock::now();

    auto second = scene.run();

    scene.expectSucceeded(second, "continuing the upload: 3 of 3 parts already stored\n");
    EXPECT_EQ(scene.partNumbersSince(before), std::vector<int>{});
    EXPECT_EQ(scene.stepsSince(before),
              (std::vector<std::string>{kLocation, kListing,
                                        "GET /media/big.bin?max-parts=100&part-number-marker=1&uploadId=upload-1",
                                        "GET /media/big.bin?max-parts=100&part-number-marker=2&uploadId=upload-1",
                                        completion("upload-1")}));
    scene.expectPublishedWhole(before);
}

TEST_F(ContinuationTest, ASecondRunWhileTheFirstHoldsTheJournalUploadsOnItsOwnAndLeavesTheFirstsAlone) {
    // The first run stays held in its parts; the second uploads beside it, without a journal.
    scene.service.setIntercept([](const ReceivedRequest& request) -> std::optional<ScriptedResponse> {
        if (partNumberOf(request) < 2 || request.query().find("uploadId=upload-1") == std::string::npos) {
            return std::nullopt;
        }
        return ScriptedResponse{.action = bench::Action::NeverAnswer};
    });
    std::atomic<int> firstTool = 0;
    bench::RunResult first;
    std::thread firstRun([&] { first = scene.run({}, {.started = [&](int pid) { firstTool = pid; }}); });
    ASSERT_TRUE(scene.journaled(1));
    const Moment before = std::chrono::steady_clock::now();

    auto second = scene.run();

    scene.expectSucceeded(second, "");
    EXPECT_EQ(scene.partNumbersSince(before), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(scene.stepsSince(before), (std::vector<std::string>{kLocation, kInitiate, completion("upload-2")}));
    // Nor is the first run's upload discarded under it.
    const Moment discarding = std::chrono::steady_clock::now();
    auto discard = scene.run({"--discard"});
    EXPECT_EQ(discard.out, "Another run is uploading, nothing discarded for: " + scene.address() + "\n");
    EXPECT_EQ(discard.exitStatus, 1);
    EXPECT_EQ(scene.stepsSince(discarding), std::vector<std::string>{});
    ::kill(firstTool.load(), SIGKILL);
    firstRun.join();
    expectKilled(first);
    // The first run's journal is as it left it: a third run continues the first upload.
    scene.service.revive();
    const Moment third = std::chrono::steady_clock::now();
    scene.expectSucceeded(scene.run(), "continuing the upload: 1 of 3 parts already stored\n");
    EXPECT_EQ(scene.partNumbersSince(third), (std::vector<int>{2, 3}));
    scene.expectPublishedWhole(third);
}

TEST_F(ContinuationTest, WithResumableAnInterruptionOrAStallKeepsTheUploadForTheNextRun) {
    const std::string kept =
        "the upload is kept: 1 of 3 parts stored, billed until the upload is continued or discarded; run the same "
        "command again to continue it, or with --discard in front of the operands to discard it\n";
    struct Case {
        const char* what;
        int signal;  // 0: none, the parts stall
        int exitStatus;
    };
    const Case cases[] = {{"Ctrl-C", SIGINT, 130}, {"a stall", 0, 1}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++index;
        Scene fresh{ca.issue(), environment(), path, temp.file("state-" + std::to_string(index))};
        bench::RunResult first;
        if (c.signal != 0) {
            first = fresh.cutOffAfterTheFirstPart(c.signal, {"--resumable"});
        } else {
            fresh.holdPartsAfterTheFirst();
            first = fresh.run({"--resumable"});
            fresh.service.revive();
        }

        EXPECT_EQ(first.exitStatus, c.exitStatus);
        EXPECT_EQ(first.err, kept);
        if (c.signal == 0) {
            // Whichever of the stalled parts reached the gatherer first.
            const std::string url = fresh.server().url() + "/media/big.bin?partNumber=";
            EXPECT_TRUE(first.out == "Put " + url + "2&uploadId=upload-1: context deadline exceeded\n" ||
                        first.out == "Put " + url + "3&uploadId=upload-1: context deadline exceeded\n")
                << first.out;
        } else {
            EXPECT_EQ(first.out, "");
        }
        // Nothing aborted: the upload and its journal are there for the next run.
        EXPECT_EQ(fresh.stepsSince({}), (std::vector<std::string>{kLocation, kInitiate}));
        EXPECT_EQ(fresh.service.uploadsInProgress(), 1U);
        const Moment before = std::chrono::steady_clock::now();

        auto second = fresh.run();

        fresh.expectSucceeded(second, "continuing the upload: 1 of 3 parts already stored\n");
        EXPECT_EQ(fresh.partNumbersSince(before), (std::vector<int>{2, 3}));
        fresh.expectPublishedWhole(before);
    }
}

TEST_F(ContinuationTest, WithoutResumableAnInterruptionAbortsTheUploadAndItsJournalGoesWithIt) {
    auto first = scene.cutOffAfterTheFirstPart(SIGINT);

    EXPECT_EQ(first.exitStatus, 130);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(scene.stepsSince({}), (std::vector<std::string>{kLocation, kInitiate, abort("upload-1")}));
    EXPECT_EQ(scene.service.uploadsInProgress(), 0U);
    EXPECT_EQ(scene.journals(), std::vector<std::string>{});
}

TEST_F(ContinuationTest, DiscardAbortsTheKeptUploadAndForgetsItWithoutPublishing) {
    expectKilled(scene.cutOffAfterTheFirstPart());
    const Moment before = std::chrono::steady_clock::now();

    auto discarded = scene.run({"--discard"});

    EXPECT_EQ(discarded.out, "Discarded the upload kept for: " + scene.address() + "\n");
    EXPECT_EQ(discarded.err, "");
    EXPECT_EQ(discarded.exitStatus, 0);
    EXPECT_EQ(scene.stepsSince(before), (std::vector<std::string>{kLocation, abort("upload-1")}));
    EXPECT_EQ(scene.partNumbersSince(before), std::vector<int>{});
    EXPECT_EQ(scene.service.uploadsInProgress(), 0U);
    EXPECT_FALSE(scene.service.object().has_value());
    EXPECT_EQ(scene.journals(), std::vector<std::string>{});
    const Moment again = std::chrono::steady_clock::now();

    auto nothing = scene.run({"--discard"});

    EXPECT_EQ(nothing.out, "No upload kept for: " + scene.address() + "\n");
    EXPECT_EQ(nothing.exitStatus, 0);
    EXPECT_EQ(scene.stepsSince(again), std::vector<std::string>{});
}

TEST_F(ContinuationTest, AFileSentInOneRequestDiscardsTheUploadAnEarlierRunKeptForTheObject) {
    expectKilled(scene.cutOffAfterTheFirstPart());
    // The object is now published from a small file, which no multipart upload continues.
    bench::writeFile(path, "small now");
    const Moment before = std::chrono::steady_clock::now();

    auto second = scene.run();

    scene.expectSucceeded(second, "");
    EXPECT_EQ(scene.stepsSince(before), (std::vector<std::string>{kLocation, abort("upload-1"), "PUT /media/big.bin"}));
    EXPECT_EQ(scene.service.object()->size, 9U);
    EXPECT_EQ(scene.service.uploadsInProgress(), 0U);
    EXPECT_EQ(scene.journals(), std::vector<std::string>{});
}

}  // namespace
