// Resuming an update that left its backplane in the bootloader: the entry
// in-process, with the backplane model on the bus.
#include "capture.h"
#include "model_support.h"
#include "process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using flashtest::PrepareRun;

const char *const TWO_ROWS = "1E0950690300\n"
                             ":000010000401020304E2\n"
                             ":0100110002AABB87\n";

const std::string RESUMING = "tolvane: backplane a0 on /dev/i2c5 is waiting in its bootloader "
                             "from an unfinished update; resuming it\n";
// The wake-up failure as specified; the exit command that ends every
// attempt still reaches whatever bootloader waits.
const std::string WAKE_UP_UNANSWERED =
    "in OpenConnection():\nFAILED Write: -1\nerrno is 6\nCommunication Err ";

std::string List(const std::vector<std::string> &entries) {
    std::string text = "tolvane-resume 1\n";
    for (const std::string &entry : entries)
        text += entry + "\n";
    return text + "end\n";
}

struct Outcome {
    int status;
    capture::Output output;
};

Outcome Main(const char *address) {
    std::string name = "tolvane";
    std::string argument = address;
    char *argv[] = {name.data(), argument.data(), nullptr};
    Outcome outcome = {};
    outcome.output = capture::Run([&] { outcome.status = TolvaneMain(2, argv); });
    return outcome;
}

bool Exists(const char *path) {
    struct stat info {};
    return lstat(path, &info) == 0;
}

// The file's content, or what stands at the path instead, never waiting.
std::string Content(const char *path) {
    struct stat info {};
    if (lstat(path, &info) != 0)
        return "(none)";
    if (S_ISFIFO(info.st_mode))
        return "(fifo)";
    if (S_ISDIR(info.st_mode))
        return "(directory)";
    return testproc::ReadFile(path);
}

// The chip's application at appAddress; woken: its bootloader already runs.
void Prepare(uint8_t appAddress, bool woken, const char *resumeFile,
             const backplane::Faults &faults = backplane::Faults(), int64_t appStartUs = 0) {
    backplane::Config config;
    config.app_address = appAddress;
    config.app_start_us = appStartUs;
    PrepareRun(config);
    rmdir(RESUME_FILE_PATH);
    backplane::Faults shifted = faults;
    if (woken) {
        const uint8_t wakeUp[2] = {1, 1};
        ASSERT_EQ(backplane::BusWrite(appAddress, wakeUp, 2), 2);
        // The model counts that call too; faults count from the run's first.
        if (shifted.bus_call != 0)
            ++shifted.bus_call;
    }
    backplane::InjectFaults(shifted);
    modelbus::Clear();
    ASSERT_TRUE(testproc::WriteFile(IMAGE_FILE_PATH, TWO_ROWS));
    unlink(RESUME_FILE_PATH);
    if (resumeFile != nullptr && std::string(resumeFile) == "/") {
        ASSERT_EQ(mkdir(RESUME_FILE_PATH, 0755), 0);
    } else if (resumeFile != nullptr && std::string(resumeFile) == "|") {
        ASSERT_EQ(mkfifo(RESUME_FILE_PATH, 0644), 0);
    } else if (resumeFile != nullptr) {
        ASSERT_TRUE(testproc::WriteFile(RESUME_FILE_PATH, resumeFile));
    }
}

// Nothing but the probe's enter request and the exit command that ends it
// reached the bootloader, and no row changed.
bool OnlyTheProbeReachedTheBootloader() {
    for (const backplane::Request &request : backplane::Requests()) {
        if (request.command != 0x38 && request.command != 0x3B)
            return false;
    }
    return backplane::Flash().empty();
}

