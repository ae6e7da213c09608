// The history file in-process: a replacement that fails at any step (the
// fsync of the new file, the rename, as a kill just before it would leave
// things, a read of the old file) keeps the old history whole and leaves
// no temporary file behind; the bound, the escaping, the running entries
// and what killed runs left.
#include "process.h"
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// renameat, fsync and read fail while these are set; linked with
// --wrap=renameat,fsync,read.
static bool failRename = false;
static bool failFsync = false;
static bool failRead = false;
// The linker's --wrap sends calls to renameat in the objects it links to __wrap_renameat and gives
// the library's own function the name __real_renameat. Both need C linkage, since the linker
// matches these exact names and a mangled one would not be found.
extern "C" int __real_renameat(int fromDirectory, const char *from, int toDirectory,
                               const char *to);
extern "C" int __wrap_renameat(int fromDirectory, const char *from, int toDirectory,
                               const char *to) {
    // A failing call returns before the real one, so nothing on disk changes. EIO is the errno the
    // tests expect to see after AppendHistory, which therefore has to survive any cleanup done on
    // the way out.
    if (failRename) {
        errno = EIO;
        return -1;
    }
    return __real_renameat(fromDirectory, from, toDirectory, to);
}
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    if (failFsync) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}
extern "C" ssize_t __real_read(int fd, void *buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t count) {
    // The fault is for the whole process, not for one file: any read that goes through the wrapped
    // symbol fails while the flag is set. The tests therefore clear it before they look at the
    // history themselves.
    if (failRead) {
        errno = EIO;
        return -1;
    }
    return __real_read(fd, buffer, count);
}

