// The installed peci command against the preloaded PECI driver stand-in:
// its output, exit status, the records the driver received and the pauses
// of --retry.
#include "process.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// These paths are the same for each run of the tool, so runs must follow one another: two at once
// would mix their logs and settings.
const std::string kLog = "/var/tmp/peci-tool.log";
const std::string kConfig = "/var/tmp/peci-tool.conf";
const std::string kPauses = "/var/tmp/peci-tool.pauses";

// The stand-in's log line for a record: 75 bytes in hex.
std::string Line(uint8_t client_addr, uint8_t dev_index, uint8_t domain, const Bytes &write,
                 uint8_t read_len) {
    // Bytes 0 to 2 hold the address, byte 3 the write length, bytes 4 to 35 the written data and
    // byte 36 the read length. What is not set here is expected to be zero in the log. write may
    // hold at most 32 bytes, since a 33rd would land on r[36] and be overwritten by read_len.
    uint8_t r[75] = {};
    r[0] = client_addr;
    r[1] = dev_index;
    r[2] = domain;
    r[3] = static_cast<uint8_t>(write.size());
    for (size_t i = 0; i < write.size(); ++i)
        r[4 + i] = write[i];
    r[36] = read_len;
    std::string text;
    // Two hex digits and the terminating zero that snprintf adds.
    char two[3];
    for (uint8_t b : r) {
        snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// Splits text at newlines and drops them. Empty text gives no lines at all, so the size of the
// result can be used as a count of records or pauses, and a last line without a newline still
// counts.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

struct ToolRun {
    int exit_status;
    std::string out;
    std::string err;
    std::vector<std::string> records;
    std::vector<std::string> pauses;
};

ToolRun Peci(const std::vector<std::string> &args, const std::string &config = "") {
    // The pause recorder appends to its file, so without this removal the lines of an earlier run
    // would be counted again. A file that does not exist yet is no problem, as the result of
    // unlink is ignored.
    unlink(kLog.c_str());
    unlink(kPauses.c_str());
    // Written even when config is empty, so that a fault set for an earlier run does not carry
    // over into this one.
    testproc::WriteFile(kConfig, config);
    std::vector<std::string> argv = {testproc::StageDir() + "/" TOLV_INSTALL_BINDIR "/peci"};
    argv.insert(argv.end(), args.begin(), args.end());
    testproc::Result result = testproc::Run(
        argv, {"LD_PRELOAD=" + testproc::StageDir() +
                   "/" TOLV_SIM_INSTALL_DIR "/libpeci-sim.so:" + PAUSE_RECORDER,
               "PECI_SIM_LOG=" + kLog, "PECI_SIM_CONFIG=" + kConfig, "PAUSE_LOG=" + kPauses});
    // The logs are read only after Run has returned with the tool's result; both are split into
    // lines so that tests can compare entry by entry.
    return ToolRun{result.exit_status, result.out, result.err, Lines(testproc::ReadFile(kLog)),
                   Lines(testproc::ReadFile(kPauses))};
}

// One command line with the exact standard output and the exact log line it must lead to. record
// is built with Line, so it covers address, written bytes and read length at once.
struct ToolCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string record; // the one record the driver must receive
};

// Must stay above kCommands, whose entries are built from it at start-up: objects of one source
// file are initialized in the order of their definitions.
const std::string kSuccess = "completion code: 0x40 (success)\n";

// Numbers go out low byte first: parameter 0x1234 becomes 34 12. Reads that answer a completion
// code ask for one byte more than LEN, so four data bytes give a read length of 5. The wr commands
// read only that code, and their data ends in a check byte such as 0x91. With -D 1, raw's 0xa0 is
// expected as 0xA2 in the record. raw shows the completion code 40 as plain data, while the others
// decode it.
const ToolCase kCommands[] = {
    {"ping", {"ping"}, "client 0x30 answered\n", Line(0x30, 0, 0, {}, 0)},
    {"temp, domain 1",
     {"-D", "1", "temp"},
     "data: 60 fd\nvalue: 0xfd60\ntemperature: -10.50 \u00b0C below the limit\n",
     Line(0x30, 0, 1, {0x02}, 2)},
    {"dib of client 0x31 on node 3",
     {"-d", "3", "-a", "0x31", "dib"},
     "data: 01 00 00 00 00 00 10 31\nvalue: 0x3110000000000001\n",
     Line(0x31, 3, 0, {0xF7}, 8)},
    {"rdpkgconfig",
     {"rdpkgconfig", "2", "0"},
     kSuccess + "data: 02 00 00 30\nvalue: 0x30000002\n",
     Line(0x30, 0, 0, {0xA1, 0x00, 0x02, 0x00, 0x00}, 5)},
    {"rdpkgconfig, one byte",
     {"rdpkgconfig", "0x10", "0x1234", "1"},
     kSuccess + "data: 10\nvalue: 0x10\n",
     Line(0x30, 0, 0, {0xA1, 0x00, 0x10, 0x34, 0x12}, 2)},
    {"rdpkgconfig, host ID",
     {"-H", "0x02", "rdpkgconfig", "2", "0"},
     kSuccess + "data: 02 00 00 30\nvalue: 0x30000002\n",
     Line(0x30, 0, 0, {0xA1, 0x02, 0x02, 0x00, 0x00}, 5)},
    {"wrpkgconfig",
     {"wrpkgconfig", "0x1f", "0", "0x11223344"},
     kSuccess,
     Line(0x30, 0, 0, {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x91}, 1)},
    {"rdiamsr",
     {"rdiamsr", "3", "0x19c"},
     kSuccess + "data: 03 9c 01 30 fc 63 fe cf\nvalue: 0xcffe63fc30019c03\n",
     Line(0x30, 0, 0, {0xB1, 0x00, 0x03, 0x9C, 0x01}, 9)},
    {"wriamsr, two bytes",
     {"-a", "0x31", "wriamsr", "1", "0x19c", "0x1234", "2"},
     kSuccess,
     Line(0x31, 0, 0, {0xB5, 0x00, 0x01, 0x9C, 0x01, 0x34, 0x12, 0xBD}, 1)},
    {"rdpciconfig",
     {"rdpciconfig", "0x40302010"},
     kSuccess + "data: 10 20 30 40\nvalue: 0x40302010\n",
     Line(0x30, 0, 0, {0x61, 0x00, 0x10, 0x20, 0x30, 0x40}, 5)},
    {"wrpciconfig",
     {"wrpciconfig", "0x40302010", "0xdeadbeef"},
     kSuccess,
     Line(0x30, 0, 0, {0x65, 0x00, 0x10, 0x20, 0x30, 0x40, 0xEF, 0xBE, 0xAD, 0xDE, 0xDB}, 1)},
    {"rdpciconfiglocal",
     {"rdpciconfiglocal", "0xccbbaa", "2"},
     kSuccess + "data: aa bb\nvalue: 0xbbaa\n",
     Line(0x30, 0, 0, {0xE1, 0x00, 0xAA, 0xBB, 0xCC}, 3)},
    {"wrpciconfiglocal",
     {"wrpciconfiglocal", "0x02000c", "0x5a", "1"},
     kSuccess,
     Line(0x30, 0, 0, {0xE5, 0x00, 0x0C, 0x00, 0x02, 0x5A, 0xC1}, 1)},
    {"raw, domain 1",
     {"-D", "1", "raw", "5", "0xa0", "0", "2", "0", "0"},
     "data: 40 02 00 00 30\n",
     Line(0x30, 0, 1, {0xA2, 0x00, 0x02, 0x00, 0x00}, 5)},
    {"json",
     {"--json", "-d", "2", "rdpkgconfig", "2", "0"},
     "{\"command\":\"rdpkgconfig\",\"dev\":2,\"client\":48,\"domain\":0,\"completion_code\":64,"
     "\"meaning\":\"success\",\"data\":[2,0,0,48],\"value\":\"0x30000002\"}\n",
     Line(0x30, 2, 0, {0xA1, 0x00, 0x02, 0x00, 0x00}, 5)},
    {"json write: a completion code and no value",
     {"--json", "wrpkgconfig", "0x1f", "0", "0x5a", "1"},
     "{\"command\":\"wrpkgconfig\",\"dev\":0,\"client\":48,\"domain\":0,\"completion_code\":"
     "64,\"meaning\":\"success\",\"data\":[]}\n",
     Line(0x30, 0, 0, {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x5A, 0xC0}, 1)},
    {"json ping",
     {"--json", "ping"},
     "{\"command\":\"ping\",\"dev\":0,\"client\":48,\"domain\":0,\"answered\":true}\n",
     Line(0x30, 0, 0, {}, 0)},
};

TEST(PeciTool, EveryCommandSendsItsRecord) {
    for (const ToolCase &c : kCommands) {
        SCOPED_TRACE(c.name);
        ToolRun run = Peci(c.args);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        // This has to be an ASSERT, because records[0] would be read out of bounds if nothing had
        // been sent. A second record, such as an unwanted repeat, fails here too.
        ASSERT_EQ(run.records.size(), 1u);
        EXPECT_EQ(run.records[0], c.record);
    }
}

// GetTemp's word is a signed count of 1/64 degree relative to the maximum
// junction temperature; the tool shows it to the hundredth, halves rounded
// away from zero (printf's own rounding would take 0.125 to 0.12).
TEST(PeciTool, TempDecodesTheWordToDegrees) {
    // Each word is read as a signed 16-bit number and divided by 64: 0xfd60 is -672, which gives
    // -10.50, and 0x8200 is -32256, which gives -504.00. The text form puts a plus sign before
    // values above the limit; the JSON number has none.
    static const struct {
        const char *name;
        const char *answer; // the simulated processor's two bytes, low first
        const char *value;
        const char *temperature;
        const char *json;
    } kTemps[] = {
        {"10.5 below", "0x60 0xfd", "0xfd60", "-10.50 \u00b0C below the limit", "-10.50"},
        {"at the limit", "0x00 0x00", "0x0", "0.00 \u00b0C at the limit", "0.00"},
        {"5 above", "0x40 0x01", "0x140", "+5.00 \u00b0C above the limit", "5.00"},
        {"lowest temperature", "0x00 0x82", "0x8200", "-504.00 \u00b0C below the limit", "-504.00"},
        {"highest word", "0xff 0x7f", "0x7fff", "+511.98 \u00b0C above the limit", "511.98"},
        {"one sixty-fourth above", "0x01 0x00", "0x1", "+0.02 \u00b0C above the limit", "0.02"},
        {"one sixty-fourth below", "0xff 0xff", "0xffff", "-0.02 \u00b0C below the limit", "-0.02"},
        {"0.046875 rounds up", "0x03 0x00", "0x3", "+0.05 \u00b0C above the limit", "0.05"},
        {"4.984375 rounds up", "0x3f 0x01", "0x13f", "+4.98 \u00b0C above the limit", "4.98"},
        {"-10.515625 rounds away from zero", "0x5f 0xfd", "0xfd5f",
         "-10.52 \u00b0C below the limit", "-10.52"},
        {"half of 0.125 above", "0x08 0x00", "0x8", "+0.13 \u00b0C above the limit", "0.13"},
        {"half of 0.125 below", "0xf8 0xff", "0xfff8", "-0.13 \u00b0C below the limit", "-0.13"},
        {"half of 0.625 above", "0x28 0x00", "0x28", "+0.63 \u00b0C above the limit", "0.63"},
        {"half of 0.375 below", "0xe8 0xff", "0xffe8", "-0.38 \u00b0C below the limit", "-0.38"},
    };
    for (const auto &t : kTemps) {
        SCOPED_TRACE(t.name);
        // The setting is for client 0x30, the one the tool addresses when no -a is given.
        std::string config = std::string("temp.0x30 = ") + t.answer + "\n";
        // Picks the digits out of an answer such as "0x60 0xfd": two characters from offset 2 and
        // two from offset 7 make "60 fd". This needs both bytes in kTemps to be written with
        // exactly two digits.
        std::string bytes = std::string(t.answer + 2, 2) + " " + std::string(t.answer + 7, 2);
        ToolRun text = Peci({"temp"}, config);
        EXPECT_EQ(text.exit_status, 0) << text.err;
        EXPECT_EQ(text.out, "data: " + bytes + "\nvalue: " + t.value +
                                "\ntemperature: " + t.temperature + "\n");
        ToolRun json = Peci({"--json", "temp"}, config);
        EXPECT_EQ(json.exit_status, 0) << json.err;
        // JSON lists the bytes in decimal, so the hex digits are converted: 60 becomes 96 and fd
        // becomes 253. There is no completion_code or meaning here, as the answer to temp consists
        // of the temperature word alone.
        EXPECT_EQ(json.out,
                  "{\"command\":\"temp\",\"dev\":0,\"client\":48,\"domain\":0,"
                  "\"data\":[" +
                      std::to_string(std::stoi(std::string(t.answer + 2, 2), nullptr, 16)) + "," +
                      std::to_string(std::stoi(std::string(t.answer + 7, 2), nullptr, 16)) +
                      "],\"value\":\"" + t.value + "\",\"celsius_relative_to_limit\":" + t.json +
                      "}\n");
    }
}

// Words 0x8000 to 0x81FF are the sensor's error codes, never temperatures.
TEST(PeciTool, TempShowsSensorErrorsWithTheirMeaning) {
    // 0x81ff is the last error word. The next one, 0x8200, is the lowest temperature in the test
    // above, so the two tables together fix the border from both sides. 0x8001 and 0x81ff stand
    // for codes without a meaning of their own.
    static const struct {
        const char *answer; // low byte first
        const char *word;
        const char *meaning;
    } kErrors[] = {
        {"0x00 0x80", "0x8000", "general sensor error"},
        {"0x02 0x80", "0x8002", "below the sensor's range"},
        {"0x03 0x80", "0x8003", "above the sensor's range"},
        {"0x01 0x80", "0x8001", "reserved sensor error"},
        {"0xff 0x81", "0x81ff", "reserved sensor error"},
    };
    for (const auto &e : kErrors) {
        SCOPED_TRACE(e.word);
        std::string config = std::string("temp.0x30 = ") + e.answer + "\n";
        std::string bytes = std::string(e.answer + 2, 2) + " " + std::string(e.answer + 7, 2);
        ToolRun text = Peci({"temp"}, config);
        EXPECT_EQ(text.exit_status, 0) << text.err;
        EXPECT_EQ(text.out, "data: " + bytes + "\nvalue: " + e.word + "\nsensor error: " + e.word +
                                " (" + e.meaning + ")\n");
        ToolRun json = Peci({"--json", "temp"}, config);
        EXPECT_EQ(json.exit_status, 0) << json.err;
        // Only the end of the object is compared. The leading comma and the closing braces with
        // the newline make sure that sensor_error is a field of its own and the last one.
        EXPECT_NE(json.out.find(std::string(",\"sensor_error\":{\"code\":\"") + e.word +
                                "\",\"meaning\":\"" + e.meaning + "\"}}\n"),
                  std::string::npos)
            << json.out;
        // A program reading the JSON must not find a temperature next to an error.
        EXPECT_EQ(json.out.find("celsius"), std::string::npos) << json.out;
    }
}

// An answer the driver cut short is no temperature: only its bytes are shown.
TEST(PeciTool, TempShowsAShortenedAnswerAsItCame) {
    // The full default answer is 60 fd. With one byte left, the value is 0x60 and no temperature
    // line may follow, since the sign sits in the missing high byte.
    ToolRun text = Peci({"temp"}, "fault.read_len = 1\n");
    EXPECT_EQ(text.exit_status, 0) << text.err;
    EXPECT_EQ(text.out, "data: 60\nvalue: 0x60\n");
    ToolRun json = Peci({"--json", "temp"}, "fault.read_len = 1\n");
    // 96 is 0x60 in decimal; neither celsius_relative_to_limit nor sensor_error may appear.
    EXPECT_EQ(json.out, "{\"command\":\"temp\",\"dev\":0,\"client\":48,\"domain\":0,"
                        "\"data\":[96],\"value\":\"0x60\"}\n");
}

TEST(PeciTool, CompletionCodesKeepTheirPublicMeaning) {
    // 0x41 and 0x83 lie right beside known codes, so they catch a decoder that accepts a whole
    // range where only single values have a meaning. 0x91 and 0x9f, in contrast, share one
    // meaning.
    static const struct {
        const char *code;
        const char *line;
    } kCodes[] = {
        {"0x80", "completion code: 0x80 (busy or timed out, worth a retry)\n"},
        {"0x82", "completion code: 0x82 (busy or timed out, worth a retry)\n"},
        {"0x90", "completion code: 0x90 (invalid request)\n"},
        {"0x91", "completion code: 0x91 (error of the processor)\n"},
        {"0x9f", "completion code: 0x9f (error of the processor)\n"},
        {"0x41", "completion code: 0x41 (unknown completion code)\n"},
        {"0x83", "completion code: 0x83 (unknown completion code)\n"},
    };
    for (const auto &c : kCodes) {
        SCOPED_TRACE(c.code);
        // A write command is used because it returns no data, which leaves the completion code
        // line as the whole output. Without --retry, the busy codes 0x80 and 0x82 are shown as
        // well.
        ToolRun run = Peci({"wrpkgconfig", "0x1f", "0", "1", "1"},
                           std::string("fault.completion = ") + c.code + "\n");
        // A transfer that went through is a success of the command.
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, c.line);
    }
}