// The probe asks address 8 first: a waiting bootloader is resumed without a
// wake-up only when the list names this backplane and no other listed one
// is silent; a listed backplane whose bootloader did not answer the probe
// and whose application is silent too is refused, never resumed into
// silence.
TEST(Resume, OnlyOurWaitingBackplaneIsResumed) {
    const std::string ours = List({"/dev/i2c5 0x50"});
    const std::string two = List({"/dev/i2c5 0x51", "/dev/i2c5 0x50"});
    const std::string other = List({"/dev/i2c5 0x51"});
    const std::string otherBus = List({"/dev/i2c4 0x50"});
    const std::string truncated = "tolvane-resume 1\n/dev/i2c5 0x50\n";
    const std::string newer = "tolvane-resume 2\n/dev/i2c5 0x50\nend\n";
    const std::string trailing = ours + "x";
    const std::string binary("\x00\xff\x01tolvane", 10);
    auto fault = [](int call, int32_t result, int error) {
        backplane::Faults faults;
        faults.bus_call = call;
        faults.bus_result = result;
        faults.bus_errno = error;
        return faults;
    };
    // The probe is call 1; where the backplane is listed, its application
    // is asked at call 2 and the wake-up is call 3.
    const backplane::Faults probeSuspended = fault(1, -2, 0);
    const backplane::Faults probeRemoteIo = fault(1, -1, EREMOTEIO);
    const std::string NO_DEVICE_LINE = "Failure on single write: No such device or address\n";
    const std::string EXIT_UNANSWERED = "in WriteData():\nFAILED Write: -1\nerrno is 6\n";
    const std::string noRecord =
        "tolvane: a backplane waits in its bootloader on /dev/i2c5 with no "
        "record of which one; not waking a0, since two bootloaders at "
        "once corrupt both: run tolvane --recover a0 for the backplane "
        "whose application no longer answers\n";
    const std::string otherWaits = "tolvane: backplane a2 on /dev/i2c5 waits in its bootloader "
                                   "from an unfinished update; not waking a0, since two "
                                   "bootloaders at once corrupt both: run tolvane a2 to finish it "
                                   "first\n";
    const std::string answersNeither =
        "tolvane: backplane a0 on /dev/i2c5 is listed as waiting in its bootloader, but it "
        "answers neither as an application nor as a bootloader; not waking it: power it on (or "
        "wait, if it was just powered on), and run tolvane --forget a0 only if it was removed\n";
    const std::string busUnusable = "tolvane: cannot ask /dev/i2c5 whether a bootloader waits: the "
                                    "bus is unusable (health monitoring is suspended); not "
                                    "starting\n";
    enum After { GONE, AS_BEFORE, ADDED };
    struct Case {
        const char *name;
        uint8_t appAddress; // where the chip's application answers
        bool woken;         // its bootloader runs already
        const char *file;   // null: none; "/": a directory; "|": a FIFO
        backplane::Faults faults;
        int status;
        std::string out;
        std::string err; // "": only the resuming line where resumed
        bool resumed;
        After after;           // the resume file after the run
        std::string remaining; // for ADDED: what it lists then
    };
    const Case cases[] = {
        {"our backplane waits", 0x50, true, ours.c_str(), {}, 0, "..success\n", "", true, GONE, ""},
        // The bus cannot tell which of two listed silent backplanes waits.
        {"ours among others that are silent",
         0x50,
         true,
         two.c_str(),
         {},
         1,
         "",
         "tolvane: a bootloader waits on /dev/i2c5, and backplanes a2 and a0 are listed and do "
         "not answer: the bus cannot tell which of them waits, or whether several do; not waking "
         "a0 (power off all but one of them, then run tolvane a2 or tolvane a0 for the one "
         "left)\n",
         false,
         ADDED,
         // The refusal's exit let a0's chip return to its application,
         // which answers now: its entry goes.
         other},
        {"a waiting bootloader that no list names",
         0x50,
         true,
         nullptr,
         {},
         1,
         "",
         noRecord,
         false,
         GONE,
         ""},
        {"another backplane's bootloader waits",
         0x51,
         true,
         other.c_str(),
         {},
         1,
         "",
         otherWaits,
         false,
         AS_BEFORE,
         ""},
        {"listed on another bus",
         0x50,
         true,
         otherBus.c_str(),
         {},
         1,
         "",
         noRecord,
         false,
         AS_BEFORE,
         ""},
        {"listed by a run whose wake-up never reached the chip",
         0x50,
         false,
         ours.c_str(),
         {},
         0,
         "..success\n",
         "",
         false,
         GONE,
         ""},
        // The probe heard nothing and the backplane's own application is
        // silent too: it waits nowhere, so nothing is woken or resumed, and
        // the entry stays for when the backplane is back.
        {"listed but absent",
         0x51,
         false,
         ours.c_str(),
         {},
         1,
         "",
         "tolvane: backplane a0 on /dev/i2c5 is listed as waiting in its bootloader, but it "
         "answers neither as an application nor as a bootloader; not waking it: power it on (or "
         "wait, if it was just powered on), and run tolvane --forget a0 only if it was removed\n",
         false,
         AS_BEFORE,
         ""},
        {"the probe is not acknowledged: EREMOTEIO", 0x50, true, ours.c_str(), probeRemoteIo, 1, "",
         answersNeither, false, AS_BEFORE, ""},
        {"the bus cannot be used at the probe", 0x50, true, ours.c_str(), probeSuspended, 1, "",
         busUnusable, false, AS_BEFORE, ""},
        {"the bus cannot be used, errno ENXIO", 0x50, true, ours.c_str(), fault(1, -2, ENXIO), 1,
         "", busUnusable, false, AS_BEFORE, ""},
        {"a result other than -1, errno ENXIO", 0x50, true, ours.c_str(), fault(1, -5, ENXIO), 1,
         "",
         "tolvane: cannot ask /dev/i2c5 whether a bootloader waits: the write failed with -5 (No "
         "such device or address); not starting\n",
         false, AS_BEFORE, ""},
        {"an I/O error is no missing acknowledgement", 0x50, true, ours.c_str(), fault(1, -1, EIO),
         1, "",
         "tolvane: cannot ask /dev/i2c5 whether a bootloader waits: the write failed with -1 "
         "(Input/output error); not starting\n",
         false, AS_BEFORE, ""},
        // The wake-up itself failing as specified, after a silent probe; the
        // exit that ends every attempt then finds no bootloader either. The
        // application answered before the wake-up: its entry was stale.
        {"the bus cannot be used at the wake-up", 0x50, false, ours.c_str(), fault(3, -2, 0), 0,
         "in OpenConnection():\nHealth monitoring is suspended\n" + EXIT_UNANSWERED +
             "Communication Err ",
         NO_DEVICE_LINE, false, GONE, ""},
        {"an I/O error at the wake-up", 0x50, false, ours.c_str(), fault(3, -1, EIO), 0,
         "in OpenConnection():\nFAILED Write: -1\nerrno is 5\n" + EXIT_UNANSWERED +
             "Communication Err ",
         "Failure on single write: Input/output error\n" + NO_DEVICE_LINE, false, GONE, ""},
        {"truncated file",
         0x50,
         true,
         truncated.c_str(),
         {},
         1,
         "",
         noRecord,
         false,
         AS_BEFORE,
         ""},
        {"newer format", 0x50, true, newer.c_str(), {}, 1, "", noRecord, false, AS_BEFORE, ""},
        {"bytes after the end",
         0x50,
         true,
         trailing.c_str(),
         {},
         1,
         "",
         noRecord,
         false,
         AS_BEFORE,
         ""},
        {"binary file", 0x50, true, binary.c_str(), {}, 1, "", noRecord, false, AS_BEFORE, ""},
        {"empty file", 0x50, true, "", {}, 1, "", noRecord, false, AS_BEFORE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.appAddress, c.woken, c.file, c.faults);
        std::string before = Content(RESUME_FILE_PATH);
        bool existedBefore = Exists(RESUME_FILE_PATH);
        Outcome outcome = Main("a0");
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output.out, c.out);
        EXPECT_EQ(outcome.output.err, c.resumed ? RESUMING + c.err : c.err);
        if (c.out == "..success\n") {
            EXPECT_EQ(backplane::RowData(1, 0x11), (std::vector<uint8_t>{0xAA, 0xBB}));
            EXPECT_FALSE(backplane::InBootloader());
        }
        if (c.status != 0) {
            EXPECT_TRUE(OnlyTheProbeReachedTheBootloader());
            // A probe that was answered ends its bootload: a whole
            // application runs again. One that failed sent nothing more.
            EXPECT_EQ(backplane::InBootloader(), c.faults.bus_call != 0);
            EXPECT_EQ(testproc::ReadFile(IMAGE_FILE_PATH), TWO_ROWS);
        }
        switch (c.after) {
        case GONE:
            EXPECT_FALSE(Exists(RESUME_FILE_PATH));
            break;
        case AS_BEFORE:
            EXPECT_EQ(Exists(RESUME_FILE_PATH), existedBefore);
            EXPECT_EQ(Content(RESUME_FILE_PATH), before);
            break;
        case ADDED:
            EXPECT_EQ(testproc::ReadFile(RESUME_FILE_PATH), c.remaining);
            break;
        }
    }
}

