// The installed tolvane-check: its verdict on every kind of image agrees
// with what the installed tolvane does with the same file on the simulated
// bus, its report names what is wrong, its JSON parses and carries every
// fact, and it reads nothing but its file and touches no bus.
#include "e2e.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using e2e::Row;

const char *const IMAGE = "/var/bpfw.hex";
const char *const PROGRESS = "/var/tolvane.progress";
const char *const INIT_ERR = "Init HDD BP file Err\n";
const char *const LOSS = "Cannot execute BP update due to the image file loss\n";

testproc::Result Check(const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::Run(argv, env);
}

// The image generator's output for the arguments.
std::string Generated(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {e2e::Stage(TOLV_SIM_INSTALL_DIR "/bpimage")};
    argv.insert(argv.end(), args.begin(), args.end());
    testproc::Result result = testproc::Run(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
}

// What sha256sum and the file's size say of it: the identity line that
// tolvane-check prints after the file's name.
std::string IdentityLine(const std::string &path) {
    return "sha256 " + e2e::Sha256Sum(path) + ", " +
           std::to_string(testproc::ReadFile(path).size()) + " bytes\n";
}

std::vector<std::string> Tokens(const std::string &text) {
    std::vector<std::string> tokens;
    std::istringstream words(text);
    std::string token;
    while (words >> token)
        tokens.push_back(token);
    return tokens;
}

int HexByte(const std::string &token, size_t position) {
    return static_cast<int>(strtoul(token.substr(position, 2).c_str(), nullptr, 16));
}

// The row checksum a well-formed row token would need for its first
// `dataBytes` data pairs (the rest of the Size reading as zero), as the
// image format defines it: all bytes of the row add up to 0.
int NeededChecksum(const std::string &token, int dataBytes) {
    int sum = 0;
    for (int i = 0; i < 5 + dataBytes; ++i)
        sum += HexByte(token, 1 + 2 * static_cast<size_t>(i));
    return (0x100 - (sum & 0xFF)) & 0xFF;
}

std::string Hex2(int value) {
    char text[8];
    snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// The error line of a row whose checksum pair is wrong.
std::string UnverifiableLine(int position, const std::string &token, int dataBytes) {
    char place[64];
    snprintf(place, sizeof place, "row %d (array 0x%02x, row 0x%02x%02x)", position,
             HexByte(token, 1), HexByte(token, 3), HexByte(token, 5));
    return std::string(place) + " cannot pass verification: it carries checksum " +
           Hex2(HexByte(token, token.size() - 2)) + ", its bytes need " +
           Hex2(NeededChecksum(token, dataBytes));
}

std::string Rows(int count) {
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back({0, static_cast<uint16_t>(i), {static_cast<uint8_t>(i)}});
    return e2e::Image(rows);
}

// A generated image whose checksum pair of row `bad` (from 0) is off by one.
std::string WithBadChecksum(int rows, int bad) {
    return Generated(
        {"--rows", std::to_string(rows), "--size", "40", "--bad-checksum", std::to_string(bad)});
}

// The generated image cut in the middle of its last row, as a download that
// stopped early leaves it: that row's last pair is read as its checksum.
std::string Truncated() {
    std::string text = Generated({"--rows", "3", "--size", "288", "--seed", "9"});
    std::vector<std::string> tokens = Tokens(text);
    return text.substr(0, text.find(tokens[3]) + 11 + 2 * 100);
}

// Every leaf of the JSON object as "path=value", the value as Python's json
// writes it back; strings come out quoted. Python's parser is the judge of
// well-formedness; duplicate keys, NaN and trailing text are refused too.
const char *const FLATTEN = R"PY(
import json, sys
def refuse(what): raise ValueError("not JSON: " + what)
def no_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)): refuse("duplicate keys")
    return dict(pairs)
text = open(sys.argv[1], encoding="ascii").read()
if text.count("\n") != 1 or not text.endswith("\n"): refuse("not one line")
value = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=refuse)
if not isinstance(value, dict): refuse("not an object")
def walk(path, item):
    if isinstance(item, dict):
        if path: print(path + "{}=" + str(len(item)))
        for key, member in item.items(): walk(path + "." + key if path else key, member)
    elif isinstance(item, list):
        print(path + "[]=" + str(len(item)))
        for index, member in enumerate(item): walk(path + "[" + str(index) + "]", member)
    else:
        print(path + "=" + json.dumps(item))
walk("", value)
)PY";

using Fields = std::map<std::string, std::string>;

