// The service unit as installed: systemd-analyze accepts it, and its command
// line, run as written (the instance for %i: an address, or a bus and an
// address), updates the simulated backplane with JSON on standard output
// and the exit status that makes the unit fail when the update fails. Its
// sandbox keeps what an update needs, and an update run with the unit's
// capabilities alone reads an uploader's image.
#include "e2e.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string UNITS = "/var/tmp/units/";
const std::string UNIT = UNITS + "tolvane@a0.service";

// The installed unit, with its program where the build staged it.
std::string StagedUnit() {
    std::string text = testproc::ReadFile(e2e::Stage("lib/systemd/system/tolvane@.service"));
    const std::string marker = "ExecStart=";
    size_t at = text.find(marker);
    size_t end = text.find(" --json", at);
    if (at == std::string::npos || end == std::string::npos)
        return "";
    return text.substr(0, at + marker.size()) + e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane") +
           text.substr(end);
}

std::vector<std::string> CommandLine(const std::string &unit, const std::string &instance) {
    size_t at = unit.find("ExecStart=");
    std::string line = unit.substr(at + 10, unit.find('\n', at) - at - 10);
    std::vector<std::string> words;
    for (size_t start = 0, blank; start < line.size(); start = blank + 1) {
        blank = line.find(' ', start);
        if (blank == std::string::npos)
            blank = line.size();
        std::string word = line.substr(start, blank - start);
        words.push_back(word == "%i" ? instance : word);
    }
    return words;
}