namespace {

// Builds a complete entry that differs only by outcome: HISTORY_SUCCESS gets its text and no
// reason, any other value the text and reason of a refusal. Tests change single fields afterwards.
HistoryEntry Entry(int32_t outcome) {
    HistoryEntry entry;
    // Fields not set below stay zero or null, and tests rely on it: a null Signer reads back as
    // "unsigned", and a zero ApplicationAnswers as HISTORY_APP_NOT_ASKED.
    memset(&entry, 0, sizeof entry);
    entry.Time = 1797552000; // 2026-12-18T00:00:00Z
    ReadBootId(entry.Boot);
    NewRunId(entry.Run); // each entry a run of its own
    // Ten bytes are the nine characters of the path and its NUL.
    memcpy(entry.Bus, "/dev/i2c5", 10);
    // The seven-bit address. Lines carry it shifted left by one in hex: 0x50 << 1 is 0xa0, written
    // as "a0".
    entry.Address = 0x50;
    entry.Outcome = outcome;
    // Text and Reason are borrowed pointers. String literals live as long as the program, so the
    // entry can be returned by value.
    entry.Text = outcome == HISTORY_SUCCESS ? "success" : "another update is already running";
    entry.Reason = outcome == HISTORY_SUCCESS ? nullptr : "busy";
    return entry;
}

// A good first append gives the file a known content. The second fails at the rename and must
// leave those bytes as they were, then the same entry is appended again without the fault.
TEST(HistoryFile, AFailedReplacementKeepsTheOldHistory) {
    unlink(HISTORY_FILE_PATH);
    HistoryEntry first = Entry(HISTORY_SUCCESS);
    ASSERT_EQ(AppendHistory(&first), 0);
    const std::string before = testproc::ReadFile(HISTORY_FILE_PATH);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // members after the outcome are left open.
    EXPECT_EQ(before.rfind("{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":"
                           "\"a0\",\"outcome\":\"success\"",
                           0),
              0u)
        << before;
    failRename = true;
    HistoryEntry second = Entry(HISTORY_REFUSED);
    EXPECT_EQ(AppendHistory(&second), -1);
    EXPECT_EQ(errno, EIO);
    failRename = false;
    EXPECT_EQ(testproc::ReadFile(HISTORY_FILE_PATH), before);
    // grep -c exits with 1 when no line matches, and 256 is the wait status of that exit (1 << 8).
    // A temporary file still there would make grep exit with 0.
    EXPECT_EQ(testproc::RunHost("ls /var/lib/tolvane | grep -c 'history.new'"), 256);
    ASSERT_EQ(AppendHistory(&second), 0);
    std::string after = testproc::ReadFile(HISTORY_FILE_PATH);
    EXPECT_EQ(after.substr(0, before.size()), before);
    // The search starts where the old content ended, so only the newly added line can satisfy it.
    EXPECT_NE(after.find("\"reason\":\"busy\"", before.size()), std::string::npos) << after;
}

// Splits the history at its newlines and returns the lines without them. Bytes after the last
// newline are not returned, and a missing or empty history gives no lines to take front() or
// back() of, so callers make sure of at least one first.
std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = testproc::ReadFile(HISTORY_FILE_PATH);
    // end is set in the condition and used by the step. For "a\nb" the first pass takes "a", the
    // next starts at "b", finds no newline and stops.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The bound crossed one entry at a time: the newest HISTORY_MAX_ENTRIES
// stay, the oldest go first, whatever the count.
TEST(HistoryFile, KeepsTheNewestEntriesAtEachCount) {
    unlink(HISTORY_FILE_PATH);
    HistoryEntry entry = Entry(HISTORY_REFUSED);
    // Three entries past the bound show that dropping goes on one by one, not just at the first
    // overflow. The same entry is appended each time with a new time, which is how the lines are
    // told apart.
    for (int32_t n = 1; n <= HISTORY_MAX_ENTRIES + 3; ++n) {
        entry.Time = 1797552000 + n;
        ASSERT_EQ(AppendHistory(&entry), 0);
        // Reading and splitting the file is left out until one entry below the bound. The checks
        // then run for the five counts from HISTORY_MAX_ENTRIES - 1 to HISTORY_MAX_ENTRIES + 3.
        if (n < HISTORY_MAX_ENTRIES - 1)
            continue;
        SCOPED_TRACE(n);
        std::vector<std::string> lines = Lines();
        int32_t kept = n < HISTORY_MAX_ENTRIES ? n : HISTORY_MAX_ENTRIES;
        // Stops the test on a wrong count, so that front() below is not called on an empty vector.
        ASSERT_EQ(static_cast<int32_t>(lines.size()), kept);
        // Each second of the times is an entry: the first kept is n - kept + 1.
        char first[32];
        // At n = HISTORY_MAX_ENTRIES + 3, kept is HISTORY_MAX_ENTRIES and the first entry left is
        // number 4: numbers 1 to 3 are gone. Below the bound n equals kept and the first is number
        // 1.
        time_t when = 1797552000 + (n - kept + 1);
        // gmtime, since the lines hold UTC; local time would make the result depend on the host's
        // zone. The text takes 30 characters and a NUL, which fits in the 32 bytes.
        strftime(first, sizeof first, "{\"time\":\"%Y-%m-%dT%H:%M:%SZ\"", gmtime(&when));
        EXPECT_EQ(lines.front().rfind(first, 0), 0u) << lines.front();
    }
}

// Texts of any bytes make lines that are the program's own JSON, of one
// line each and within the line bound.
TEST(HistoryFile, EveryTextIsEscapedAndBounded) {
    unlink(HISTORY_FILE_PATH);
    const std::string odd =
        std::string("a\"b\\c") + '\x01' + '\x1b' + "[2J" + '\x7f' + '\xff' + "\n\r\tz";
    // Escaping doubles each quote, so this text would need 10000 bytes in the line. It has to be
    // cut between escapes, never after a lone backslash, or the line would not be valid JSON.
    const std::string quotes(5000, '"');
    const std::string longPath = "/etc/tolvane/keys/" + std::string(400, 'k') + ".pem";
    struct {
        const char *name;
        std::string text;
        std::string signer;
        // Looked for as a substring. For the two long values it is only their beginning, so the
        // test does not fix where they are cut.
        std::string expected; // in the line
    } const cases[] = {
        {"quotes, backslashes, control bytes and bytes from 0x7F", odd, "",
         "\"text\":\"a\\\"b\\\\c\\u0001\\u001b[2J??\\u000a\\u000d\\u0009z\""},
        {"a text far longer than a line", quotes, "", "\"text\":\"\\\""},
        {"a long key path", "success", longPath, "\"signer\":\"/etc/tolvane/keys/kkk"},
    };
    // Entries point into the strings of the case, which must outlive the append. The loop variable
    // is a reference to the array, so no temporary copy is involved.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEntry entry = Entry(HISTORY_REFUSED);
        entry.Text = c.text.c_str();
        entry.Signer = c.signer.empty() ? nullptr : c.signer.c_str();
        ASSERT_EQ(AppendHistory(&entry), 0);
        const std::string line = Lines().back();
        // The line is counted here without its newline. Being strictly below HISTORY_LINE_MAX
        // leaves room for that newline within the bound.
        EXPECT_LT(line.size(), static_cast<size_t>(HISTORY_LINE_MAX));
        EXPECT_TRUE(HistoryLineIsOurs(line.data(), line.size())) << line;
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    }
    EXPECT_EQ(Lines().size(), 3u) << "no entry was dropped as not ours";
}

