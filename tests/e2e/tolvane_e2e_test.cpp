// The installed tolvane on the simulated bus: command line, image checks,
// a full update, the verdicts of failures, slave addresses, bus name and
// pauses, all as the model and the pause recorder saw them.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::Event;
using e2e::Row;

// Runs the installed program against scripted bus scenarios and checks its exit status, output,
// files and recorded bus events. A case first calls CleanVar, then writes the image and any
// earlier progress record, since CleanVar would delete them; e2e::Tolvane then returns all the
// results in one Run. CleanVar tries both unlink and rmdir on the image because one test puts a
// directory there. The dots, percentages and bus call numbers expected below follow from SixRows,
// so a change to its rows moves them all.
void CleanVar() {
    unlink("/var/bpfw.hex");
    rmdir("/var/bpfw.hex");
    unlink("/var/tolvane.progress");
    unlink("/var/lib/tolvane/lock");
    unlink("/var/lib/tolvane/resume");
}

// Six rows in three arrays; the 288- and 60-byte rows go in data chunks.
std::vector<Row> SixRows() {
    // Each row is array, row number and data. Array 2 is left out, so three ranges are asked for,
    // not four. A 288-byte row takes five chunks and a write, 60 bytes take one chunk and a write,
    // and 53 bytes fit the write alone. The rows of one and of no bytes cover the low end.
    return {{0, 0x10, e2e::Pattern(288, 1)}, {0, 0x11, e2e::Pattern(288, 2)},
            {1, 0x20, e2e::Pattern(60, 3)},  {1, 0x21, e2e::Pattern(53, 4)},
            {3, 0x30, e2e::Pattern(1, 5)},   {3, 0x31, {}}};
}

TEST(TolvaneE2e, RefusedBeforeAnyTraffic) {
    const std::string program = e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool image;
        std::string out;
        std::string err;
    };
    const std::string forms = e2e::Forms();
    const Case cases[] = {
        {"no argument", {}, true, "usage: " + program + " <slave addr>\n", forms},
        {"two arguments", {"a0", "a1"}, true, "usage: " + program + " <slave addr>\n", forms},
        {"missing image",
         {"a0"},
         false,
         "Cannot execute BP update due to the image file loss\n",
         "tolvane: there is no image at /var/bpfw.hex: place the new firmware there first\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanVar();
        if (c.image) {
            ASSERT_TRUE(e2e::WriteImage(e2e::Image(SixRows())));
        }
        // A marker, not a valid record: finding the same text after the run shows that the
        // progress file was neither rewritten nor deleted. It has to follow CleanVar, which
        // removes the file.
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
        e2e::Run run = e2e::Tolvane(c.args);
        EXPECT_EQ(run.process.exit_status, 1);
        EXPECT_EQ(run.process.out, c.out);
        EXPECT_EQ(run.process.err, c.err);
        EXPECT_TRUE(run.events.empty());
        EXPECT_EQ(run.flashDump, "");
        EXPECT_EQ(run.imageExists, c.image);
        EXPECT_EQ(run.progress, "earlier record");
    }
}

// --help and --version answer before any file or the bus, with or without
// an image.
TEST(TolvaneE2e, HelpAndVersion) {
    const std::string program = e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane");
    for (bool image : {false, true}) {
        SCOPED_TRACE(image ? "with an image" : "without an image");
        CleanVar();
        if (image) {
            ASSERT_TRUE(e2e::WriteImage(e2e::Image(SixRows())));
        }
        e2e::Run help = e2e::Tolvane({"--help"});
        EXPECT_EQ(help.process.exit_status, 0);
        EXPECT_EQ(help.process.out.rfind("usage: " + program + " <slave addr>\n", 0), 0u)
            << help.process.out;
        // The same limits as in the SlaveAddressArgument test: 0x08 belongs to the bootloaders,
        // and the addresses below it and above 0x77 are reserved.
        EXPECT_NE(help.process.out.find("0x09 to 0x77"), std::string::npos) << help.process.out;
        EXPECT_EQ(help.process.err, "");
        EXPECT_TRUE(help.events.empty());
        e2e::Run version = e2e::Tolvane({"--version"});
        EXPECT_EQ(version.process.exit_status, 0);
        EXPECT_EQ(version.process.out, "tolvane " TOLV_PROJECT_VERSION "\n");
        EXPECT_EQ(version.process.err, "");
        EXPECT_TRUE(version.events.empty());
        EXPECT_EQ(version.imageExists, image);
        struct stat info {};
        // CleanVar removed the lock file before both runs, so its absence here shows that neither
        // of them got as far as taking the lock.
        EXPECT_NE(lstat("/var/lib/tolvane/lock", &info), 0);
    }
}