TEST(PeciTool, LibraryFailuresExitOne) {
    // The hint after the system's message depends on the error: a missing node and errno 6 ask
    // about the driver, errno 13 asks about permissions, and errno 5 gets no hint. An absent
    // client and a failed driver status both lead to the same text, which names no errno.
    static const struct {
        const char *name;
        std::vector<std::string> args;
        std::string config;
        std::string err;
    } kFailures[] = {
        {"absent client",
         {"-a", "0x55", "temp"},
         "",
         "peci: temp failed on /dev/peci0, client 0x55: the driver reported the transfer as "
         "failed (no answer from the client?)\n"},
        {"missing node",
         {"-d", "1", "ping"},
         "missing = 1\n",
         "peci: ping failed on /dev/peci1, client 0x30: No such file or directory: is the PECI "
         "driver loaded?\n"},
        {"driver failure",
         {"rdpkgconfig", "2", "0"},
         "fault.status = 0x80\n",
         "peci: rdpkgconfig failed on /dev/peci0, client 0x30: the driver reported the transfer "
         "as failed (no answer from the client?)\n"},
        {"ioctl error",
         {"raw", "1", "0xf7"},
         "fault.ioctl_errno = 5\n",
         "peci: raw failed on /dev/peci0, client 0x30: Input/output error\n"},
        {"no such device",
         {"ping"},
         "fault.ioctl_errno = 6\n",
         "peci: ping failed on /dev/peci0, client 0x30: No such device or address: is the PECI "
         "driver loaded?\n"},
        {"permission denied",
         {"ping"},
         "fault.ioctl_errno = 13\n",
         "peci: ping failed on /dev/peci0, client 0x30: Permission denied: may this user open the "
         "device?\n"},
    };
    for (const auto &f : kFailures) {
        SCOPED_TRACE(f.name);
        ToolRun run = Peci(f.args, f.config);
        // Status 1 means that the request was understood but failed; wrong usage ends with 2
        // instead.
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, f.err);
    }
    // With --json the failure is reported on standard output as an object, where the text form
    // leaves standard output empty. The client is given in decimal: 0x55 is 85.
    ToolRun json = Peci({"--json", "-a", "0x55", "temp"});
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_EQ(json.out, "{\"command\":\"temp\",\"dev\":0,\"client\":85,\"domain\":0,\"error\":"
                        "\"transfer failed\",\"reason\":\"the driver reported the transfer as "
                        "failed (no answer from the client?)\"}\n");
}