// The line rule itself: what the program writes, and nothing else.
TEST(HistoryFile, OnlyTheProgramsOwnLinesAreOurs) {
    // A valid line that most cases below alter in one place. Cutting its last byte removes the
    // closing brace, so that a further member can be added and the object closed again.
    const std::string ours =
        "{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":"
        "\"a0\",\"outcome\":\"success\",\"code\":null,\"chip\":{\"silicon_id\":"
        "\"0x1e095069\",\"silicon_revision\":3}}";
    struct {
        const char *name;
        std::string line;
        bool isOurs;
    } const cases[] = {
        {"ours", ours, true},
        {"a NUL", ours.substr(0, 20) + std::string(1, '\0') + ours.substr(21), false},
        {"an escape byte", ours.substr(0, 40) + "\x1b" + ours.substr(41), false},
        {"cut short", ours.substr(0, ours.size() - 1), false},
        {"trailing bytes", ours + " ", false},
        {"no address", "{\"time\":\"x\",\"bus\":\"/dev/i2c5\",\"outcome\":\"success\"}", false},
        {"not ours at all", "[1,2,3]", false},
        {"a bad escape", "{\"time\":\"\\q\",\"bus\":\"b\",\"address\":\"a0\",\"outcome\":\"o\"}",
         false},
        {"too long", ours.substr(0, ours.size() - 1) + ",\"x\":\"" + std::string(1100, 'y') + "\"}",
         false},
        {"a member of a newer tolvane", ours.substr(0, ours.size() - 1) + ",\"x\":{\"y\":1}}",
         true},
        {"a member twice", ours.substr(0, ours.size() - 1) + ",\"code\":null}", false},
        {"an escape the program never writes",
         ours.substr(0, ours.size() - 1) + ",\"text\":\"a\\nb\"}", false},
        {"a printable byte escaped", ours.substr(0, ours.size() - 1) + ",\"text\":\"\\u0041\"}",
         false},
        {"a NUL escaped", ours.substr(0, ours.size() - 1) + ",\"text\":\"\\u0000\"}", false},
        {"a minus zero", ours.substr(0, ours.size() - 1) + ",\"pid\":-0}", false},
        {"a member of another type", ours.substr(0, ours.size() - 1) + ",\"pid\":\"1\"}", false},
        {"no bus name",
         "{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"i2c5\",\"address\":"
         "\"a0\",\"outcome\":\"success\"}",
         false},
        {"an outcome of no run",
         "{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\","
         "\"address\":\"a0\",\"outcome\":\"done\"}",
         false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HistoryLineIsOurs(c.line.data(), c.line.size()), c.isOurs) << c.name;
}

// An update's running entry is replaced by its outcome; one that a killed
// run left is marked interrupted by the next update, never by a refusal.
TEST(HistoryFile, RunningEntriesEndAsOutcomeOrInterrupted) {
    unlink(HISTORY_FILE_PATH);
    // This orphan names address a2, while the update below is for a0. It is marked all the same,
    // so the marking is not limited to the address being updated. It also has no boot or run
    // member.
    const std::string orphan =
        "{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a2\","
        "\"outcome\":\"running\",\"code\":null,\"text\":\"running\",\"reason\":null,"
        "\"duration_ms\":0,\"pid\":1,\"chip\":null}\n";
    ASSERT_TRUE(testproc::WriteFile(HISTORY_FILE_PATH, orphan));
    HistoryEntry refused = Entry(HISTORY_REFUSED);
    ASSERT_EQ(AppendHistory(&refused), 0);
    EXPECT_NE(Lines().front().find("\"outcome\":\"running\""), std::string::npos)
        << "a refused run leaves the running one alone";

    HistoryEntry update = Entry(HISTORY_SUCCESS);
    // StartHistory writes a running line although the Outcome in the entry is already
    // HISTORY_SUCCESS. The same entry is later given to AppendHistory to end the run.
    ASSERT_EQ(StartHistory(&update), 0);
    std::vector<std::string> lines = Lines();
    // The orphan, the refusal and the new running line, in that order: marking the orphan changes
    // it where it stands.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"outcome\":\"interrupted\",\"code\":null,\"text\":\"ended "
                            "without a verdict\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[2].find("\"outcome\":\"running\""), std::string::npos) << lines[2];
    // A run refused while this one updates (another process) adds its line
    // after.
    pid_t other = fork();
    // In the child the value is 0 and passes, so only a failed fork stops here, in the parent.
    ASSERT_GE(other, 0);
    // The child leaves with _exit, so it runs no exit handlers, flushes no copied stdio buffers
    // and does not go on with the tests. Its exit code carries the result of the append to the
    // parent.
    if (other == 0)
        _exit(AppendHistory(&refused) == 0 ? 0 : 1);
    // Starts as a value that does not pass for success. A status of 0 means that the child exited
    // normally with code 0.
    int status = -1;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(AppendHistory(&update), 0);
    lines = Lines();
    // Four lines, not five: the outcome took the place of the running line, although the refusal
    // added by the child had since become the last line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("\"outcome\":\"success\""), std::string::npos)
        << "the outcome stands where the running entry stood: " << lines[2];
    EXPECT_NE(lines[3].find("\"reason\":\"busy\""), std::string::npos);
    for (const std::string &line : lines)
        EXPECT_TRUE(HistoryLineIsOurs(line.data(), line.size())) << line;
}