// An update that does not end in success keeps the backplane listed,
// whatever failed after the wake-up; the next run that finds the
// application silent resumes it.
TEST(Resume, AFailedUpdateStaysListedUntilASuccess) {
    backplane::Faults mismatch;
    mismatch.wrong_row_checksum = true;
    mismatch.wrong_checksum_array = 1;
    mismatch.wrong_checksum_row = 0x11;
    Prepare(0x50, false, nullptr, mismatch, backplane::kAppNeverAnswers);
    Outcome failed = Main("a1");
    EXPECT_EQ(failed.output.out, "..Bootload Err : 0x08");
    EXPECT_EQ(failed.output.err,
              "\ntolvane: Bootload Err : 0x08: a row or the application did not verify (the chip "
              "reported another checksum); run tolvane again to resume the update, and check the "
              "image if it recurs\n");
    EXPECT_EQ(testproc::ReadFile(RESUME_FILE_PATH), List({"/dev/i2c5 0x50"}));

    // The bootloader still waits (its exit was sent, but a real one stays
    // while the application is not whole), on a chip whose application
    // answers once it runs.
    std::string state = backplane::SaveState();
    state.replace(state.find("program application"), 19, "program bootloader");
    backplane::Config config;
    backplane::Reset(config);
    std::string error;
    ASSERT_TRUE(backplane::LoadState(state, &error)) << error;
    Outcome resumed = Main("a0");
    EXPECT_EQ(resumed.output.out, "..success\n");
    EXPECT_EQ(resumed.output.err, RESUMING);
    EXPECT_FALSE(Exists(RESUME_FILE_PATH));
}

