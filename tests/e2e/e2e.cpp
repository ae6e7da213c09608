/*
 * Runs the staged tolvane programs against a preloaded simulator and turns what they leave behind
 * into values a test can compare. Tolvane() writes the scenario, runs the program, then parses the
 * simulator's log into events and gathers the flash dump and the state of the files under /var.
 * The same Row values feed both sides of a check: RowToken() and Image() encode them as input,
 * ExpectedFlash() as the dump lines they should produce. The progress file, the image and the
 * update lock have fixed paths, so runs that share a /var also share them.
 */
#include "e2e.h"
#include "sandbox.h"

#include "sandbox.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

int BusCalls(const Run &run) {
    int calls = 0;
    for (const Event &event : run.events)
        calls += event.kind == Event::WRITE || event.kind == Event::READ;
    return calls;
}

std::string Stage(const std::string &relative) {
    return testproc::StageDir() + "/" + relative;
}

// Collects the lines of the section opened by head. Each line starting with "backplane " ends the
// previous section and opens a new one, and it must equal head in full to match. The opening line
// itself is not returned, and a head that occurs twice yields the lines of both sections.
std::vector<std::string> StateChip(const std::string &path, const std::string &head) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string &line : Lines(testproc::ReadFile(path))) {
        if (line.rfind("backplane ", 0) == 0)
            inside = line == head;
        else if (inside)
            lines.push_back(line);
    }
    return lines;
}

std::string Usage() {
    return "usage: " + Stage(TOLV_INSTALL_SBINDIR "/tolvane") + " <slave addr>\n";
}

std::string Forms() {
    const std::string program = Stage(TOLV_INSTALL_SBINDIR "/tolvane");
    // The seven leading spaces are as wide as "usage: ", so these forms line up under the first
    // usage line.
    return "       " + program + " [--json] [--bus BUS] <slave addr>\n       " + program +
           " [--json] [--bus BUS] --recover <slave addr>\n       " + program +
           " [--json] [--bus BUS] --forget <slave addr>\n";
}

testproc::Result Status(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {Stage(TOLV_INSTALL_BINDIR "/tolvane-status")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::Run(argv);
}

// The path goes to the shell in single quotes, so it must not contain one. A failing command marks
// the test failed but does not stop it. sha256sum prints 64 hex digits before the file name, hence
// the cut.
std::string Sha256Sum(const std::string &path) {
    std::string output;
    EXPECT_EQ(testproc::RunHost("sha256sum '" + path + "'", &output), 0) << output;
    return output.substr(0, 64);
}

// A final newline adds no empty element: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> SimulatorEnv(const std::string &log, const std::string &scenario,
                                      const std::string &flashOut) {
    return {"LD_PRELOAD=" + Stage(TOLV_SIM_INSTALL_DIR "/libhalvet-sim.so") + ":" +
                Stage(TOLV_SIM_INSTALL_DIR "/libpause-recorder.so"),
            "HALVET_SIM_LOG=" + log, "HALVET_SIM_SCENARIO=" + scenario,
            "HALVET_SIM_FLASH_OUT=" + flashOut};
}