// Temporaries that killed runs left go with the next rewrite, also one of
// this very process id (an earlier process of the same number).
TEST(HistoryFile, TemporariesOfKilledRunsGo) {
    unlink(HISTORY_FILE_PATH);
    // Carries this process's own id, so a rule that spares temporaries because their process is
    // alive would keep it.
    const std::string mine = std::string(HISTORY_FILE_PATH) + ".new-" + std::to_string(getpid());
    const std::string other = std::string(HISTORY_FILE_PATH) + ".new-1";
    ASSERT_TRUE(testproc::WriteFile(mine, "left by a killed run\n"));
    ASSERT_TRUE(testproc::WriteFile(other, "left by another\n"));
    HistoryEntry entry = Entry(HISTORY_SUCCESS);
    ASSERT_EQ(AppendHistory(&entry), 0);
    EXPECT_EQ(access(mine.c_str(), F_OK), -1);
    EXPECT_EQ(access(other.c_str(), F_OK), -1);
    // One line only: the text in the leftover files must not find its way into the history.
    EXPECT_EQ(Lines().size(), 1u);
}

// The first append matters for the read fault: there has to be an old history to read. A read
// error must not be taken for an empty file, since the replacement would then lose the entries
// already there.
TEST(HistoryFile, AFailedSyncOrReadKeepsTheOldHistory) {
    unlink(HISTORY_FILE_PATH);
    HistoryEntry first = Entry(HISTORY_SUCCESS);
    ASSERT_EQ(AppendHistory(&first), 0);
    const std::string before = testproc::ReadFile(HISTORY_FILE_PATH);
    // Pointers to the flags let one body set and clear each fault in turn. The history is
    // unchanged after the first round, so the second compares with the same content.
    for (bool *fault : {&failFsync, &failRead}) {
        SCOPED_TRACE(fault == &failFsync ? "fsync" : "read");
        *fault = true;
        HistoryEntry second = Entry(HISTORY_REFUSED);
        int32_t result = AppendHistory(&second);
        // errno is saved at once, because later calls may change it. The fault is cleared before
        // the checks, so the test's own file access does not fail too.
        int error = errno;
        *fault = false;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, EIO);
        EXPECT_EQ(testproc::ReadFile(HISTORY_FILE_PATH), before);
        EXPECT_EQ(testproc::RunHost("ls /var/lib/tolvane | grep -c 'history.new'"), 256);
    }
}