// Parses JSON output with python3 on the build machine; false when it is
// not one JSON object.
bool ParseJson(const std::string &json, Fields *fields, std::string *problem) {
    mkdir("/var/tmp", 01777);
    if (!testproc::WriteFile("/var/tmp/check-flatten.py", FLATTEN) ||
        !testproc::WriteFile("/var/tmp/check.json", json)) {
        *problem = "cannot write the parser's files";
        return false;
    }
    std::string output;
    int status =
        testproc::RunHost("python3 /var/tmp/check-flatten.py /var/tmp/check.json", &output);
    if (status != 0) {
        *problem = output;
        return false;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        (*fields)[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return true;
}

std::string Quoted(const std::string &text) {
    return "\"" + text + "\"";
}

// Top-level members, and the error members of each kind.
const std::set<std::string> TOP_LEVEL = {
    "file", "flashable",  "sha256", "size",       "silicon_id",  "silicon_revision",
    "rows", "data_bytes", "arrays", "duplicates", "uneven_rows", "read_error",
    "error"};
const std::map<std::string, std::set<std::string>> ERROR_MEMBERS = {
    {"cannot_open", {"kind", "message", "reason"}},
    {"no_token", {"kind", "message"}},
    {"no_rows", {"kind", "message"}},
    {"file_too_large", {"kind", "message"}},
    {"not_text", {"kind", "message"}},
    {"too_many_rows", {"kind", "message", "position", "limit"}},
    {"token_too_long", {"kind", "message", "position", "limit"}},
    {"row_size_too_large", {"kind", "message", "position", "array", "row", "size", "limit"}},
    {"row_data_too_long", {"kind", "message", "position", "array", "row", "limit"}},
    {"unverifiable_row",
     {"kind", "message", "position", "array", "row", "size", "data_pairs", "checksum",
      "needed_checksum"}},
};

std::set<std::string> MembersOf(const Fields &fields, const std::string &prefix) {
    std::set<std::string> members;
    for (const auto &[path, value] : fields) {
        if (!prefix.empty() && path.rfind(prefix + ".", 0) != 0)
            continue;
        std::string rest = prefix.empty() ? path : path.substr(prefix.size() + 1);
        size_t end = rest.find_first_of(".[{");
        members.insert(rest.substr(0, end));
    }
    return members;
}

std::string Field(const Fields &fields, const std::string &path) {
    auto found = fields.find(path);
    return found == fields.end() ? "(absent)" : found->second;
}

std::string LastLine(const std::string &text) {
    if (text.empty())
        return "";
    size_t start = text.rfind('\n', text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

std::string ErrorLine(const std::string &text) {
    size_t start = text.find("\nerror: ");
    if (start == std::string::npos)
        return "";
    start += 8;
    return text.substr(start, text.find('\n', start) - start);
}

// What stands in /var (names, sizes, modification times): the check must
// leave it as it was. /var/tmp is the test's own: the output of every
// program started goes through it.
std::string Listing(const std::string &folder) {
    std::vector<std::string> entries;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return "";
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        std::string path = folder + "/" + name;
        if (name == "." || name == ".." || path == "/var/tmp")
            continue;
        struct stat info {};
        lstat(path.c_str(), &info);
        std::string line =
            path + " " + std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
        if (S_ISDIR(info.st_mode))
            line += "\n" + Listing(path);
        entries.push_back(line);
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    std::string listing;
    for (const std::string &entry : entries)
        listing += entry + "\n";
    return listing;
}

void ClearImagePath() {
    unlink(IMAGE);
    rmdir(IMAGE);
}

// What stands at the image's path for a case.
// LINK: a symlink of root's, to the path the case's text names.
enum Placing { TEXT, MISSING, DIRECTORY, SOCKET, LINK };

// Places the image; returns the listening socket for SOCKET, else -1.
int Place(Placing placing, const std::string &text) {
    ClearImagePath();
    if (placing == TEXT) {
        EXPECT_TRUE(e2e::WriteImage(text));
    } else if (placing == DIRECTORY) {
        EXPECT_EQ(mkdir(IMAGE, 0755), 0);
    } else if (placing == LINK) {
        EXPECT_EQ(symlink(text.c_str(), IMAGE), 0);
    } else if (placing == SOCKET) {
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, IMAGE, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        return listener;
    }
    return -1;
}

struct VerdictCase {
    std::string name;
    Placing placing;
    std::string text;
    std::string kind;  // the JSON error kind; empty when tolvane takes the image to the bus
    std::string error; // the report's error line, after "error: "
    bool succeeds;     // tolvane's update on the default chip ends in "success"
};

std::vector<VerdictCase> VerdictCases() {
    const std::string badRow = Tokens(WithBadChecksum(5, 2))[3];
    const std::string truncated = Tokens(Truncated())[3];
    const std::string longRow = ":" + std::string(1500, 'A');
    const std::string header1024 = "1E0950690300" + std::string(1012, '0');
    return {
        // Generated images of several sizes and arrays: flashed.
        {"one row of one byte", TEXT, Generated({"--rows", "1", "--size", "1"}), "", "", true},
        {"four full rows", TEXT, Generated({"--rows", "4", "--size", "288"}), "", "", true},
        {"twelve rows in three arrays", TEXT,
         Generated({"--rows", "12", "--arrays", "3", "--size", "64", "--first-row", "0x40"}), "",
         "", true},
        {"254 rows in four arrays", TEXT,
         Generated({"--rows", "254", "--arrays", "4", "--size", "16", "--seed", "5"}), "", "",
         true},
        {"rows of no data", TEXT, Generated({"--rows", "3", "--size", "0"}), "", "", true},
        {"header only", TEXT, Generated({"--rows", "0"}), "no_rows",
         "the image holds a header and no rows", false},
        {"CR LF line ends", TEXT, e2e::Image({{1, 2, e2e::Pattern(70, 1)}}, "1E0950690300", "\r\n"),
         "", "", true},
        {"a row repeated", TEXT,
         e2e::Image({{0, 1, e2e::Pattern(8, 1)}, {0, 1, e2e::Pattern(8, 2)}}), "", "", true},
        // Read and taken to the bus, where the chip refuses it.
        {"no header: the first row is taken as header", TEXT, Rows(3).substr(13), "", "", false},
        // Every refusal of tolvane: nothing reaches the bus.
        {"missing file", MISSING, "", "cannot_open",
         "cannot open the file: No such file or directory", false},
        {"a socket", SOCKET, "", "cannot_open", "cannot open the file: it is not a regular file",
         false},
        {"a directory", DIRECTORY, "", "cannot_open", "cannot open the file: it is a directory",
         false},
        {"empty file", TEXT, "", "no_token", "the file holds no token, not even a header", false},
        // Regular files to stat, which root could read, but no image: the
        // pseudo file systems are never read.
        {"a /proc file", LINK, "/proc/self/status", "cannot_open",
         "cannot open the file: it is not a regular file", false},
        {"a /sys file", LINK, "/sys/kernel/uevent_seqnum", "cannot_open",
         "cannot open the file: it is not a regular file", false},
        // A damaged download: a NUL where a row begins.
        {"a NUL in a row", TEXT, Rows(3).substr(0, 27) + std::string(1, '\0') + Rows(3).substr(28),
         "not_text",
         "the byte 0x00 at offset 27 is no text (a damaged download): no row of it is flashed",
         false},
        // Read whole into memory once, so bounded: 320 KiB.
        {"a file larger than any image", TEXT,
         "1E0950690300\n" + std::string(320 * 1024, ' ') + Rows(1).substr(13), "file_too_large",
         "the file is larger than the 327680 bytes an image may have", false},
        {"white space only", TEXT, "\n \r\n\t", "no_token",
         "the file holds no token, not even a header", false},
        {"255 rows", TEXT, Rows(255), "too_many_rows",
         "more than 254 rows: row 255 is one too many", false},
        {"300 rows", TEXT, Rows(300), "too_many_rows",
         "more than 254 rows: row 255 is one too many", false},
        {"a header of 1024 characters", TEXT, header1024 + "\n", "token_too_long",
         "the header is longer than 1023 characters", false},
        {"a row of 1501 characters", TEXT, Rows(1) + longRow + "\n", "token_too_long",
         "row 2 is longer than 1023 characters", false},
        {"Size 0121", TEXT, "1E0950690300\n:0000100121AA00\n", "row_size_too_large",
         "row 1 (array 0x00, row 0x0010) has size 0x0121, more than the 288 data bytes a row holds",
         false},
        {"289 data pairs", TEXT, Rows(2) + ":0301230120" + std::string(289 * 2, 'A') + "00\n",
         "row_data_too_long",
         "row 3 (array 0x03, row 0x0123) carries more than the 288 data bytes a row holds", false},
        {"a checksum off by one", TEXT, WithBadChecksum(5, 2), "unverifiable_row",
         UnverifiableLine(3, badRow, 40), false},
        {"a download cut short", TEXT, Truncated(), "unverifiable_row",
         UnverifiableLine(3, truncated, 99), false},
        {"a row on two lines", TEXT, "1E0950690300\n:00001000040102\n0304E2\n", "unverifiable_row",
         "row 1 (array 0x00, row 0x0010) cannot pass verification: it carries checksum 0x02, its "
         "bytes need 0xeb",
         false},
        {"non-hex digits read as 0", TEXT, "1E0950690300\n:0000100004ZZ020304E2\n",
         "unverifiable_row",
         "row 1 (array 0x00, row 0x0010) cannot pass verification: it carries checksum 0xe2, its "
         "bytes need 0xe3",
         false},
    };
}

TEST(TolvaneCheck, VerdictAgreesWithTolvane) {
    for (const VerdictCase &c : VerdictCases()) {
        SCOPED_TRACE(c.name);
        const bool flashable = c.kind.empty();
        int listener = Place(c.placing, c.text);
        ASSERT_TRUE(testproc::WriteFile(PROGRESS, "earlier record"));
        const std::string before = Listing("/var");

        testproc::Result text = Check({});
        testproc::Result json = Check({"--json", IMAGE});
        // The check read the file and changed nothing in /var.
        EXPECT_EQ(Listing("/var"), before);
        EXPECT_EQ(testproc::ReadFile(PROGRESS), "earlier record");
        if (c.placing == TEXT) {
            EXPECT_EQ(testproc::ReadFile(IMAGE), c.text);
        }
        EXPECT_EQ(text.exit_status, flashable ? 0 : 1);
        EXPECT_EQ(json.exit_status, text.exit_status);
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(json.err, "");
        EXPECT_EQ(LastLine(text.out),
                  flashable ? "the image can be flashed\n" : "the image cannot be flashed\n");
        EXPECT_EQ(ErrorLine(text.out), c.error) << text.out;
        // The file's identity only for a file that was read whole.
        bool read = c.kind != std::string("cannot_open") && c.kind != std::string("file_too_large");
        EXPECT_EQ(text.out.find("\nsha256 ") != std::string::npos, read) << text.out;
        Fields fields;
        std::string problem;
        ASSERT_TRUE(ParseJson(json.out, &fields, &problem)) << problem << json.out;
        EXPECT_EQ(Field(fields, "sha256") == "null", !read) << json.out;
        // What the header says only where one was read: an empty file has
        // an identity but no header.
        if (c.kind == "cannot_open" || c.kind == "no_token") {
            EXPECT_EQ(Field(fields, "silicon_id"), "null") << json.out;
            EXPECT_EQ(Field(fields, "silicon_revision"), "null") << json.out;
        }
        EXPECT_EQ(MembersOf(fields, ""), TOP_LEVEL);
        EXPECT_EQ(Field(fields, "flashable"), flashable ? "true" : "false");
        if (flashable) {
            EXPECT_EQ(Field(fields, "error"), "null");
        } else {
            EXPECT_EQ(Field(fields, "error.kind"), Quoted(c.kind));
            EXPECT_EQ(Field(fields, "error.message"), Quoted(c.error));
            EXPECT_EQ(MembersOf(fields, "error"), ERROR_MEMBERS.at(c.kind));
        }

        // tolvane with the same file: taken to the bus exactly when the
        // check says it can be flashed.
        e2e::Run run = e2e::Tolvane({"a0"});
        if (listener >= 0)
            close(listener);
        if (flashable) {
            EXPECT_FALSE(run.events.empty()) << "tolvane refused it: " << run.process.out;
            EXPECT_NE(run.process.out, INIT_ERR);
            EXPECT_EQ(run.process.out.ends_with("success\n"), c.succeeds) << run.process.out;
            EXPECT_TRUE(run.imageExists);
        } else {
            EXPECT_TRUE(run.events.empty()) << "tolvane took it to the bus";
            EXPECT_EQ(run.process.out, c.placing == MISSING ? LOSS : INIT_ERR);
            EXPECT_EQ(run.process.exit_status, c.placing == MISSING ? 1 : 0);
            // tolvane removes what stands there, but never a directory.
            EXPECT_EQ(run.imageExists, c.placing == DIRECTORY);
            // Nor does its history name what it could not open.
            if (c.kind == "cannot_open" && c.placing != MISSING) {
                std::vector<std::string> history =
                    e2e::Lines(testproc::ReadFile("/var/lib/tolvane/history"));
                ASSERT_FALSE(history.empty());
                EXPECT_NE(history.back().find("\"sha256\":null,\"size\":null"), std::string::npos)
                    << history.back();
            }
        }
        ClearImagePath();
    }
}

// Every limit an image can go beyond: tolvane, refusing the image, says on
// stderr why in the words of tolvane-check's error line, and its console
// and files stay as the refusal always left them.
TEST(TolvaneCheck, TolvaneSaysWhyItRefusesAnImageAsTheCheckDoes) {
    std::vector<VerdictCase> cases = VerdictCases();
    cases.push_back({"a row of 2001 characters", TEXT,
                     Rows(1) + ":" + std::string(2000, 'A') + "\n", "token_too_long",
                     "row 2 is longer than 1023 characters", false});
    for (const VerdictCase &c : cases) {
        // Left out: images tolvane flashes, and files it cannot open at
        // all, which the console's line alone names.
        if (c.kind.empty() || c.kind == "cannot_open")
            continue;
        SCOPED_TRACE(c.name);
        Place(c.placing, c.text);
        ASSERT_TRUE(testproc::WriteFile(PROGRESS, "earlier record"));
        testproc::Result check = Check({});
        EXPECT_EQ(ErrorLine(check.out), c.error) << check.out;
        e2e::Run run = e2e::Tolvane({"a0"});
        EXPECT_EQ(run.process.err, "tolvane: /var/bpfw.hex: " + ErrorLine(check.out) + "\n");
        EXPECT_EQ(run.process.out, INIT_ERR);
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_TRUE(run.events.empty());
        EXPECT_FALSE(run.imageExists);
        EXPECT_FALSE(run.progressExists);
        ClearImagePath();
    }
}

// What a generated image is described as: header, rows, data bytes and
// each array's row numbers, in both forms.
TEST(TolvaneCheck, DescribesGeneratedImages) {
    struct Case {
        const char *name;
        int rows, size, arrays, firstRow;
        uint32_t siliconId;
        int revision;
    };
    static const Case cases[] = {
        {"one row", 1, 1, 1, 0, 0x1E095069, 3},
        {"four full rows", 4, 288, 1, 0, 0x1E095069, 3},
        {"thirteen rows in three arrays from 0x40", 13, 64, 3, 0x40, 0x1E095069, 3},
        {"254 rows in four arrays", 254, 16, 4, 0x10, 0x1E095069, 3},
        {"another chip", 2, 10, 2, 0xFF00, 0xA1B2C3D4, 0xFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char number[16];
        snprintf(number, sizeof number, "0x%x", c.siliconId);
        ASSERT_TRUE(e2e::WriteImage(Generated(
            {"--rows", std::to_string(c.rows), "--size", std::to_string(c.size), "--arrays",
             std::to_string(c.arrays), "--first-row", std::to_string(c.firstRow), "--silicon-id",
             number, "--revision", std::to_string(c.revision)})));
        char line[128];
        snprintf(line, sizeof line, "silicon id 0x%08x, revision 0x%02x\n", c.siliconId,
                 c.revision);
        std::string expected = "file: /var/bpfw.hex\n" + IdentityLine(IMAGE) + std::string(line);
        snprintf(line, sizeof line, "%d %s, %d data bytes\n", c.rows, c.rows == 1 ? "row" : "rows",
                 c.rows * c.size);
        expected += line;
        Fields wanted = {{"file", Quoted(IMAGE)},
                         {"sha256", Quoted(e2e::Sha256Sum(IMAGE))},
                         {"size", std::to_string(testproc::ReadFile(IMAGE).size())},
                         {"flashable", "true"},
                         {"silicon_revision", std::to_string(c.revision)},
                         {"rows", std::to_string(c.rows)},
                         {"data_bytes", std::to_string(c.rows * c.size)},
                         {"duplicates[]", "0"},
                         {"uneven_rows[]", "0"},
                         {"read_error", "null"},
                         {"error", "null"}};
        snprintf(line, sizeof line, "\"0x%08x\"", c.siliconId);
        wanted["silicon_id"] = line;
        int listed = 0;
        for (int array = 0; array < c.arrays; ++array) {
            int count = c.rows / c.arrays + (array < c.rows % c.arrays ? 1 : 0);
            if (count == 0)
                continue;
            snprintf(line, sizeof line, "array 0x%02x: rows 0x%04x to 0x%04x, %d %s\n", array,
                     c.firstRow, c.firstRow + count - 1, count, count == 1 ? "row" : "rows");
            expected += line;
            std::string at = "arrays[" + std::to_string(listed++) + "].";
            wanted[at + "array"] = std::to_string(array);
            wanted[at + "first_row"] = std::to_string(c.firstRow);
            wanted[at + "last_row"] = std::to_string(c.firstRow + count - 1);
            wanted[at + "rows"] = std::to_string(count);
        }
        wanted["arrays[]"] = std::to_string(listed);
        expected += "the image can be flashed\n";

        testproc::Result text = Check({});
        EXPECT_EQ(text.exit_status, 0);
        EXPECT_EQ(text.out, expected);
        testproc::Result json = Check({"--json"});
        EXPECT_EQ(json.exit_status, 0);
        Fields fields;
        std::string problem;
        ASSERT_TRUE(ParseJson(json.out, &fields, &problem)) << problem << json.out;
        for (auto &[path, value] : fields)
            if (path.ends_with("{}"))
                wanted[path] = value; // object sizes follow from the members compared
        EXPECT_EQ(fields, wanted);
    }
}

// Repeated rows are flashed, the later one winning on the chip; rows whose
// data pairs differ from their Size are told of. Both are warnings only.
TEST(TolvaneCheck, WarnsOfRepeatedAndUnevenRows) {
    const std::vector<Row> rows = {
        {2, 5, e2e::Pattern(4, 1)}, {0, 1, e2e::Pattern(3, 2)}, {2, 3, e2e::Pattern(2, 3)},
        {2, 5, e2e::Pattern(4, 4)}, {2, 9, e2e::Pattern(1, 5)}, {2, 5, e2e::Pattern(4, 6)},
    };
    // Row 7 holds one pair more than its Size of 1, and its checksum is
    // that of the one byte sent; row 8 holds 2 of its 4 bytes, and its
    // checksum counts the other two as the zeros that are sent.
    const std::string text = e2e::Image(rows) + ":0300010001AABB51\n:03000200041122C4\n";
    ASSERT_EQ(NeededChecksum(":0300010001AA51", 1), 0x51);
    ASSERT_EQ(NeededChecksum(":030002000411220000C4", 4), 0xC4);
    ASSERT_TRUE(e2e::WriteImage(text));

    testproc::Result check = Check({});
    EXPECT_EQ(check.exit_status, 0);
    EXPECT_EQ(check.out,
              "file: /var/bpfw.hex\n" + IdentityLine(IMAGE) +
                  "silicon id 0x1e095069, revision 0x03\n"
                  "8 rows, 23 data bytes\n"
                  "array 0x00: rows 0x0001 to 0x0001, 1 row\n"
                  "array 0x02: rows 0x0003 to 0x0009, 5 rows\n"
                  "array 0x03: rows 0x0001 to 0x0002, 2 rows\n"
                  "warning: row 4 (array 0x02, row 0x0005) repeats row 1; the chip keeps "
                  "the later one\n"
                  "warning: row 6 (array 0x02, row 0x0005) repeats row 1; the chip keeps "
                  "the later one\n"
                  "warning: row 7 (array 0x03, row 0x0001) holds 2 data bytes where its "
                  "size says 1\n"
                  "warning: row 8 (array 0x03, row 0x0002) holds 2 data bytes where its "
                  "size says 4\n"
                  "the image can be flashed\n");
    testproc::Result json = Check({"--json"});
    EXPECT_EQ(json.exit_status, 0);
    Fields fields;
    std::string problem;
    ASSERT_TRUE(ParseJson(json.out, &fields, &problem)) << problem << json.out;
    const Fields wanted = {
        {"duplicates[]", "2"},
        {"duplicates[0].position", "4"},
        {"duplicates[0].array", "2"},
        {"duplicates[0].row", "5"},
        {"duplicates[0].earlier_position", "1"},
        {"duplicates[1].position", "6"},
        {"duplicates[1].earlier_position", "1"},
        {"uneven_rows[]", "2"},
        {"uneven_rows[0].position", "7"},
        {"uneven_rows[0].array", "3"},
        {"uneven_rows[0].row", "1"},
        {"uneven_rows[0].size", "1"},
        {"uneven_rows[0].data_pairs", "2"},
        {"uneven_rows[1].position", "8"},
        {"uneven_rows[1].size", "4"},
        {"uneven_rows[1].data_pairs", "2"},
        {"arrays[]", "3"},
        {"arrays[1].array", "2"},
        {"arrays[1].first_row", "3"},
        {"arrays[1].last_row", "9"},
        {"arrays[1].rows", "5"},
        {"rows", "8"},
        {"data_bytes", "23"},
        {"error", "null"},
    };
    for (const auto &[path, value] : wanted)
        EXPECT_EQ(Field(fields, path), value) << path;

    // tolvane flashes it, and the chip keeps the last of the repeated rows.
    e2e::Run run = e2e::Tolvane({"a0"});
    EXPECT_EQ(run.process.out, "........success\n");
    std::vector<std::string> flashed = e2e::FlashRows(run.flashDump);
    EXPECT_NE(std::find(flashed.begin(), flashed.end(), e2e::ExpectedFlashRow(rows[5])),
              flashed.end());
    EXPECT_EQ(std::find(flashed.begin(), flashed.end(), e2e::ExpectedFlashRow(rows[0])),
              flashed.end());
}

// The first row is checked for an uneven data count like any other: more
// pairs than its Size, and fewer (the missing bytes are sent as zeros).
TEST(TolvaneCheck, WarnsOfAnUnevenFirstRow) {
    struct Case {
        const char *name;
        const char *row;
        int size, pairs;
    };
    static const Case cases[] = {
        {"one pair more than its size", ":0300010001AABB51", 1, 2},
        {"two pairs fewer than its size", ":03000200041122C4", 4, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(e2e::WriteImage("1E0950690300\n" + std::string(c.row) + "\n" +
                                    e2e::RowToken({0, 1, e2e::Pattern(3, 2)}) + "\n"));
        testproc::Result check = Check({});
        EXPECT_EQ(check.exit_status, 0);
        char warning[128];
        snprintf(warning, sizeof warning,
                 "warning: row 1 (array 0x03, row 0x%04x) holds %d data bytes where its size "
                 "says %d\n",
                 c.size == 1 ? 1 : 2, c.pairs, c.size);
        EXPECT_NE(check.out.find(warning), std::string::npos) << check.out;
        EXPECT_EQ(check.out.find("warning: row 2"), std::string::npos) << check.out;
        testproc::Result json = Check({"--json"});
        Fields fields;
        std::string problem;
        ASSERT_TRUE(ParseJson(json.out, &fields, &problem)) << problem << json.out;
        EXPECT_EQ(Field(fields, "uneven_rows[]"), "1");
        EXPECT_EQ(Field(fields, "uneven_rows[0].position"), "1");
        EXPECT_EQ(Field(fields, "uneven_rows[0].size"), std::to_string(c.size));
        EXPECT_EQ(Field(fields, "uneven_rows[0].data_pairs"), std::to_string(c.pairs));
    }
}

// A refused image still shows what was read of it: the header when it was
// read, the rows when the whole image was.
TEST(TolvaneCheck, RefusalShowsWhatWasRead) {
    struct Case {
        const char *name;
        std::string text;
        std::string report;
    };
    const Case cases[] = {
        {"a row beyond a limit: the header only", "1E0950690300\n:0000000000FF\n:0000100121AA00\n",
         "file: /var/bpfw.hex\n"
         "silicon id 0x1e095069, revision 0x03\n"
         "error: row 2 (array 0x00, row 0x0010) has size 0x0121, more than the 288 data bytes a "
         "row holds\n"
         "the image cannot be flashed\n"},
        {"an unverifiable row: all rows",
         "2E1230690000\n:0100050002AABB93\n:01000600020102F4\n:0100050002AABB92\n",
         "file: /var/bpfw.hex\n"
         "silicon id 0x2e123069, revision 0x00\n"
         "3 rows, 6 data bytes\n"
         "array 0x01: rows 0x0005 to 0x0006, 3 rows\n"
         "warning: row 3 (array 0x01, row 0x0005) repeats row 1; the chip keeps the later one\n"
         "error: row 3 (array 0x01, row 0x0005) cannot pass verification: it carries checksum "
         "0x92, its bytes need 0x93\n"
         "the image cannot be flashed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(e2e::WriteImage(c.text));
        testproc::Result check = Check({});
        EXPECT_EQ(check.exit_status, 1);
        const std::string file = "file: /var/bpfw.hex\n";
        EXPECT_EQ(check.out, file + IdentityLine(IMAGE) + c.report.substr(file.size()));
    }
}

// Strings are escaped for JSON whatever bytes the path holds.
TEST(TolvaneCheck, JsonEscapesThePath) {
    const std::string path = std::string("/var/tmp/q\"b\\c\x01") + "\xc3\xa9.hex";
    ASSERT_TRUE(testproc::WriteFile(path, Generated({"--rows", "2"})));
    testproc::Result json = Check({"--json", path});
    EXPECT_EQ(json.exit_status, 0);
    Fields fields;
    std::string problem;
    ASSERT_TRUE(ParseJson(json.out, &fields, &problem)) << problem << json.out;
    EXPECT_EQ(Field(fields, "file"), "\"/var/tmp/q\\\"b\\\\c\\u0001\\u00c3\\u00a9.hex\"");
    EXPECT_EQ(Field(fields, "rows"), "2");
    unlink(path.c_str());
}

TEST(TolvaneCheck, CommandLine) {
    ASSERT_TRUE(e2e::WriteImage(Generated({"--rows", "2"})));
    testproc::Result help = Check({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char *line : {"usage: ", "  0  ", "  1  ", "  2  "})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    const std::vector<std::vector<std::string>> wrong = {
        {"--bogus"}, {"-x"}, {"/var/bpfw.hex", "/var/bpfw.hex"}, {"--json", "--json"}, {""}, {"-"},
    };
    for (const std::vector<std::string> &args : wrong) {
        SCOPED_TRACE(args[0]);
        testproc::Result result = Check(args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("usage: "), std::string::npos) << result.err;
    }
    // After "--" a name that begins with a dash is a file.
    testproc::Result dashed = Check({"--", "-x"});
    EXPECT_EQ(dashed.exit_status, 1);
    EXPECT_NE(dashed.out.find("error: cannot open the file: No such file or directory\n"),
              std::string::npos)
        << dashed.out;
    EXPECT_EQ(Check({"--json", "--", IMAGE}).exit_status, 0);
    EXPECT_EQ(Check({IMAGE, "--json"}).exit_status, 0);
}

// With the simulated bus preloaded, as tolvane runs, nothing reaches it.
TEST(TolvaneCheck, TouchesNoBus) {
    ASSERT_TRUE(e2e::WriteImage(Generated({"--rows", "3"})));
    const std::string log = "/var/tmp/check-bus.log";
    unlink(log.c_str());
    testproc::Result result = Check({}, e2e::SimulatorEnv(log, "", "/var/tmp/check-flash.out"));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(testproc::ReadFile(log), "");
    EXPECT_EQ(testproc::ReadFile("/var/tmp/check-flash.out"), "");
}

// Every file system call the program makes, as strace sees it: the loader
// opens libc, the program opens its image read-only, and it writes to its
// standard output only.
TEST(TolvaneCheck, OpensOnlyItsFileForReading) {
    if (TOLV_CROSS || TOLV_SANITIZE)
        GTEST_SKIP() << "strace would follow the emulator or the sanitizer runtime";
    ASSERT_TRUE(e2e::WriteImage(Generated({"--rows", "3"})));
    const std::string trace = "/var/tmp/check.strace";
    std::string output;
    int status = testproc::RunHost("strace -f -qq -e trace=%file,%desc,%network -o " + trace + " " +
                                       e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check") + " " +
                                       IMAGE + " >/dev/null",
                                   &output);
    ASSERT_EQ(status, 0) << output;
    // Calls allowed, and whether their first quoted argument is a path.
    const std::map<std::string, bool> allowed = {
        {"execve", true},   {"access", true}, {"faccessat", true},  {"faccessat2", true},
        {"openat", true},   {"open", true},   {"newfstatat", true}, {"stat", true},
        {"lstat", true},    {"statx", true},  {"readlink", true},   {"fstat", false},
        {"fstatfs", false}, {"fcntl", false}, {"read", false},      {"pread64", false},
        {"close", false},   {"mmap", false},  {"write", false},     {"ioctl", false},
        {"lseek", false}};
    std::istringstream lines(testproc::ReadFile(trace));
    std::string line;
    int nameLookups = 0;
    int lineCount = 0;
    while (std::getline(lines, line)) {
        ++lineCount;
        SCOPED_TRACE(line);
        std::string call = line.substr(line.find_first_not_of(' ', line.find(' ')));
        std::string name = call.substr(0, call.find('('));
        auto known = allowed.find(name);
        ASSERT_NE(known, allowed.end()) << "unexpected call " << name;
        if (name == "execve")
            continue;
        size_t quote = call.find('"');
        std::string path = !known->second || quote == std::string::npos
                               ? ""
                               : call.substr(quote + 1, call.find('"', quote + 1) - quote - 1);
        bool loader = path.rfind("/etc/ld.so.", 0) == 0 || path.find(".so") != std::string::npos;
        if (name == "open" || name == "openat") {
            // The directory and the name are each looked up without reading,
            // and what the name reached is read through the descriptor: no
            // FIFO or device is ever opened.
            if (path == "/var") {
                EXPECT_NE(call.find("O_PATH|O_DIRECTORY"), std::string::npos);
            } else if (path == "bpfw.hex") {
                ++nameLookups;
                EXPECT_NE(call.find("O_NOFOLLOW|O_CLOEXEC|O_PATH"), std::string::npos);
            } else if (path.rfind("/proc/self/fd/", 0) == 0) {
                EXPECT_NE(call.find(", O_RDONLY|O_NONBLOCK|O_CLOEXEC)"), std::string::npos);
            } else {
                EXPECT_TRUE(loader) << "opened " << path;
                EXPECT_NE(call.find("O_RDONLY|O_CLOEXEC"), std::string::npos);
            }
        } else if (!path.empty()) {
            EXPECT_TRUE(loader) << "touched " << path;
        }
        if (name == "write") {
            EXPECT_EQ(call.rfind("write(1,", 0), 0u);
        }
        if (name == "ioctl") {
            EXPECT_NE(call.find("TCGETS"), std::string::npos);
        }
    }
    EXPECT_GT(lineCount, 0);
    EXPECT_EQ(nameLookups, 1);
}

// It ships: only libc at run time, no allocation, and nothing that writes,
// removes or talks to a device among what it imports.
TEST(TolvaneCheck, ShipsWithLibcOnly) {
    if (TOLV_SANITIZE)
        GTEST_SKIP() << "the sanitizer runtimes are linked in";
    const std::string program = e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check");
    EXPECT_EQ(testproc::NeededLibraries(TOLV_READELF, program),
              std::vector<std::string>{"libc.so.6"});
    std::string imports;
    ASSERT_EQ(testproc::RunHost(std::string(TOLV_NM) + " -D --undefined-only " + program, &imports),
              0)
        << imports;
    std::set<std::string> names;
    std::istringstream words(imports);
    std::string word;
    while (words >> word)
        if (word != "U" && word != "w")
            names.insert(word.substr(0, word.find('@')));
    // The image is opened read-only (strace shows its flags); nothing else.
    ASSERT_TRUE(names.count("open") || names.count("open64")) << imports;
    for (const char *refused : {"malloc", "calloc", "realloc", "free", "_Znwm", "_Znwj", "_Znam",
                                "_Znaj", "remove", "unlink", "unlinkat", "rename", "creat",
                                "fchmod", "ioctl", "i2c_master_write", "i2c_master_read"})
        EXPECT_FALSE(names.count(refused)) << refused;
}

} // namespace