// A list that cannot name the backplane (no room left, a file that is not
// one of the program's or cannot be read whole) refuses the run before the
// bus: a backplane woken then could not be resumed. The file stays as it
// was, and so do the image and the progress file.
TEST(Resume, AListThatCannotNameTheBackplaneRefusesTheRun) {
    std::vector<std::string> entries;
    for (int address = 0; address < RESUME_MAX_BACKPLANES; ++address) {
        char entry[32];
        snprintf(entry, sizeof entry, "/dev/i2c4 0x%02x", address);
        entries.push_back(entry);
    }
    const std::string full = List(entries);
    const std::string large(8192, '#');
    struct Case {
        const char *name;
        const char *file; // "/": a directory; "|": a FIFO
        const char *problem;
    };
    const Case cases[] = {
        {"a full list", full.c_str(), "the list is full"},
        {"8 KiB of something else", large.c_str(), "it is too large to be a list of the program's"},
        {"a directory", "/", "it is a directory"},
        // Opened without blocking and left alone: no writer ever comes.
        {"a FIFO", "|", "it is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(0x50, false, c.file);
        ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, "old progress"));
        std::string before = Content(RESUME_FILE_PATH);
        Outcome outcome = Main("a0");
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output.out, "");
        EXPECT_EQ(outcome.output.err,
                  std::string("tolvane: cannot record the update in /var/lib/tolvane/resume: ") +
                      c.problem +
                      "; not waking the backplane, since an interrupted update could not be "
                      "resumed (free space in /var, make it writable, or remove what stands at "
                      "that path)\n");
        // Only the probe, which nothing acknowledged: nothing was woken.
        EXPECT_EQ(modelbus::Events(), std::vector<std::string>{"write 08 01380000c7ff17"});
        EXPECT_EQ(Content(RESUME_FILE_PATH), before);
        EXPECT_EQ(testproc::ReadFile(IMAGE_FILE_PATH), TWO_ROWS);
        EXPECT_EQ(testproc::ReadFile(PROGRESS_FILE_PATH), "old progress");
    }
    rmdir(RESUME_FILE_PATH);
    unlink(RESUME_FILE_PATH);
}

TEST(Resume, ListRoundTripsThroughTheFile) {
    unlink(RESUME_FILE_PATH);
    static ResumeList list;
    memset(&list, 0, sizeof list);
    for (int i = 0; i < RESUME_MAX_BACKPLANES; ++i) {
        snprintf(list.Backplanes[i].Bus, BUS_NAME_SIZE, "/dev/i2c%d", i % 10);
        list.Backplanes[i].Address = static_cast<uint8_t>(127 - i);
    }
    list.Count = RESUME_MAX_BACKPLANES;
    ASSERT_EQ(WriteResumeList(&list), 0);
    static ResumeList back;
    ReadResumeList(&back);
    ASSERT_EQ(back.Count, RESUME_MAX_BACKPLANES);
    for (int i = 0; i < RESUME_MAX_BACKPLANES; ++i) {
        EXPECT_STREQ(back.Backplanes[i].Bus, list.Backplanes[i].Bus);
        EXPECT_EQ(back.Backplanes[i].Address, list.Backplanes[i].Address);
    }
    EXPECT_TRUE(ResumeListHas(&back, "/dev/i2c3", 127 - 3));
    EXPECT_FALSE(ResumeListHas(&back, "/dev/i2c3", 127 - 4));
    // Nothing but the file itself is left behind.
    EXPECT_EQ(testproc::RunHost("ls /var/lib/tolvane | grep -c resume.new"), 256);

    list.Count = 0;
    ASSERT_EQ(WriteResumeList(&list), 0);
    EXPECT_FALSE(Exists(RESUME_FILE_PATH));
}

} // namespace