// What the writer wrote reads back as the entry it was, texts whole (a
// quote or backslash in a text ends nothing), and is written again as the
// very same line.
TEST(HistoryFile, ReadsBackWhatItWroteAndWritesItAgainAsItWas) {
    unlink(HISTORY_FILE_PATH);
    // Taken as a success to get a null Reason, then turned into a failure with the optional
    // members filled in. The refused entry below leaves most of them unset, so both sides of each
    // are read back.
    HistoryEntry failure = Entry(HISTORY_SUCCESS);
    failure.Outcome = HISTORY_FAILURE;
    failure.Code = 8;
    failure.Text = "Bootload Err : 0x08";
    failure.HasImage = true;
    failure.RowsFlashed = 2;
    failure.Rows = 4;
    failure.Size = 351;
    // Starts high so that bytes above 0x7F are covered. At i = 16 the sum is 0x100 and the cast
    // makes it 0x00, so bytes that need a leading zero in hex follow.
    for (int32_t i = 0; i < HISTORY_DIGEST_SIZE; ++i)
        failure.Digest[i] = static_cast<uint8_t>(0xF0 + i);
    failure.Signer = "/etc/tolvane/keys/a \"quoted\" \\ key.pem";
    failure.Probe = "silent";
    failure.DurationMs = 1234;
    // Filled by position: Received, SiliconId, SiliconRevision, BootloaderVersion. A change to the
    // order of these fields must be followed here.
    failure.Chip = {true, 0x1E095069, 3, 0x010005};
    failure.WokenNs = 987654321;
    failure.ApplicationAnswers = HISTORY_APP_SILENT;
    failure.Next = "tolvane a0";
    HistoryEntry refused = Entry(HISTORY_REFUSED);
    refused.Text = "say \"no\" \\ and \x1b stop";
    // An empty Boot stands for an unknown one and must read back as empty.
    refused.Boot[0] = '\0';
    for (const HistoryEntry *entry : {&failure, &refused})
        ASSERT_EQ(AppendHistory(entry), 0);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);

    // OpenHistory comes first, then one NextHistoryEntry call for each line, and CloseHistory
    // last. Entries come back oldest first.
    HistoryReader reader;
    ASSERT_EQ(OpenHistory(&reader), 0);
    HistoryEntry read;
    ASSERT_TRUE(NextHistoryEntry(&reader, &read));
    EXPECT_EQ(read.Time, failure.Time);
    EXPECT_STREQ(read.Bus, "/dev/i2c5");
    EXPECT_EQ(read.Address, 0x50);
    EXPECT_EQ(read.Outcome, HISTORY_FAILURE);
    EXPECT_EQ(read.Code, 8);
    EXPECT_STREQ(read.Text, failure.Text);
    EXPECT_EQ(read.Reason, nullptr);
    EXPECT_TRUE(read.HasImage);
    EXPECT_EQ(read.RowsFlashed, 2);
    EXPECT_EQ(read.Rows, 4);
    EXPECT_EQ(read.Size, 351u);
    EXPECT_EQ(memcmp(read.Digest, failure.Digest, sizeof read.Digest), 0);
    EXPECT_STREQ(read.Signer, failure.Signer);
    EXPECT_STREQ(read.Probe, "silent");
    EXPECT_EQ(read.DurationMs, 1234);
    // The test never sets Pid, so the entry held 0: the writer puts in the id of its own process.
    EXPECT_EQ(read.Pid, getpid());
    EXPECT_TRUE(read.Chip.Received);
    EXPECT_EQ(read.Chip.SiliconId, 0x1E095069u);
    EXPECT_EQ(read.Chip.SiliconRevision, 3);
    EXPECT_EQ(read.Chip.BootloaderVersion, 0x010005u);
    EXPECT_STREQ(read.Boot, failure.Boot);
    EXPECT_STREQ(read.Run, failure.Run);
    EXPECT_EQ(read.WokenNs, 987654321);
    EXPECT_EQ(read.ApplicationAnswers, HISTORY_APP_SILENT);
    EXPECT_STREQ(read.Next, "tolvane a0");
    // One byte more than the longest line, for a terminating NUL.
    char line[HISTORY_LINE_MAX + 1];
    size_t length = FormatHistoryLine(&read, line);
    // FormatHistoryLine ends the line with a newline and counts it in the length, while Lines()
    // has removed it. The newline is therefore added to the expected text.
    EXPECT_EQ(std::string(line, length), lines[0] + "\n");

    ASSERT_TRUE(NextHistoryEntry(&reader, &read));
    EXPECT_EQ(read.Outcome, HISTORY_REFUSED);
    EXPECT_STREQ(read.Text, "say \"no\" \\ and \x1b stop");
    EXPECT_STREQ(read.Reason, "busy");
    // Signer was null when appended. It comes back as the word that the line holds for it, not as
    // null.
    EXPECT_STREQ(read.Signer, "unsigned");
    EXPECT_EQ(read.Boot[0], '\0');
    EXPECT_FALSE(read.HasImage);
    EXPECT_FALSE(read.Chip.Received);
    EXPECT_EQ(read.ApplicationAnswers, HISTORY_APP_NOT_ASKED);
    length = FormatHistoryLine(&read, line);
    EXPECT_EQ(std::string(line, length), lines[1] + "\n");
    EXPECT_FALSE(NextHistoryEntry(&reader, &read));
    // A false from NextHistoryEntry may mean the end or a failed read; Error being 0 tells that it
    // was the end. Foreign being 0 shows that no line was skipped.
    EXPECT_EQ(reader.Error, 0);
    EXPECT_EQ(reader.Foreign, 0);
    CloseHistory(&reader);
}