TEST(PeciTool, UsageErrorsSayWhatIsWrongAndSendNothing) {
    // Many entries sit just past a limit: 256 for one byte, 0x10000 for 16 bits, 0x1000000 for the
    // 24-bit address and 33 for READ_LEN. -1 must be refused, not wrapped into a large unsigned
    // number. LEN 8 is accepted for rdiamsr but not for wriamsr.
    static const struct {
        std::vector<std::string> args;
        std::string first_line;
    } kErrors[] = {
        {{}, "peci: no command given"},
        {{"bogus"}, "peci: unknown command: bogus"},
        {{"--fast", "ping"}, "peci: unknown option: --fast"},
        {{"-d"}, "peci: option needs a value: -d"},
        {{"-d", "256", "ping"}, "peci: option value must be 0 to 255: 256"},
        {{"-a", "0x3g", "ping"}, "peci: option value must be 0 to 255: 0x3g"},
        {{"-H", "1", "rdpkgconfig", "2", "0"},
         "peci: bit 0 of the host ID byte is the retry bit (see --retry): 1"},
        {{"ping", "1"}, "peci: takes no arguments: ping"},
        {{"rdpkgconfig", "2"}, "peci: wrong number of arguments for: rdpkgconfig"},
        {{"rdpkgconfig", "256", "0"}, "peci: value out of range or not a number: 256"},
        {{"rdpkgconfig", "2", "0x10000"}, "peci: value out of range or not a number: 0x10000"},
        {{"rdpkgconfig", "2", "0", "8"}, "peci: LEN must be 1, 2 or 4: 8"},
        {{"rdiamsr", "0", "0x10", "3"}, "peci: LEN must be 1, 2, 4 or 8: 3"},
        {{"wrpkgconfig", "2", "0", "0x100", "1"}, "peci: VALUE does not fit in LEN bytes: 0x100"},
        {{"wriamsr", "0", "0x10", "1", "8"}, "peci: LEN must be 1, 2 or 4: 8"},
        {{"rdpciconfiglocal", "0x1000000"}, "peci: value out of range or not a number: 0x1000000"},
        {{"rdpciconfig", "-1"}, "peci: value out of range or not a number: -1"},
        {{"raw", "33", "1"}, "peci: READ_LEN must be 0 to 32: 33"},
        {{"raw", "1", "0x100"}, "peci: a byte must be 0 to 255: 0x100"},
        {{"raw", "1"}, "peci: raw needs READ_LEN and at least one byte"},
        {{"--retry", "temp"}, "peci: --retry needs a command that answers a completion code: temp"},
    };
    for (const auto &e : kErrors) {
        // The arguments joined with spaces name the failing case, as these entries have no name
        // field.
        std::string joined;
        for (const std::string &a : e.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        ToolRun run = Peci(e.args);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        // Only the first line is compared exactly, as the usage text follows it. Without a
        // newline, find gives npos and substr returns the whole text.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), e.first_line);
        EXPECT_NE(run.err.find("usage: peci"), std::string::npos);
        // The arguments must be checked completely before the first transfer, so that a mistyped
        // write cannot reach the driver.
        EXPECT_TRUE(run.records.empty());
    }
    std::vector<std::string> too_many = {"raw", "1"};
    // 33 bytes is one more than a record can carry: its data area runs from byte 4 to byte 35.
    for (int i = 0; i < 33; ++i)
        too_many.push_back("0");
    ToolRun run = Peci(too_many);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "peci: at most 32 bytes can be written");
}

