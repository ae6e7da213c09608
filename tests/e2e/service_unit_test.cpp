// The service unit as installed: systemd-analyze accepts it, and its command
// line, run as written (the instance's address for %i), updates the
// simulated backplane with JSON on standard output and the exit status that
// makes the unit fail when the update fails.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string UNIT = "/var/tmp/units/tolvane@a0.service";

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
    ASSERT_TRUE(testproc::WriteFile(UNIT, unit));
    if (testproc::RunHost("command -v systemd-analyze >/dev/null") == 0) {
        std::string said;
        // The manual it names is the staged one.
        int status =
            testproc::RunHost("MANPATH=" + e2e::Stage(TOLV_INSTALL_MANDIR) +
                                  " SYSTEMD_LOG_LEVEL=warning systemd-analyze verify " + UNIT,
                              &said);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said.find("tolvane@"), std::string::npos) << said;
    }

    // The command line as the service manager runs it for tolvane@a0.
    std::vector<std::string> argv = CommandLine(unit, "a0");
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[1], "--json");
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    unlink("/var/lib/tolvane/resume");
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    e2e::Run run = e2e::Tolvane(args);
    EXPECT_EQ(run.process.exit_status, 0);
    std::vector<std::string> lines = e2e::Lines(run.process.out);
    ASSERT_EQ(lines.size(), 6u) << run.process.out;
    EXPECT_EQ(lines.front().rfind("{\"event\":\"start\",", 0), 0u);
    EXPECT_EQ(
        lines.back().rfind("{\"event\":\"verdict\",\"outcome\":\"success\",\"exit_status\":0,", 0),
        0u)
        << lines.back();
    // A failed update fails the unit.
    e2e::Run failed = e2e::Tolvane(args, "wrong_checksum=1,0x20\n");
    EXPECT_EQ(failed.process.exit_status, 4);
}

} // namespace