TEST(TolvaneE2e, UnreadableImageDeletesBothFiles) {
    struct Case {
        const char *name;
        const char *image; // null: a directory at the image's path
    };
    // In the oversized row the digits after the colon are array 00, row 0000 and size 0121, which
    // is 289 bytes: one more than the longest rows of SixRows, which are accepted.
    static const Case cases[] = {
        {"empty image", ""},
        {"directory in place of the image", nullptr},
        {"oversized row", "1E0950690300\n:0000000121AA00\n"},
        {"a header and no rows", "1E0950690300\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanVar();
        if (c.image != nullptr) {
            ASSERT_TRUE(e2e::WriteImage(c.image));
        } else {
            ASSERT_EQ(mkdir("/var/bpfw.hex", 0755), 0);
        }
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
        e2e::Run run = e2e::Tolvane({"a0"});
        // An unreadable image ends with status 0 and a verdict on standard output, unlike a
        // missing image or wrong usage, which end with 1.
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_EQ(run.process.out, "Init HDD BP file Err\n");
        EXPECT_TRUE(run.events.empty());
        // A directory is never removed.
        EXPECT_EQ(run.imageExists, c.image == nullptr);
        EXPECT_FALSE(run.progressExists);
    }
}

TEST(TolvaneE2e, FullUpdateProgramsTheImage) {
    CleanVar();
    // Each finished row adds a sixth, rounded down: 1 * 100 / 6 is 16, two rows give 33 and five
    // give 83. These are the percentages expected in the records below.
    const std::vector<Row> rows = SixRows();
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(rows)));
    e2e::Run run = e2e::Tolvane({"a0"});
    EXPECT_EQ(run.process.exit_status, 0);
    EXPECT_EQ(run.process.out, "......success\n");
    EXPECT_EQ(run.process.err, "");

    EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
    // The model counted one exit request, is back in its application and met no request it found
    // malformed. Matching flash rows alone would not show this.
    EXPECT_EQ(e2e::DumpValue(run.flashDump, "exit_count"), 1);
    EXPECT_EQ(e2e::DumpValue(run.flashDump, "in_bootloader"), 0);
    EXPECT_EQ(e2e::DumpValue(run.flashDump, "bad_requests"), 0);

    // The records of the run, in order, as the pauses saw the file. The last
    // row's record (83 %) stands while the application checksum is asked.
    EXPECT_EQ(e2e::RecordsAtPauses(run.events),
              (std::vector<e2e::Record>{e2e::Flashing(0), e2e::Flashing(16), e2e::Flashing(33),
                                        e2e::Flashing(50), e2e::Flashing(66), e2e::Flashing(83),
                                        e2e::Flashing(100)}));
    e2e::Record last;
    ASSERT_TRUE(e2e::DecodeRecord(run.progress, &last));
    EXPECT_EQ(last, e2e::Flashing(100));
    EXPECT_TRUE(run.imageExists);
}

TEST(TolvaneE2e, BusNameAddressesAndPauses) {
    CleanVar();
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(SixRows())));
    e2e::Run run = e2e::Tolvane({"a0"});
    ASSERT_EQ(run.process.out, "......success\n");
    const std::vector<Event> &events = run.events;
    ASSERT_GE(events.size(), 3u);
    // The probe first: no bootloader acknowledges, so no pause follows it.
    EXPECT_EQ(events[0].line, e2e::UNANSWERED_PROBE);
    // The argument a0 carries the address in its upper seven bits, so the bus sees 0xa0 >> 1 =
    // 0x50. The wake-up goes to the application there; the packets after it go to address 8.
    EXPECT_EQ(events[1].line, "write /dev/i2c5 0x50 0101 -> 2");
    EXPECT_EQ(events[2].kind, Event::PAUSE);
    EXPECT_EQ(events[2].pause, 1000000);
    // Last, the application is asked once whether it took over again.
    EXPECT_EQ(events.back().line, "read /dev/i2c5 0x50 1 -> 1 ff");
    // The pause after the wake-up was checked above, so the count starts at 1 and the loop at
    // event 3. The loop also stops before the last event, which goes to the application at 0x50
    // and would fail the address check.
    int writes = 0, reads = 0, pauses = 1;
    for (size_t i = 3; i + 1 < events.size(); ++i) {
        const Event &event = events[i];
        SCOPED_TRACE(event.line);
        ASSERT_NE(event.kind, Event::OTHER);
        if (event.kind == Event::PAUSE) {
            ++pauses;
            // A pause has no bus or address to compare.
            continue;
        }
        EXPECT_EQ(event.bus, "/dev/i2c5");
        EXPECT_EQ(event.address, 8);
        if (event.kind == Event::WRITE) {
            ++writes;
            ASSERT_LT(i + 1, events.size());
            EXPECT_EQ(events[i + 1].kind, Event::PAUSE);
            EXPECT_EQ(events[i + 1].pause, 25000);
        } else {
            ++reads;
            // No pause after a read: the next packet follows at once.
            ASSERT_LT(i + 1, events.size());
            EXPECT_EQ(events[i + 1].kind, Event::WRITE);
        }
    }
    // enter, 3 ranges, 2x(5 chunks + write), chunk + write, write, write, write,
    // 6 checksums, the application checksum, exit
    EXPECT_EQ(writes, 1 + 3 + 12 + 2 + 3 + 6 + 1 + 1);
    // The exit request is not followed by a read of a reply, so there is one read fewer: 29 writes
    // and 28 reads. Together these are the 57 bus calls numbered 3 to 59 in the next test.
    EXPECT_EQ(reads, writes - 1);
    // One pause for each of the 29 writes and one for the wake-up, 30 in all.
    EXPECT_EQ(pauses, 1 + writes);
}