Run Tolvane(const std::vector<std::string> &args, const std::string &scenario,
            const std::vector<std::string> &extraEnv, const std::vector<std::string> &wrapper) {
    // The process id and this counter together keep the file names of successive runs and of
    // concurrent test processes apart.
    static int serial = 0;
    std::string tag = "/var/tmp/e2e-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    std::string log = tag + ".log";
    std::string scenarioPath = tag + ".scenario";
    std::string flashOut = tag + ".flash";
    testproc::WriteFile(scenarioPath, scenario);
    // A leftover from an earlier process with the same id would otherwise pass for output of this
    // run if the program wrote none.
    unlink(log.c_str());
    unlink(flashOut.c_str());

    std::vector<std::string> argv = {Stage(TOLV_INSTALL_SBINDIR "/tolvane")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = SimulatorEnv(log, scenarioPath, flashOut);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    Run run;
    if (wrapper.empty())
        run.process = testproc::Run(argv, env);
    else
        run.process = testproc::RunOnHost(ThroughWrapper(wrapper, env, argv));
    // The log and the flash dump have to be read before they are unlinked below.
    run.events = ParseLog(testproc::ReadFile(log));
    run.flashDump = testproc::ReadFile(flashOut);
    struct stat info {};
    // lstat does not follow links, so even a dangling symlink counts as an existing progress file.
    run.progressExists = lstat("/var/tolvane.progress", &info) == 0;
    // Only a regular file is read: a test may have put a FIFO there.
    if (run.progressExists && S_ISREG(info.st_mode))
        run.progress = testproc::ReadFile("/var/tolvane.progress");
    run.imageExists = lstat("/var/bpfw.hex", &info) == 0;
    unlink(log.c_str());
    unlink(flashOut.c_str());
    unlink(scenarioPath.c_str());
    return run;
}

std::vector<std::string> ThroughWrapper(const std::vector<std::string> &wrapper,
                                        const std::vector<std::string> &env,
                                        const std::vector<std::string> &argv) {
    // The order matters: the wrapper comes first, then env with its assignments, then the launcher
    // and the program. The variables, LD_PRELOAD among them, are thus set only after the wrapper
    // has started, and do not affect the wrapper itself.
    std::vector<std::string> full = wrapper;
    full.emplace_back("env");
    full.insert(full.end(), env.begin(), env.end());
    for (const char *const *part = sandbox::TargetLauncher(); *part != nullptr; ++part)
        full.emplace_back(*part);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Turns each log line into one event, in order, with the raw text kept in line even when the first
// word is not recognised. A line such as "write BUS 20 0a0b -> 2 errno=5" gives address 32, bytes
// "0a0b", result 2 and error 5.
std::vector<Event> ParseLog(const std::string &text) {
    std::vector<Event> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Event event;
        event.line = line;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "write" || kind == "read") {
            event.kind = kind == "write" ? Event::WRITE : Event::READ;
            std::string address, arrow, rest;
            words >> event.bus >> address;
            // Base 16 accepts the address with or without a 0x prefix.
            event.address = static_cast<int>(strtol(address.c_str(), nullptr, 16));
            if (event.kind == Event::WRITE)
                words >> event.bytes;
            else
                words >> event.count;
            words >> arrow >> event.result;
            // The words after the result may come in any order. A read has its data here, since
            // the field before the arrow holds its count; a write already has its bytes.
            while (words >> rest) {
                if (rest.rfind("errno=", 0) == 0)
                    event.error = atoi(rest.c_str() + 6);
                else if (rest.rfind("collision=", 0) == 0)
                    event.collision = atoi(rest.c_str() + 10);
                else if (event.kind == Event::READ)
                    event.bytes = rest;
            }
        } else if (kind == "pause") {
            event.kind = Event::PAUSE;
            std::string progress;
            words >> event.pause >> progress;
            event.progress = progress.rfind("progress=", 0) == 0 ? progress.substr(9) : progress;
        }
        events.push_back(event);
    }
    return events;
}

std::string Hex(const std::vector<uint8_t> &bytes, bool upper) {
    std::string text;
    // Two digits and the terminating null.
    char pair[3];
    for (uint8_t byte : bytes) {
        snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", byte);
        text += pair;
    }
    return text;
}

// Encodes a row as a colon and upper-case hex: array, row number and data length (both high byte
// first), data, checksum. Array 0, row 0x10 and the single data byte 01 give ":000010000101EE".
std::string RowToken(const Row &row) {
    uint16_t size = static_cast<uint16_t>(row.data.size());
    std::vector<uint8_t> bytes = {row.array, static_cast<uint8_t>(row.number >> 8),
                                  static_cast<uint8_t>(row.number), static_cast<uint8_t>(size >> 8),
                                  static_cast<uint8_t>(size)};
    bytes.insert(bytes.end(), row.data.begin(), row.data.end());
    uint8_t sum = 0;
    for (uint8_t byte : bytes)
        sum = static_cast<uint8_t>(sum + byte);
    // The two's complement makes all bytes, checksum included, add up to 0 modulo 256. In the
    // example the sum is 0x12, so the checksum is 0xEE.
    bytes.push_back(static_cast<uint8_t>(-sum));
    std::string token = ":";
    token += Hex(bytes, true);
    return token;
}

std::string Image(const std::vector<Row> &rows, const std::string &header, const char *lineEnd) {
    std::string text = header + lineEnd;
    for (const Row &row : rows)
        text += RowToken(row) + lineEnd;
    return text;
}

