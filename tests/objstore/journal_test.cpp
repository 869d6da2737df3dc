/*
 * Checks an upload's journal on two levels: the text a record is written as and read back from,
 * and the locked file that keeps it. The text tests start from sampleRecord and edit what it
 * yields, computing the closing check anew where a case has to get past it. The file tests work in
 * a directory below a temporary one: a lock comes first, the record is written and read through
 * the handle it returns, and dropping the handle gives the lock up. The last test derives that
 * directory from environment values alone.
 */
#include "objstore/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "objstore/digest.h"
#include "tests/bench/files.h"

namespace objstore {
namespace {

// 67108864 bytes, the number that the tables below spell out in digits when they edit a journal's
// text.
constexpr std::int64_t kPart = 64 << 20;

JournalRecord sampleRecord() {
    JournalRecord record;
    // Both are the service's opaque text, blanks and all; each takes the rest of its line.
    record.uploadId = "2~x7/Tq+r= with blanks";
    // The third number agrees with the layout on the next line: two parts of kPart bytes and a
    // last one of 5 make 2 * kPart + 5.
    record.file = {2049, 1234567, 2 * kPart + 5, 1798761600, 123456789};
    record.layout = {3, kPart, 5};
    record.headersDigest = std::string(64, 'a');
    record.completionSent = true;
    // Part 2 is absent, so reading back has to keep the numbers 1 and 3 and not count the parts
    // afresh. Each length must be the one the layout gives: kPart for part 1, and 5 for part 3,
    // which is the last.
    record.parts[1] = {kPart, "9e107d9d372bb6826bd81d3542a419d6"};
    record.parts[3] = {5, "W/\"weak etag\""};
    return record;
}

// A journal's text after its check line is made right, as only a crafted journal has it.
std::string checked(const std::string& body) { return body + "check " + sha256Hex(body) + "\n"; }

// Takes what stands before the check line. Searching from the end finds that line even if the same
// word came up earlier in the body.
std::string bodyOf(const std::string& text) { return text.substr(0, text.rfind("check ")); }

TEST(JournalText, ReadsBackEveryFieldItWrites) {
    const JournalRecord record = sampleRecord();
    auto read = readJournalText(journalText(record));
    ASSERT_TRUE(read) << read.failure().text();
    EXPECT_EQ(read->uploadId, record.uploadId);
    EXPECT_EQ(read->file, record.file);
    EXPECT_EQ(read->layout.partCount, 3);
    EXPECT_EQ(read->layout.partSize, kPart);
    EXPECT_EQ(read->layout.lastPartSize, 5);
    EXPECT_EQ(read->headersDigest, record.headersDigest);
    EXPECT_TRUE(read->completionSent);
    ASSERT_EQ(read->parts.size(), 2U);
    EXPECT_EQ(read->parts.at(1).etag, "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(read->parts.at(3).etag, "W/\"weak etag\"");
    EXPECT_EQ(read->parts.at(3).length, 5);
}

TEST(JournalText, RefusesAJournalThatFailsAnyCheck) {
    const std::string good = journalText(sampleRecord());
    const std::string body = bodyOf(good);
    // Edits the first match and then makes the check right again, so that the reader gets past the
    // check and has to find the fault in the line itself. `from` must occur in the body, as
    // replace throws when find has come back with npos.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = body;
        changed.replace(changed.find(from), from.size(), to);
        return checked(changed);
    };
    struct Case {
        const char* what;
        std::string text;
        std::string reason;
    };
    // The first three texts fail at the check, before their lines matter: altering one byte turns
    // 1234567 into 7234567, still a number, yet the digest no longer fits. The later rows carry a
    // right check and are refused for what a line says.
    const Case cases[] = {
        {"cut short, as a write the system lost", good.substr(0, good.size() / 2), "its check does not match"},
        {"a byte altered", std::string(good).replace(good.find("1234567"), 1, "7"), "its check does not match"},
        {"empty", "", "its check does not match"},
        {"a later format", replaced("journal 1\n", "journal 2\n"), "another format"},
        {"a part beyond the layout", replaced("part 3 5 ", "part 4 5 "), "a number out of place"},
        {"a part of another length than its layout's", replaced("part 3 5 ", "part 3 6 "),
         "a part of another length than its layout's"},
        {"a part written twice", checked(body + "part 1 67108864 x\n"), "a part written twice"},
        {"a number with a sign", replaced("part 3 5 ", "part +3 5 "), "a number out of place"},
        {"a nanosecond count beyond a second", replaced("123456789", "1234567890"), "a number out of place"},
        {"a control character in an ETag", replaced("weak etag", "weak\tetag"), "a malformed ETag"},
        {"an empty upload id", replaced("upload 2~x7/Tq+r= with blanks", "upload "), "a malformed upload id"},
        {"a line missing", replaced("completion 1\n", ""), "no completion line where one belongs"},
        {"a line out of place", checked(body + "note hello\n"), "a line out of place"},
        {"a last part longer than the others", replaced("layout 3 67108864 5", "layout 3 5 6"),
         "a last part longer than the others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = readJournalText(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.failure().text(), c.reason);
    }
}

class JournalFileTest : public bench::TempDirTest {
protected:
    // Naming the directory creates nothing. It comes into being with the first lock, which lets a
    // test see whether a mere search has made it.
    JournalSettings settings{temp.file("state") + "/tarnbeck", "objects.example:443", false, nullptr};
};

TEST_F(JournalFileTest, IsNamedByADigestAndKeptForItsOwnerAlone) {
    // Used as a path, this name would climb out of the directory and carry a line break into a
    // file name. The parent compared below shows that the journal stays directly inside.
    auto journal = Journal::lock(settings, "media", "../../etc/passwd\n");
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(journal->write(sampleRecord()));

    const std::filesystem::path path = journal->path();
    EXPECT_EQ(path.parent_path(), settings.directory);
    // 32 characters of digest and the 8 of the suffix make a name of 40.
    EXPECT_EQ(path.filename().string().size(), 32 + std::string(".journal").size()) << path;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask keeps the nine permission bits and drops the file type, which st_mode holds as
    // well.
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(settings.directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);
    auto previous = journal->previous();
    // Two things are asked here: whether the reading went well, and whether it found a record.
    ASSERT_TRUE(previous && previous->has_value());
    EXPECT_EQ((*previous)->uploadId, sampleRecord().uploadId);

    // Nothing but the journal and its lock, and once removed and unlocked, nothing at all.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(settings.directory)) ++entries;
    EXPECT_EQ(entries, 2U);
    journal->remove();
    journal.reset();
    EXPECT_TRUE(std::filesystem::is_empty(settings.directory));
}

TEST_F(JournalFileTest, OneRunAtATimeHoldsAnObjectsJournal) {
    auto first = Journal::lock(settings, "media", "big.bin");
    ASSERT_TRUE(first.has_value());
    // Starts as the opposite of the expected value, so that a lock which leaves it unwritten fails
    // the test.
    bool heldElsewhere = false;
    EXPECT_FALSE(Journal::lock(settings, "media", "big.bin", &heldElsewhere).has_value());
    EXPECT_TRUE(heldElsewhere);
    // Another object, or the same one at another endpoint, has a journal of its own.
    EXPECT_TRUE(Journal::lock(settings, "media", "other.bin").has_value());
    JournalSettings elsewhere = settings;
    elsewhere.endpoint = "objects.example:8443";
    EXPECT_TRUE(Journal::lock(elsewhere, "media", "big.bin").has_value());

    // Dropping the handle is what frees the object: the call that failed above now succeeds.
    first.reset();
    EXPECT_TRUE(Journal::lock(settings, "media", "big.bin").has_value());
}

TEST_F(JournalFileTest, LookingForAnEarlierRunsJournalMakesNothing) {
    EXPECT_FALSE(Journal::lockExisting(settings, "media", "big.bin").has_value());
    EXPECT_FALSE(std::filesystem::exists(settings.directory));

    auto written = Journal::lock(settings, "media", "big.bin");
    ASSERT_TRUE(written && written->write(sampleRecord()));
    // Another object has none, and looking for it leaves nothing behind.
    EXPECT_FALSE(Journal::lockExisting(settings, "media", "other.bin").has_value());
    // Released first, so that the search below stands for a later run that finds what an earlier
    // one left.
    written.reset();
    auto found = Journal::lockExisting(settings, "media", "big.bin");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found->previous())->uploadId, sampleRecord().uploadId);
    found->remove();
    found.reset();
    EXPECT_TRUE(std::filesystem::is_empty(settings.directory));
}

