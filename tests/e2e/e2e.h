// Running the installed tolvane on the simulated bus: the simulated halvet
// library and the pause recorder are preloaded, so every bus call and every
// pause is logged in order and nothing really waits.
#pragma once

#include "process.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

// One line of the simulator's log.
struct Event {
    enum Kind { WRITE, READ, PAUSE, OTHER } kind = OTHER;
    std::string bus;
    int address = -1;
    std::string bytes; // hex, as logged: written bytes, or the bytes a read handed back
    int count = 0;     // count asked for by a read
    int result = 0;
    int error = 0;
    int collision = 0;    // bootloaders that heard a transfer at address 8 together, above 1
    long pause = 0;       // microseconds
    std::string progress; // the progress file at a pause: hex, "none" or "empty"
    std::string line;
};

struct Run {
    testproc::Result process;
    std::vector<Event> events;
    std::string flashDump; // HALVET_SIM_FLASH_OUT, empty when the bus was never used
    std::string progress;  // /var/tolvane.progress after the run, "" when absent
    bool progressExists = false;
    bool imageExists = false;
};

std::string Stage(const std::string &relative);

// The bus calls (writes and reads) a run made.
int BusCalls(const Run &run);

// The probe for a waiting bootloader as the bus log shows it when none
// answers.
constexpr char UNANSWERED_PROBE[] = "write /dev/i2c5 0x08 01380000c7ff17 -> -1 errno=6";

// Runs the installed tolvane with the arguments (the program path is put in
// front) and the scenario text for the model. extraEnv entries are added.
// A host command in wrapper (setpriv and its options) starts it, in front
// of the target's emulator if there is one.
Run Tolvane(const std::vector<std::string> &args, const std::string &scenario = "",
            const std::vector<std::string> &extraEnv = {},
            const std::vector<std::string> &wrapper = {});

// The usage line of the installed tolvane, and the forms it prints under
// it on standard error.
std::string Usage();
std::string Forms();

// argv of a program of the build started by the host command in wrapper
// (setpriv, unshare, a shell), with env given to that program alone through
// env(1): a simulator preloaded into the programs on the way would fail
// there (an emulated target's library, a sanitizer's runtime).
std::vector<std::string> ThroughWrapper(const std::vector<std::string> &wrapper,
                                        const std::vector<std::string> &env,
                                        const std::vector<std::string> &argv);

// Runs the installed tolvane-status with the arguments.
testproc::Result Status(const std::vector<std::string> &args);

// The file's SHA-256 in hex, as sha256sum prints it.
std::string Sha256Sum(const std::string &path);

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string &text);

// The environment that preloads the simulator, for a program started by hand.
std::vector<std::string> SimulatorEnv(const std::string &log, const std::string &scenario,
                                      const std::string &flashOut);
std::vector<Event> ParseLog(const std::string &text);

// Text image helpers.
struct Row {
    uint8_t array;
    uint16_t number;
    std::vector<uint8_t> data;
};
std::string RowToken(const Row &row); // with its correct checksum
std::string Image(const std::vector<Row> &rows, const std::string &header = "1E0950690300",
                  const char *lineEnd = "\n");
std::vector<uint8_t> Pattern(size_t count, uint8_t seed);
bool WriteImage(const std::string &text);

// The lines of one chip in the simulator's state file at path: those after
// its line head ("backplane 0x50", "backplane 0x50 /dev/i2c7").
std::vector<std::string> StateChip(const std::string &path, const std::string &head);

// "row AA RRRR hex" lines of the flash dump.
std::vector<std::string> FlashRows(const std::string &dump);
std::string ExpectedFlashRow(const Row &row);
// The dump's row lines for an image of distinct rows, in the dump's order
// when the image lists them by array, then row.
std::vector<std::string> ExpectedFlash(const std::vector<Row> &rows);
int DumpValue(const std::string &dump, const std::string &key); // -1 when absent

// Progress record bytes from hex; decoded fields.
struct Record {
    int state = -1;
    int percent = -1;
    std::string message;
    std::string detail;
    int32_t errorCode = 0;
    bool operator==(const Record &) const = default;
};
void PrintTo(const Record &record, std::ostream *out);
bool DecodeRecord(const std::string &bytes, Record *record);
std::string FromHex(const std::string &hex);
Record Flashing(int percent);
Record FailureRecord();
// The distinct records the pauses saw, in order.
std::vector<Record> RecordsAtPauses(const std::vector<Event> &events);

// Four rows over two arrays; the 60-byte rows go as a data chunk and a row
// write.
std::vector<Row> FourRowsInTwoArrays();

// The unprivileged user that tests act as.
constexpr unsigned NOBODY = 65534;

// argv run as nobody, through setpriv, from /, a program of the build
// through the target's emulator as testproc::Run would start it. The
// checkout may live where only its owner may enter (a 0700 home, a
// directory of mktemp -d), so every path into the installed tree, in argv
// and in the env entries given, names a copy of it inside the sandbox that
// any user may read; env is rewritten in place. Empty when that copy
// cannot be made: the caller skips, saying why.
std::vector<std::string> AsNobody(const std::vector<std::string> &argv,
                                  std::vector<std::string> *env = nullptr);

// Whether this test may act as another user (nobody): as root, with setpriv
// and python3 at hand, /var/tmp made root's for the sticky rules to hold.
bool CanActAsAnotherUser();

#define NEED_ANOTHER_USER()                                                                        \
    do {                                                                                           \
        if (!e2e::CanActAsAnotherUser())                                                           \
            GTEST_SKIP() << "needs root and setpriv, to act as another user";                      \
        if (e2e::AsNobody({}).empty())                                                             \
            GTEST_SKIP() << "cannot copy the installed tree to where another user may reach it";   \
    } while (0)

// The update lock as a running tolvane holds it, taken by this process.
class HeldUpdateLock {
  public:
    HeldUpdateLock();
    ~HeldUpdateLock();
    HeldUpdateLock(const HeldUpdateLock &) = delete;
    HeldUpdateLock &operator=(const HeldUpdateLock &) = delete;
    bool held() const { return held_; }
    void Release();

  private:
    int fd_ = -1;
    bool held_ = false;
};

// What a tolvane started while another one updates prints on stderr.
extern const char *const ALREADY_RUNNING;

} // namespace e2e