TEST(ServiceUnit, SystemdAcceptsItAndItsCommandLineUpdates) {
    const std::string unit = StagedUnit();
    ASSERT_FALSE(unit.empty());
    EXPECT_NE(unit.find("\nType=oneshot\n"), std::string::npos);
    EXPECT_NE(unit.find("\nTimeoutStopSec="), std::string::npos);
    struct Case {
        const char *instance;
        const char *bus; // where the instance's backplane sits
    };
    static const Case cases[] = {
        {"a0", "/dev/i2c5"},
        {"i2c7-a0", "/dev/i2c7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.instance);
        const std::string path = UNITS + "tolvane@" + c.instance + ".service";
        ASSERT_TRUE(testproc::WriteFile(path, unit));
        if (testproc::RunHost("command -v systemd-analyze >/dev/null") == 0) {
            std::string said;
            // The manual it names is the staged one.
            int status =
                testproc::RunHost("MANPATH=" + e2e::Stage(TOLV_INSTALL_MANDIR) +
                                      " SYSTEMD_LOG_LEVEL=warning systemd-analyze verify " + path,
                                  &said);
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(said.find("tolvane@"), std::string::npos) << said;
        }

        // The command line as the service manager runs it for the instance.
        std::vector<std::string> argv = CommandLine(unit, c.instance);
        ASSERT_EQ(argv.size(), 4u);
        EXPECT_EQ(argv[1], "--json");
        EXPECT_EQ(argv[2], "--instance");
        ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
        unlink("/var/lib/tolvane/resume");
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        const std::string scenario = std::string("bus_name=") + c.bus + "\n";
        e2e::Run run = e2e::Tolvane(args, scenario);
        EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
        std::vector<std::string> lines = e2e::Lines(run.process.out);
        ASSERT_EQ(lines.size(), 6u) << run.process.out;
        EXPECT_EQ(lines.front().rfind(std::string("{\"event\":\"start\",\"bus\":\"") + c.bus +
                                          "\",\"address\":\"a0\",",
                                      0),
                  0u)
            << lines.front();
        EXPECT_EQ(lines.back().rfind(
                      "{\"event\":\"verdict\",\"outcome\":\"success\",\"exit_status\":0,", 0),
                  0u)
            << lines.back();
        for (const e2e::Event &event : run.events)
            EXPECT_TRUE(event.kind == e2e::Event::PAUSE || event.bus == c.bus) << event.line;
        // A failed update fails the unit.
        e2e::Run failed = e2e::Tolvane(args, scenario + "wrong_checksum=1,0x20\n");
        EXPECT_EQ(failed.process.exit_status, 4);
    }
}

// An instance whose bus is no bus is refused before anything is touched.
TEST(ServiceUnit, InstanceWithABadBusIsRefused) {
    static const char *const instances[] = {"i2c07-a0", "i2c-7-a0", "i2c256-a0", "dev-i2c7-a0",
                                            "-a0",      "i2c7",     "i2c7-",     "i2c7-zz"};
    for (const char *instance : instances) {
        SCOPED_TRACE(instance);
        ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
        e2e::Run run = e2e::Tolvane({"--json", "--instance", instance});
        EXPECT_EQ(run.process.exit_status, 1);
        EXPECT_NE(run.process.out.find("\"outcome\":\"refused\""), std::string::npos);
        EXPECT_TRUE(run.events.empty());
        EXPECT_TRUE(run.imageExists);
    }
}

// The words of every value the unit gives the key, in order; each word of
// a deny list ("~a b") carries its "~".
std::vector<std::string> Words(const std::string &unit, const std::string &key) {
    std::vector<std::string> words;
    for (const std::string &line : e2e::Lines(unit)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        std::string deny = value.rfind('~', 0) == 0 ? "~" : "";
        std::istringstream parts(deny.empty() ? value : value.substr(1));
        std::string word;
        while (parts >> word)
            words.push_back(deny + word);
    }
    return words;
}

bool Has(const std::vector<std::string> &words, const std::string &word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// What the update needs survives the sandbox: each row a setting the unit
// must have, or one that would take away what the update needs.
TEST(ServiceUnit, ItsSandboxKeepsWhatTheUpdateNeeds) {
    const std::string unit = StagedUnit();
    ASSERT_FALSE(unit.empty());
    struct Rule {
        const char *why;
        const char *key;
        const char *word;
        bool wanted;
    };
    static const Rule rules[] = {
        {"the I2C adapters' device nodes", "DeviceAllow", "char-i2c", true},
        {"every other device closed", "DevicePolicy", "closed", true},
        {"/var written: the records and the progress file", "ReadWritePaths", "/var", true},
        {"the uploader's identity is taken with setfsuid", "CapabilityBoundingSet", "CAP_SETUID",
         true},
        {"and with setfsgid and setgroups", "CapabilityBoundingSet", "CAP_SETGID", true},
        {"nothing regains what the bounding set took", "NoNewPrivileges", "yes", true},
        {"PrivateDevices removes the I2C nodes", "PrivateDevices", "yes", false},
        {"PrivateUsers leaves the uploader's uid unmapped", "PrivateUsers", "yes", false},
        {"setfsuid and setgroups are privileged calls", "SystemCallFilter", "~@privileged", false},
        {"setfsuid and setgroups are the identity calls", "SystemCallFilter", "~@setuid", false},
        {"ProcSubset=pid hides /proc/locks and the boot id", "ProcSubset", "pid", false},
        {"an older update's holder must stay visible in /proc", "ProtectProc", "invisible", false},
        {"an image may be linked into /tmp", "PrivateTmp", "yes", false},
        {"an image may be linked into /home", "ProtectHome", "yes", false},
        {"an image may be linked into /home, which tmpfs empties", "ProtectHome", "tmpfs", false},
        {"the journal and syslog are local sockets", "RestrictAddressFamilies", "AF_UNIX", true},
    };
    for (const Rule &rule : rules) {
        SCOPED_TRACE(rule.why);
        EXPECT_EQ(Has(Words(unit, rule.key), rule.word), rule.wanted)
            << rule.key << "=" << rule.word;
    }
    EXPECT_EQ(Words(unit, "DeviceAllow"), (std::vector<std::string>{"char-i2c", "rw"}));
}

// systemd's own rating of the sandbox, offline: at most 2.5.
TEST(ServiceUnit, SystemdRatesItsSandboxSafe) {
    if (testproc::RunHost("command -v systemd-analyze >/dev/null") != 0)
        GTEST_SKIP() << "no systemd-analyze here";
    ASSERT_TRUE(testproc::WriteFile(UNIT, StagedUnit()));
    std::string said;
    int status = testproc::RunHost(
        "SYSTEMD_LOG_LEVEL=warning systemd-analyze security --offline=true --no-pager " + UNIT,
        &said);
    EXPECT_EQ(status, 0) << said;
    const std::string overall = "Overall exposure level for tolvane@a0.service: ";
    size_t at = said.find(overall);
    ASSERT_NE(at, std::string::npos) << said;
    double exposure = strtod(said.c_str() + at + overall.size(), nullptr);
    EXPECT_GT(exposure, 0.0) << said;
    EXPECT_LE(exposure, 2.5) << said;
    std::printf("systemd-analyze security: %.1f\n", exposure);
}

// The update run as the unit runs it: root with the unit's capability
// bounding set and no new privileges, on an image an uploader owns or an
// uploader's link to it, which only that uploader may read. Without either
// capability the image cannot be read for its uploader: the update is
// refused before the bus, and the image kept, since nothing is wrong with
// it.
TEST(ServiceUnit, UpdatesUnderItsCapabilitiesAnImageOfAnotherUser) {
    constexpr uid_t NOBODY = 65534;
    if (geteuid() != 0 || chown("/var/tmp", 0, 0) != 0 ||
        testproc::RunHost("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv, to act as another user";
    const std::string unit = StagedUnit();
    ASSERT_FALSE(unit.empty());
    std::vector<std::string> bounding = Words(unit, "CapabilityBoundingSet");
    ASSERT_FALSE(bounding.empty());
    // setpriv's form of a bounding set: "-all,+setuid,+setgid".
    auto BoundingSet = [&](const std::string &without) {
        std::string set = "-all";
        for (const std::string &capability : bounding) {
            if (capability == without)
                continue;
            std::string name = capability.substr(4);
            for (char &c : name)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            set += ",+" + name;
        }
        return set;
    };
    ASSERT_TRUE(Has(Words(unit, "NoNewPrivileges"), "yes"));

    const std::string uploads = "/var/tmp/uploader";
    const std::string image = e2e::Image(e2e::FourRowsInTwoArrays());
    struct Case {
        const char *name;
        const char *without; // the capability the run lacks; "" the unit's set
        bool link;           // the image is the uploader's link to its file
    };
    static const Case cases[] = {
        {"the unit's set, the uploader's image", "", false},
        {"the unit's set, the uploader's link to its image", "", true},
        {"without CAP_SETUID, the uploader's image", "CAP_SETUID", false},
        {"without CAP_SETUID, the uploader's link", "CAP_SETUID", true},
        {"without CAP_SETGID, the uploader's image", "CAP_SETGID", false},
        {"without CAP_SETGID, the uploader's link", "CAP_SETGID", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/var/bpfw.hex");
        unlink("/var/lib/tolvane/resume");
        if (c.link) {
            ASSERT_EQ(testproc::RunHost("rm -rf " + uploads), 0);
            ASSERT_EQ(mkdir(uploads.c_str(), 0700), 0);
            ASSERT_EQ(chown(uploads.c_str(), NOBODY, NOBODY), 0);
            const std::string file = uploads + "/bpfw.hex";
            ASSERT_TRUE(testproc::WriteFile(file, image));
            ASSERT_EQ(chown(file.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chmod(file.c_str(), 0600), 0);
            ASSERT_EQ(symlink(file.c_str(), "/var/bpfw.hex"), 0);
            ASSERT_EQ(lchown("/var/bpfw.hex", NOBODY, NOBODY), 0);
        } else {
            ASSERT_TRUE(e2e::WriteImage(image));
            ASSERT_EQ(chown("/var/bpfw.hex", NOBODY, NOBODY), 0);
            ASSERT_EQ(chmod("/var/bpfw.hex", 0600), 0);
        }
        e2e::Run run =
            e2e::Tolvane({"a0"}, "", {},
                         {"setpriv", "--bounding-set", BoundingSet(c.without), "--no-new-privs"});
        if (*c.without == '\0') {
            EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
            EXPECT_EQ(run.process.out, "....success\n") << run.process.err;
            EXPECT_EQ(run.flashDump.empty(), false);
        } else {
            EXPECT_EQ(run.process.exit_status, 1);
            EXPECT_EQ(run.process.out, "");
            EXPECT_EQ(run.process.err.rfind("tolvane: cannot read /var/bpfw.hex as its owner: ", 0),
                      0u)
                << run.process.err;
            EXPECT_EQ(e2e::BusCalls(run), 0);
            EXPECT_TRUE(run.imageExists);
        }
    }
    testproc::RunHost("rm -rf " + uploads);
}

} // namespace