TEST(PeciTool, HelpListsTheCommandsAndSendsNothing) {
    ToolRun run = Peci({"--help"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    // rfind with position 0 looks only at the start of the text, so this checks that the help
    // begins with the usage line.
    EXPECT_EQ(run.out.rfind("usage: peci ", 0), 0u) << run.out;
    // The newline and two spaces tie each name to the start of a line. The character after it
    // matters too: the space after rdpciconfig keeps the line of rdpciconfiglocal from matching,
    // and a newline marks the commands without arguments.
    for (const char *name :
         {"\n  ping\n", "\n  temp\n", "\n  dib\n", "\n  rdpkgconfig ", "\n  wrpkgconfig ",
          "\n  rdiamsr ", "\n  wriamsr ", "\n  rdpciconfig ", "\n  wrpciconfig ",
          "\n  rdpciconfiglocal ", "\n  wrpciconfiglocal ", "\n  raw "})
        EXPECT_NE(run.out.find(name), std::string::npos) << name;
    EXPECT_TRUE(run.records.empty());
}

// The bytes given to raw here are the same request that dib sends, 0xF7 with eight bytes to read.
// The refusal therefore has to depend on the command used and not on the bytes sent.
TEST(PeciTool, StopMarkerFailsOnlyRaw) {
    const std::string marker = "/var/stop_peci_sensor";
    // Without the marker the rest would test nothing, so the test ends here if the file cannot be
    // created.
    ASSERT_TRUE(testproc::WriteFile(marker, ""));
    ToolRun raw = Peci({"raw", "8", "0xf7"});
    ToolRun dib = Peci({"dib"});
    // Removed before the checks, so that the marker is gone whatever they find. Left in place, it
    // would make the raw cases of other tests fail.
    unlink(marker.c_str());
    EXPECT_EQ(raw.exit_status, 1);
    EXPECT_EQ(raw.out, "");
    EXPECT_EQ(raw.err, "peci: raw failed on /dev/peci0, client 0x30: refused, since "
                       "/var/stop_peci_sensor exists (it stops raw PECI requests; remove it to "
                       "send them)\n");
    EXPECT_TRUE(raw.records.empty());
    EXPECT_EQ(dib.exit_status, 0) << dib.err;
    EXPECT_EQ(dib.records.size(), 1u);
}

TEST(PeciTool, RetrySetsTheRetryBitAndBacksOff) {
    // The setting makes the first three answers 0x80; the fourth succeeds, hence four attempts.
    // Only the last answer is shown.
    ToolRun run = Peci({"--retry", "rdpkgconfig", "2", "0"}, "fault.completion = 0x80 3\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, kSuccess + "data: 02 00 00 30\nvalue: 0x30000002\nattempts: 4\n");
    std::string first = Line(0x30, 0, 0, {0xA1, 0x00, 0x02, 0x00, 0x00}, 5);
    // Differs from first in the second byte alone, where bit 0 is the retry bit. The first attempt
    // has to go out without it.
    std::string retried = Line(0x30, 0, 0, {0xA1, 0x01, 0x02, 0x00, 0x00}, 5);
    EXPECT_EQ(run.records, (std::vector<std::string>{first, retried, retried, retried}));
    // The pause doubles after each busy answer, and none follows the successful one: three pauses
    // for four attempts.
    EXPECT_EQ(run.pauses, (std::vector<std::string>{"usleep 1000", "usleep 2000", "usleep 4000"}));

    // Writes are rebuilt with the retry bit, so their FCS changes with it.
    ToolRun write =
        Peci({"--retry", "wrpkgconfig", "0x1f", "0", "0x5a", "1"}, "fault.completion = 0x81 1\n");
    EXPECT_EQ(write.out, kSuccess + "attempts: 2\n");
    ASSERT_EQ(write.records.size(), 2u);
    EXPECT_EQ(write.records[0], Line(0x30, 0, 0, {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x5A, 0xC0}, 1));
    // Setting the retry bit turns 0x00 into 0x01 and the check byte from 0xC0 into 0xA2. Resending
    // the old check byte with the new bit would fail here.
    EXPECT_EQ(write.records[1], Line(0x30, 0, 0, {0xA5, 0x01, 0x1F, 0x00, 0x00, 0x5A, 0xA2}, 1));
}

TEST(PeciTool, RetryGivesUpAfter700Milliseconds) {
    ToolRun run = Peci({"--retry", "rdiamsr", "0", "0x10"}, "fault.completion = 0x82 -1\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "completion code: 0x82 (busy or timed out, worth a retry)\n"
                       "data: 00 00 00 00 00 00 00 00\nvalue: 0x0\nattempts: 13\n");
    std::vector<std::string> expected;
    // The pauses double up to 128 ms. The first seven add up to 127, four of 128 bring the total
    // to 639, and the last is cut to 61 to end at exactly 700. Twelve pauses lie between thirteen
    // attempts.
    for (int ms : {1, 2, 4, 8, 16, 32, 64, 128, 128, 128, 128, 61})
        expected.push_back("usleep " + std::to_string(ms * 1000));
    EXPECT_EQ(run.pauses, expected);
    EXPECT_EQ(run.records.size(), 13u);

    // Without --retry a busy answer is shown as it came.
    ToolRun once = Peci({"rdiamsr", "0", "0x10"}, "fault.completion = 0x82 -1\n");
    EXPECT_EQ(once.records.size(), 1u);
    // An empty pause log shows that the backoff belongs to --retry alone.
    EXPECT_TRUE(once.pauses.empty());
}

// The manuals show how to try a program against the driver stand-in; the
// path they give must be where the stand-in is installed (prefix /usr, and
// the default library folder, which a build may name otherwise).
// The manuals preload the stand-in where the tolvane-sim package puts it,
// in the machine's multiarch folder, as this build installs it.
TEST(PeciTool, ManualsPreloadTheInstalledStandIn) {
    static const char *const kPages[] = {TOLV_INSTALL_MANDIR "/man1/peci.1",
                                         TOLV_INSTALL_MANDIR "/man3/libsarno.3"};
    // This is matched against the source of the manual pages, where a hyphen is written as a
    // backslash and a hyphen. The dpkg call is compared as text and not run.
    const std::string kPreload =
        "LD_PRELOAD=/usr/lib/$(dpkg\\-architecture \\-qDEB_HOST_MULTIARCH)/tolvane\\-sim/";
    for (const char *page : kPages) {
        SCOPED_TRACE(page);
        std::string text = testproc::ReadFile(testproc::StageDir() + "/" + page);
        size_t at = text.find(kPreload);
        // At least one mention is required on each page; otherwise the loop below would have
        // nothing to check and the test would pass.
        ASSERT_NE(at, std::string::npos) << text;
        for (; at != std::string::npos; at = text.find(kPreload, at + 1)) {
            size_t start = at + kPreload.size();
            // The file name runs from the end of the folder to the next space or newline, or to
            // the end of the page if there is neither.
            std::string file = text.substr(start, text.find_first_of(" \n", start) - start);
            // Removes the backslash before each hyphen, so that a name written libpeci\-sim.so
            // becomes libpeci-sim.so. Each round deletes one of them, so the loop ends.
            for (size_t dash; (dash = file.find("\\-")) != std::string::npos;)
                file.erase(dash, 1);
            std::string path = TOLV_SIM_INSTALL_DIR "/" + file;
            // The folder printed in the manual is replaced by this build's install folder below
            // the stage directory, so the check covers the file name and needs no installed
            // package.
            EXPECT_EQ(access((testproc::StageDir() + "/" + path).c_str(), R_OK), 0) << path;
        }
    }
}

TEST(PeciTool, NeedsOnlyLibsarnoAndLibc) {
#ifdef TOLV_SANITIZE
    // The skip leaves the test at once, so the comparison below is not reached in such a build.
    GTEST_SKIP() << "the sanitizer runtime is linked into every binary of this build";
#endif
    std::vector<std::string> needed = testproc::NeededLibraries(
        TOOL_READELF, testproc::StageDir() + "/" TOLV_INSTALL_BINDIR "/peci");
    // Vectors are compared in order, so a changed link order fails just as an added or missing
    // library does.
    EXPECT_EQ(needed, (std::vector<std::string>{"libsarno.so.1", "libc.so.6"}));
}

} // namespace