TEST_F(JournalFileTest, NoJournalIsKeptInADirectoryOthersCanReach) {
    std::filesystem::create_directories(settings.directory);
    // The mode is set by chmod because, unlike the mode of a newly made directory, it is not
    // narrowed by the process's umask.
    ASSERT_EQ(::chmod(settings.directory.c_str(), 0770), 0);
    bool heldElsewhere = true;
    EXPECT_FALSE(Journal::lock(settings, "media", "big.bin", &heldElsewhere).has_value());
    // Tells this refusal apart from the one where another run holds the lock, which sets the flag
    // to true.
    EXPECT_FALSE(heldElsewhere);

    JournalSettings relative = settings;
    // A relative directory would mean another place in each working directory, so a later run
    // could miss the journal.
    relative.directory = "state/tarnbeck";
    EXPECT_FALSE(Journal::lock(relative, "media", "big.bin").has_value());
}

TEST(JournalDirectory, IsTheStateHomesOrHomesAbsoluteDirectory) {
    struct Case {
        const char* stateHome;
        const char* home;
        const char* directory;
    };
    const Case cases[] = {
        {"/var/state", "/home/ada", "/var/state/tarnbeck"},
        {"", "/home/ada", "/home/ada/.local/state/tarnbeck"},
        // A relative state home is ignored, as if unset.
        {"state", "/home/ada", "/home/ada/.local/state/tarnbeck"},
        {"", "", ""},
        {"", "home", ""},
    };
    for (const Case& c : cases) {
        // Hands the row's values to journalDirectory in place of the real environment, so the
        // result does not depend on the machine. Each name other than XDG_STATE_HOME gets the home
        // value.
        auto environment = [&](const char* name) {
            return std::string(std::string_view(name) == "XDG_STATE_HOME" ? c.stateHome : c.home);
        };
        EXPECT_EQ(journalDirectory(environment), c.directory) << c.stateHome << " " << c.home;
    }
}

}  // namespace
}  // namespace objstore