// Lines in every form a tolvane wrote them (members were added over time,
// and once in another order) read as entries and are written again byte
// for byte; the odd form of an address reads as the backplane it names and
// is written in the even one.
TEST(HistoryLine, EveryFormOfEarlierTolvanesReadsAndIsWrittenAgainAsItWas) {
    // 64 hex digits, the length of a SHA-256 digest.
    const std::string sha = "\"sha256\":\"" + std::string(64, 'e') + "\"";
    // The shortest of the forms: it has no recovery, probe, pid, boot, run, woken_ns,
    // application_answers or next.
    const std::string first =
        "{\"time\":\"2026-11-02T08:15:00Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
        "\"outcome\":\"success\",\"code\":null,\"text\":\"success\",\"reason\":null,"
        "\"rows_flashed\":4,\"rows\":4," +
        sha +
        ",\"size\":351,\"signer\":\"unsigned\",\"resumed\":false,\"duration_ms\":5120,"
        "\"chip\":{\"silicon_id\":\"0x1e095069\",\"silicon_revision\":3,"
        "\"bootloader_version\":\"0x010005\"}}";
    // Adds recovery and probe before the duration and pid after it, and has a null chip.
    const std::string withPid =
        "{\"time\":\"2026-11-20T23:59:59Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a2\","
        "\"outcome\":\"failure\",\"code\":8,\"text\":\"Bootload Err : 0x08\",\"reason\":null,"
        "\"rows_flashed\":1,\"rows\":4," +
        sha +
        ",\"size\":351,\"signer\":\"/etc/tolvane/keys/a.pem\",\"resumed\":true,"
        "\"recovery\":false,\"probe\":\"silent\",\"duration_ms\":80,\"pid\":4242,\"chip\":null}";
    // Here boot, woken_ns, application_answers and next stand before the duration, and there is no
    // run. The null rows, sha256 and size belong to a run without an image.
    const std::string bootFirst =
        "{\"time\":\"2026-12-19T01:00:00Z\",\"bus\":\"/dev/i2c7\",\"address\":\"a4\","
        "\"outcome\":\"refused\",\"code\":null,\"text\":\"a \\\"quoted\\\" \\\\ text\","
        "\"reason\":\"waiting\",\"rows_flashed\":0,\"rows\":null,\"sha256\":null,\"size\":null,"
        "\"signer\":\"unsigned\",\"resumed\":false,\"recovery\":false,\"probe\":\"answered\","
        "\"boot\":\"0f2a33f4-8d5e-4b8c-9a43-1d9d9b7f2d11\",\"woken_ns\":null,"
        "\"application_answers\":null,\"next\":\"tolvane --bus /dev/i2c7 a2\","
        "\"duration_ms\":3,\"pid\":77,\"chip\":null}";
    // The boot group has moved behind the chip and run has joined it. FormatHistoryLine is given
    // only the entry, so parsing must record in it which members a line had and in which order.
    const std::string now =
        "{\"time\":\"2028-02-29T12:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
        "\"outcome\":\"interrupted\",\"code\":null,\"text\":\"ended without a verdict\","
        "\"reason\":null,\"rows_flashed\":0,\"rows\":4," +
        sha +
        ",\"size\":351,\"signer\":\"unsigned\",\"resumed\":false,\"recovery\":true,"
        "\"probe\":\"silent\",\"duration_ms\":0,\"pid\":1,\"chip\":{\"silicon_id\":"
        "\"0x1e095069\",\"silicon_revision\":3,\"bootloader_version\":\"0x010005\"},"
        "\"boot\":null,\"run\":\"1234567-1\",\"woken_ns\":5000000000,"
        "\"application_answers\":true,\"next\":null}";
    struct {
        const char *name;
        std::string line;
        // The seven-bit address expected after the lowest bit is dropped: "a1" is 0xa1 >> 1 =
        // 0x50, and "A3" gives 0x51, written again as "a2".
        uint8_t address;
        std::string again; // empty: the line itself
    } const cases[] = {
        {"the first form", first, 0x50, ""},
        {"with the probe and the pid", withPid, 0x51, ""},
        {"the boot before the duration", bootFirst, 0x52, ""},
        {"today's form", now, 0x50, ""},
        {"an odd address", std::regex_replace(first, std::regex("\"a0\""), "\"a1\""), 0x50, first},
        {"an upper-case address", std::regex_replace(withPid, std::regex("\"a2\""), "\"A3\""), 0x51,
         withPid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEntry entry;
        // Room for the decoded texts of one line, which take no more bytes than their escaped
        // form. It is kept in scope for as long as the entry is used.
        char texts[HISTORY_LINE_MAX];
        ASSERT_TRUE(ParseHistoryLine(c.line.data(), c.line.size(), &entry, texts)) << c.line;
        EXPECT_EQ(entry.Address, c.address);
        char line[HISTORY_LINE_MAX + 1];
        size_t length = FormatHistoryLine(&entry, line);
        EXPECT_EQ(std::string(line, length), (c.again.empty() ? c.line : c.again) + "\n");
    }
    HistoryEntry entry;
    char texts[HISTORY_LINE_MAX];
    // A round trip alone would also succeed if texts were kept in their escaped form. This checks
    // that the entry holds the decoded bytes.
    ASSERT_TRUE(ParseHistoryLine(bootFirst.data(), bootFirst.size(), &entry, texts));
    EXPECT_STREQ(entry.Text, "a \"quoted\" \\ text") << "an escaped quote ends no text";
    EXPECT_STREQ(entry.Reason, "waiting") << "nor the members after it";
    EXPECT_STREQ(entry.Next, "tolvane --bus /dev/i2c7 a2");
}

// Times as lines give them read as the seconds they stand for, across
// years, leap days and the epoch; a day no calendar has is no time.
TEST(HistoryLine, TimesReadAsTheSecondsTheyName) {
    struct {
        const char *time;
        // -1 cannot mark a failure here, as it is a real time: the last second of 1969.
        int64_t seconds; // -2: not a time
    } const cases[] = {
        {"1970-01-01T00:00:00Z", 0},          {"1969-12-31T23:59:59Z", -1},
        {"2000-02-29T00:00:00Z", 951782400},  {"2026-12-18T00:00:00Z", 1797552000},
        {"2038-01-19T03:14:07Z", 2147483647}, {"2026-02-29T00:00:00Z", -2},
        {"2026-13-01T00:00:00Z", -2},         {"2026-12-18T24:00:00Z", -2},
        {"2026-12-18 00:00:00Z", -2},         {"2026-12-18T00:00:00", -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        // The shortest line used in these tests that still parses: time, bus, address and outcome.
        // Only the time varies, so a refusal is due to it alone.
        const std::string line = std::string("{\"time\":\"") + c.time +
                                 "\",\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
                                 "\"outcome\":\"success\"}";
        HistoryEntry entry;
        char texts[HISTORY_LINE_MAX];
        bool parsed = ParseHistoryLine(line.data(), line.size(), &entry, texts);
        EXPECT_EQ(parsed, c.seconds != -2);
        if (!parsed)
            continue;
        EXPECT_EQ(entry.Time, c.seconds);
        char text[32];
        // Formatting the seconds must give the same text back, also for the negative time before
        // the epoch.
        FormatHistoryTime(entry.Time, text);
        EXPECT_STREQ(text, c.time);
    }
}

// A file as a damaged disk may leave it: a line longer than any of the
// program's and a last line cut short are skipped and counted, and the
// lines around them read.
TEST(HistoryFile, LinesThatAreNotOursAreCountedAndSkipped) {
    const std::string ours = "{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\","
                             "\"address\":\"a0\",\"outcome\":\"success\"}\n";
    // In order: a good line, one of over three times the bound, a good line, an empty one, one of
    // five times the bound, a good line and a cut one without a newline. That makes three entries
    // and four foreign lines; the empty line and the cut end count as foreign too.
    const std::string text = ours + "{\"x\":\"" + std::string(3 * HISTORY_LINE_MAX, 'y') + "\"}\n" +
                             ours + "\n" + std::string(5 * HISTORY_LINE_MAX, 'z') + "\n" + ours +
                             ours.substr(0, 20);
    ASSERT_TRUE(testproc::WriteFile(HISTORY_FILE_PATH, text));
    HistoryReader reader;
    ASSERT_EQ(OpenHistory(&reader), 0);
    // The second pass runs after RewindHistory and must find the same numbers. Foreign is 4 again
    // and not 8, so rewinding also resets the count.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        HistoryEntry entry;
        int32_t entries = 0;
        while (NextHistoryEntry(&reader, &entry)) {
            ++entries;
            // Line and Length give the raw line with its newline, as ours has one. The length is
            // used rather than a terminating NUL.
            EXPECT_EQ(std::string(reader.Line, reader.Length), ours);
        }
        EXPECT_EQ(entries, 3);
        EXPECT_EQ(reader.Foreign, 4);
        EXPECT_EQ(reader.Error, 0);
        ASSERT_EQ(RewindHistory(&reader), 0);
    }
    CloseHistory(&reader);
    unlink(HISTORY_FILE_PATH);
}

} // namespace