// Repeatable data that differs by seed: Pattern(20, 2) starts 62, 69, 76. Values wrap at 256.
std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> data(count);
    for (size_t i = 0; i < count; ++i)
        data[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return data;
}

bool WriteImage(const std::string &text) {
    return testproc::WriteFile("/var/bpfw.hex", text);
}

std::vector<std::string> FlashRows(const std::string &dump) {
    std::vector<std::string> rows;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("row ", 0) == 0)
            rows.push_back(line);
    return rows;
}

std::string ExpectedFlashRow(const Row &row) {
    char head[32];
    snprintf(head, sizeof head, "row %02x %04x ", row.array, row.number);
    // A row without data shows as "-". The digits are lower case here, unlike in RowToken().
    return head + (row.data.empty() ? std::string("-") : Hex(row.data, false));
}

std::vector<std::string> ExpectedFlash(const std::vector<Row> &rows) {
    std::vector<std::string> lines;
    for (const Row &row : rows)
        lines.push_back(ExpectedFlashRow(row));
    return lines;
}

// Returns the number after the first line that starts with key and a space, or -1 if there is
// none. The space keeps a key from matching a longer one that begins with it.
int DumpValue(const std::string &dump, const std::string &key) {
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key + " ", 0) == 0)
            return atoi(line.c_str() + key.size() + 1);
    return -1;
}

// Takes two digits per byte and ignores an odd one at the end, so "0a1" gives one byte.
std::string FromHex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

// Accepts exactly 100 bytes with a first byte of 4; otherwise it leaves the record untouched.
// State and percent are bytes 1 and 2, the message takes 60 bytes from 3, the detail 30 from 63,
// and the error code the last four.
bool DecodeRecord(const std::string &bytes, Record *record) {
    if (bytes.size() != 100 || bytes[0] != 4)
        return false;
    std::string message = bytes.substr(3, 60);
    std::string detail = bytes.substr(63, 30);
    record->state = static_cast<uint8_t>(bytes[1]);
    record->percent = static_cast<uint8_t>(bytes[2]);
    // The text ends at its first null. If the field has none, find returns npos and the whole
    // field is kept.
    record->message = message.substr(0, message.find('\0'));
    record->detail = detail.substr(0, detail.find('\0'));
    uint32_t code = 0;
    // Low byte first. The inner cast to uint8_t stops a char of 0x80 or above from being
    // sign-extended into the higher bytes.
    for (int i = 0; i < 4; ++i)
        code |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[96 + i])) << (8 * i);
    record->errorCode = static_cast<int32_t>(code);
    return true;
}

// GoogleTest finds this by name and uses it to print a Record when an assertion fails.
void PrintTo(const Record &record, std::ostream *out) {
    *out << "{state " << record.state << ", " << record.percent << "%, \"" << record.message
         << "\", \"" << record.detail << "\", error " << record.errorCode << "}";
}

Record Flashing(int percent) {
    // The trailing blanks belong to the detail text, so a comparison has to match them too.
    return {8, percent, "Flashing...", std::to_string(percent) + "% done         ", 0};
}

Record FailureRecord() {
    // DecodeRecord() reads the percent byte as unsigned, so it yields 255 here and not -1.
    return {10, 255, "DoFullFlash failed", "Error...", 4};
}

// Lists the distinct progress states seen at pauses, dropping only consecutive repeats: A, A, B, A
// gives A, B, A. A pause with "none" is skipped without resetting the last state, so A, none, A
// gives a single A.
std::vector<Record> RecordsAtPauses(const std::vector<Event> &events) {
    std::vector<Record> records;
    std::string last;
    for (const Event &event : events) {
        if (event.kind != Event::PAUSE || event.progress == "none" || event.progress == last)
            continue;
        last = event.progress;
        Record record;
        // A state that does not decode is kept as a record carrying its raw hex, so it shows up in
        // a comparison instead of vanishing.
        if (!DecodeRecord(FromHex(event.progress), &record))
            record.message = "torn: " + event.progress;
        records.push_back(record);
    }
    return records;
}