TEST(TolvaneE2e, FailuresGiveTheirVerdict) {
    // Bus calls of the six-row image, from 1: 1 the probe, 2 wake-up, 3-4
    // enter, 5-6 range of array 0, 7-16 the five chunks of row 0, 17-18 its
    // write, ..., 57-58 the application checksum, 59 the exit request.
    struct Case {
        const char *name;
        std::string scenario;
        std::string outEnd; // what stdout ends with
        int dots;
        e2e::Record last;
    };
    // A row's dot is printed before its outcome is known, so the failing row counts: array 1, row
    // 0x20 is the third row and gives 3 dots. A status sent by the bootloader is shown with 0x4000
    // added, 0x0b as 0x400b, while a wrong chip or checksum shows the plain code. Bus call 9 is
    // the write of row 0's second chunk. In the last case the record stays at 100 because it was
    // stored before the exit request failed.
    const Case cases[] = {
        {"start: status on enter", "status_on_command=1\nstatus=3\n", "Bootload Err : 0x4003", 0,
         e2e::FailureRecord()},
        {"start: another chip", "silicon_id=0x1E095068\n", "Bootload Err : 0x06", 0,
         e2e::FailureRecord()},
        {"data chunk: write fails", "bus_call=9\nbus_result=-5\nbus_errno=EIO\n",
         "Communication Err ", 1, e2e::FailureRecord()},
        {"data chunk: status", "status_on_command=5\nstatus=0x0b\n", "Bootload Err : 0x400b", 1,
         e2e::FailureRecord()},
        {"verification: checksum differs", "wrong_checksum=1,0x20\n", "Bootload Err : 0x08", 3,
         e2e::FailureRecord()},
        {"application checksum: not whole", "app_checksum_verdict=0\n", "Bootload Err : 0x08", 6,
         e2e::FailureRecord()},
        {"application checksum: read fails", "bus_call=58\nbus_result=-5\nbus_errno=EIO\n",
         "Communication Err ", 6, e2e::FailureRecord()},
        {"EndBootload: exit write fails", "bus_call=59\nbus_result=-2\n", "Communication Err ", 6,
         e2e::Flashing(100)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CleanVar();
        ASSERT_TRUE(e2e::WriteImage(e2e::Image(SixRows())));
        e2e::Run run = e2e::Tolvane({"a0"}, c.scenario);
        EXPECT_EQ(run.process.exit_status, 0);
        const std::string &out = run.process.out;
        // Without this check the subtraction below would wrap around for short output and substr
        // would throw.
        ASSERT_GE(out.size(), c.outEnd.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.outEnd.size()), c.outEnd) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '.'), c.dots) << out;
        e2e::Record last;
        ASSERT_TRUE(e2e::DecodeRecord(run.progress, &last));
        EXPECT_EQ(last, c.last);
        // The exit request is the last thing written, on every path.
        std::string lastWrite;
        // Keeps the bytes of the latest write. A failed write is recorded as well, so the case
        // whose exit request fails passes the same check. With no write at all the string stays
        // empty and the comparison fails.
        for (const Event &event : run.events)
            if (event.kind == Event::WRITE)
                lastWrite = event.bytes;
        EXPECT_EQ(lastWrite.substr(0, 4), "013b");
        EXPECT_TRUE(run.imageExists);
    }
}