// Each row has its own seed, so data that lands in the wrong row is noticed. The lengths differ as
// well, down to a single byte.
std::vector<Row> FourRowsInTwoArrays() {
    return {{0, 0x10, Pattern(60, 1)},
            {0, 0x11, Pattern(20, 2)},
            {1, 0x20, Pattern(60, 3)},
            {1, 0x21, Pattern(1, 4)}};
}

namespace {

// The copy of the installed tree that any user may reach, made once per
// sandbox (a test that empties /var/tmp makes the next call copy again).
std::string StageForAnyUser() {
    const std::string copy = "/var/tmp/stage-for-any-user";
    const std::string complete = copy + "/.complete";
    if (testproc::Exists(complete))
        return copy;
    // The marker is created last in the && chain, so a copy that broke off lacks it and is rebuilt
    // from nothing. The capital X adds execute permission only to directories and to files that
    // already have it.
    int status = testproc::RunHost("rm -rf '" + copy + "' && mkdir -m 0755 '" + copy +
                                   "' && cp -R '" + testproc::StageDir() + "/.' '" + copy +
                                   "/' && chmod -R a+rX '" + copy + "' && : > '" + complete + "'");
    return status == 0 ? copy : std::string();
}

// Replaces each occurrence of the stage path with the copy's path. The search resumes behind the
// inserted text, so a copy path that contained the stage path could not make it loop forever.
std::string Reachable(std::string text, const std::string &copy) {
    const std::string stage = testproc::StageDir();
    for (size_t at = text.find(stage); at != std::string::npos;
         at = text.find(stage, at + copy.size()))
        text.replace(at, stage.size(), copy);
    return text;
}

} // namespace

// Builds the command that runs argv as an unprivileged user from the reachable copy, and rewrites
// env in place so that its paths, such as those in LD_PRELOAD, point there too. An empty result
// means the copy could not be made.
std::vector<std::string> AsNobody(const std::vector<std::string> &argv,
                                  std::vector<std::string> *env) {
    const std::string copy = StageForAnyUser();
    if (copy.empty())
        return {};
    // The copy's libraries, not the tree's: the installed programs carry no
    // run path.
    std::vector<std::string> all = {"setpriv",
                                    "--reuid=" + std::to_string(NOBODY),
                                    "--regid=" + std::to_string(NOBODY),
                                    "--clear-groups",
                                    "env",
                                    "--chdir=/",
                                    "LD_LIBRARY_PATH=" + copy + "/" TOLV_INSTALL_LIBDIR};
    // Only a program from the stage goes through the target launcher; other commands run directly.
    // The test uses the original path, before Reachable() changes it.
    if (!argv.empty() && argv[0].rfind(testproc::StageDir(), 0) == 0) {
        for (const char *const *part = sandbox::TargetLauncher(); *part != nullptr; ++part)
            all.push_back(*part);
    }
    for (const std::string &part : argv)
        all.push_back(Reachable(part, copy));
    if (env != nullptr) {
        for (std::string &entry : *env)
            entry = Reachable(entry, copy);
    }
    return all;
}

bool CanActAsAnotherUser() {
    // Effective user 0 alone does not prove the right to change ownership, as in a restricted user
    // namespace, so a real chown is tried. It leaves /var/tmp owned by root.
    return geteuid() == 0 && chown("/var/tmp", 0, 0) == 0 &&
           testproc::RunHost("command -v setpriv >/dev/null && test -x /usr/bin/python3") == 0;
}

// Takes the update lock so that a program started meanwhile finds it in use. The mkdir results are
// ignored because the directories may already exist; a real problem shows when open fails, which
// leaves held_ false.
HeldUpdateLock::HeldUpdateLock() {
    mkdir("/var/lib", 0755);
    mkdir("/var/lib/tolvane", 0755);
    fd_ = open("/var/lib/tolvane/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The zeroed start and length make the lock cover the whole file. F_SETLK fails at once
    // instead of waiting if another process holds it. Such a lock belongs to the process, so
    // closing any other descriptor of this file here would drop it as well.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &lock) == 0;
}

HeldUpdateLock::~HeldUpdateLock() {
    Release();
}

// Closing the descriptor gives up the lock. Setting fd_ to -1 makes a second call harmless, which
// the destructor relies on after an explicit release.
void HeldUpdateLock::Release() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    held_ = false;
}

const char *const ALREADY_RUNNING =
    "tolvane: another update is already running on this controller\n";

} // namespace e2e