// The address is checked whole before any file or the bus: a typo never
// reaches the general-call address or the bootloaders' own.
TEST(TolvaneE2e, SlaveAddressArgument) {
    const std::string program = e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane");
    const std::string usage = "usage: " + program + " <slave addr>\n";
    const std::string notHex = "not one or two hexadecimal digits with an optional 0x";
    struct Case {
        const char *arg;
        int wakeUpAddress; // 7-bit address of the wake-up; -1: refused
        std::string problem;
    };
    // The lowest bit of the argument is dropped: a0 and a1 both give 0x50, and 12 and 0x13 both
    // give 0x09. The accepted values reach both ends of the range, 0x09 and 0x77 (ee), and the
    // refused ones lie just outside: 10 and 11 give 0x08, f gives 0x07 and f0 gives 0x78. The rest
    // are malformed texts, among them stray spaces, signs, a third digit and a byte outside ASCII.
    const Case cases[] = {
        {"a0", 0x50, ""},
        {"A0", 0x50, ""},
        {"0xa0", 0x50, ""},
        {"0XA0", 0x50, ""},
        {"a1", 0x50, ""},
        {"12", 0x09, ""},
        {"ee", 0x77, ""},
        {"0x13", 0x09, ""},
        {"f", -1, "7-bit address 0x07 is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)"},
        {"00", -1, "7-bit address 0x00 is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)"},
        {"0", -1, "7-bit address 0x00 is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)"},
        {"0x0", -1, "7-bit address 0x00 is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)"},
        {"0e", -1, "7-bit address 0x07 is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)"},
        {"f0", -1, "7-bit address 0x78 is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)"},
        {"ff", -1, "7-bit address 0x7f is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)"},
        {"10", -1, "7-bit address 0x08 is the bootloaders' own"},
        {"11", -1, "7-bit address 0x08 is the bootloaders' own"},
        {"zz", -1, notHex},
        {"", -1, notHex},
        {"--help=1", -1, notHex},
        {"-a0", -1, notHex},
        {"+a0", -1, notHex},
        {"1a0", -1, notHex},
        {"a0zz", -1, notHex},
        {"a0 ", -1, notHex},
        {" a0", -1, notHex},
        {"0x", -1, notHex},
        {"0xx0", -1, notHex},
        {"0x1a0", -1, notHex},
        {"x0", -1, notHex},
        {"a\n", -1, notHex},
        {"\xa0", -1, notHex},
    };
    for (const Case &c : cases) {
        // The quotes make an empty argument or a stray space visible in a failure report.
        SCOPED_TRACE(std::string("argument '") + c.arg + "'");
        CleanVar();
        ASSERT_TRUE(e2e::WriteImage(e2e::Image(SixRows())));
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
        // The simulated application has to sit where the wake-up is expected, or an accepted
        // address would find nobody there. Refused arguments get 0x50, though no traffic should
        // reach it. The scenario takes the number in decimal, 0x50 as 80.
        const int chipAddress = c.wakeUpAddress < 0 ? 0x50 : c.wakeUpAddress;
        e2e::Run run = e2e::Tolvane({c.arg}, "app_address=" + std::to_string(chipAddress) + "\n");
        if (c.wakeUpAddress < 0) {
            EXPECT_EQ(run.process.exit_status, 1);
            EXPECT_EQ(run.process.out, usage);
            EXPECT_EQ(run.process.err, e2e::Forms() + "tolvane: bad slave address '" + c.arg +
                                           "': " + c.problem + "\n");
            // The message is evaluated only when the check fails, and then there is at least one
            // event, so front() is valid.
            EXPECT_TRUE(run.events.empty()) << run.events.front().line;
            EXPECT_EQ(run.progress, "earlier record");
            EXPECT_TRUE(run.imageExists);
            struct stat info {};
            EXPECT_NE(lstat("/var/lib/tolvane/lock", &info), 0) << "the lock file was made";
            EXPECT_NE(lstat("/var/lib/tolvane/resume", &info), 0) << "the resume file was made";
            continue;
        }
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_EQ(run.process.out, "......success\n");
        EXPECT_EQ(run.process.err, "");
        ASSERT_GE(run.events.size(), 2u);
        EXPECT_EQ(run.events[0].line, e2e::UNANSWERED_PROBE);
        char wakeUp[64];
        // %02x keeps the leading zero, so address 9 is written 0x09 as in the event lines. The
        // text stops after the arrow and is compared as a prefix, which leaves the result of the
        // write open.
        snprintf(wakeUp, sizeof wakeUp, "write /dev/i2c5 0x%02x 0101 -> ", c.wakeUpAddress);
        EXPECT_EQ(run.events[1].line.rfind(wakeUp, 0), 0u) << run.events[1].line;
    }
}

} // namespace
