// What the installed tolvane does when things go wrong: every bus call of a
// run failed in turn, every response given an error status in turn, and a
// table of malformed images.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using e2e::Event;
using e2e::Row;

// A few rows in several arrays; the first two need data chunks.
std::vector<Row> SweepRows() {
    return {{0, 0x40, e2e::Pattern(288, 7)},
            {1, 0x41, e2e::Pattern(60, 8)},
            {2, 0x42, e2e::Pattern(10, 9)}};
}

std::vector<const Event *> BusEvents(const std::vector<Event> &events) {
    std::vector<const Event *> bus;
    for (const Event &event : events)
        if (event.kind == Event::WRITE || event.kind == Event::READ)
            bus.push_back(&event);
    return bus;
}

bool IsExitRequest(const Event *event) {
    return event->kind == Event::WRITE && event->address == 8 && event->bytes.rfind("013b", 0) == 0;
}

// After the exit request: the one-byte read at the application's address.
bool IsApplicationRead(const Event *event) {
    return event->kind == Event::READ && event->address == 0x50 && event->count == 1;
}

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(TolvaneRobustness, FaultSweep) {
    unlink("/var/tolvane.progress");
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(SweepRows())));
    e2e::Run clean = e2e::Tolvane({"a0"});
    ASSERT_EQ(clean.process.out, "...success\n");
    const std::vector<const Event *> cleanBus = BusEvents(clean.events);
    const int calls = static_cast<int>(cleanBus.size());
    int responses = 0;
    for (const Event *event : cleanBus)
        responses += event->kind == Event::READ && event->address == 8;
    ASSERT_GE(cleanBus.size(), 2u);
    ASSERT_TRUE(IsApplicationRead(cleanBus.back()));
    ASSERT_TRUE(IsExitRequest(cleanBus[cleanBus.size() - 2]));

    enum Fault { BUS_UNUSABLE, BUS_ERROR, STATUS };
    struct Case {
        Fault fault;
        int index; // bus call, or command with a response, from 1
        std::string name;
    };
    std::vector<Case> cases;
    for (int call = 1; call <= calls; ++call) {
        cases.push_back({BUS_UNUSABLE, call, "bus call " + std::to_string(call) + " gives -2"});
        cases.push_back({BUS_ERROR, call, "bus call " + std::to_string(call) + " gives -5 EIO"});
    }
    for (int command = 1; command <= responses; ++command)
        cases.push_back({STATUS, command, "status 0x0b on command " + std::to_string(command)});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/var/tolvane.progress");
        std::string scenario;
        if (c.fault == STATUS)
            scenario = "status_on_command=" + std::to_string(c.index) + "\nstatus=0x0b\n";
        else
            scenario = "bus_call=" + std::to_string(c.index) +
                       (c.fault == BUS_UNUSABLE ? "\nbus_result=-2\n"
                                                : "\nbus_result=-5\nbus_errno=EIO\n");
        unlink("/var/lib/tolvane/resume");
        e2e::Run run = e2e::Tolvane({"a0"}, scenario);

        // Call 1 asks address 8 whether a bootloader waits: a bus that fails
        // there refuses the run before anything is woken.
        if (c.fault != STATUS && c.index == 1) {
            EXPECT_EQ(run.process.exit_status, 1);
            EXPECT_EQ(run.process.out, "");
            EXPECT_EQ(run.process.err.rfind("tolvane: cannot ask /dev/i2c5 whether a bootloader "
                                            "waits: ",
                                            0),
                      0u)
                << run.process.err;
            EXPECT_EQ(BusEvents(run.events).size(), 1u);
            EXPECT_FALSE(run.progressExists);
            continue;
        }
        // The last call asks the application after the exit: a bus that
        // fails there leaves the update done and the backplane listed.
        if (c.fault != STATUS && c.index == calls) {
            EXPECT_EQ(run.process.exit_status, 0);
            EXPECT_EQ(run.process.out, "...success\n");
            EXPECT_EQ(BusEvents(run.events).size(), static_cast<size_t>(calls));
            EXPECT_EQ(testproc::ReadFile("/var/lib/tolvane/resume"),
                      "tolvane-resume 1\n/dev/i2c5 0x50\nend\n");
            continue;
        }
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_EQ(run.process.out.find("success"), std::string::npos) << run.process.out;
        EXPECT_TRUE(EndsWith(run.process.out,
                             c.fault == STATUS ? "Bootload Err : 0x400b" : "Communication Err "))
            << run.process.out;

        // The step that failed, and what followed it on the bus.
        std::vector<const Event *> bus = BusEvents(run.events);
        size_t failed = 0;
        if (c.fault == STATUS) {
            int reads = 0;
            while (failed < bus.size() && !(bus[failed]->kind == Event::READ && ++reads == c.index))
                ++failed;
        } else {
            failed = static_cast<size_t>(c.index - 1);
        }
        ASSERT_LT(failed, bus.size());
        if (c.fault != STATUS) {
            EXPECT_LT(bus[failed]->result, 0) << bus[failed]->line;
        }
        // The exit request after the failure, then the application asked
        // (nothing to ask where the wake-up itself failed).
        bool exitFailed = c.fault != STATUS && c.index == calls - 1;
        bool wakeUpFailed = c.fault != STATUS && c.index == 2;
        if (exitFailed) {
            // The bootloader stays: its application is asked ten times.
            EXPECT_TRUE(IsExitRequest(bus[failed]));
            ASSERT_EQ(failed + 11, bus.size());
            for (size_t i = failed + 1; i < bus.size(); ++i)
                EXPECT_TRUE(IsApplicationRead(bus[i])) << bus[i]->line;
        } else {
            ASSERT_EQ(bus.size(), failed + (wakeUpFailed ? 2 : 3))
                << "only the exit request and the application's read after the failure";
            EXPECT_TRUE(IsExitRequest(bus[failed + 1])) << bus[failed + 1]->line;
        }
        if (!wakeUpFailed) {
            EXPECT_TRUE(IsApplicationRead(bus.back())) << bus.back()->line;
        }

        e2e::Record last;
        ASSERT_TRUE(e2e::DecodeRecord(run.progress, &last));
        EXPECT_EQ(last, exitFailed ? e2e::Flashing(100) : e2e::FailureRecord());
    }
}

// Row bytes the host sent for each row (chunks and the row write together),
// so a row sent past its bounds shows.
int LargestRowSent(const std::vector<Event> &events) {
    int largest = 0, pending = 0;
    for (const Event &event : events) {
        if (event.kind != Event::WRITE || event.address != 8 || event.bytes.size() < 8)
            continue;
        std::string command = event.bytes.substr(2, 2);
        int length = static_cast<int>(strtol(event.bytes.substr(6, 2).c_str(), nullptr, 16) << 8 |
                                      strtol(event.bytes.substr(4, 2).c_str(), nullptr, 16));
        if (command == "37") {
            pending += length;
        } else if (command == "39") {
            largest = std::max(largest, pending + length - 3);
            pending = 0;
        }
    }
    return largest;
}

std::string Rows(int count) {
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back({0, static_cast<uint16_t>(i), {static_cast<uint8_t>(i)}});
    return e2e::Image(rows);
}

std::string BinaryImage() {
    std::string bytes;
    uint32_t state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(state >> 16));
    }
    return bytes;
}

TEST(TolvaneRobustness, MalformedImages) {
    const std::string initErr = "Init HDD BP file Err\n";
    struct Case {
        const char *name;
        std::string image;
        std::vector<std::string> outs; // any of these; the first one unless noted
        bool deleted;
    };
    const Case cases[] = {
        {"empty file", "", {initErr}, true},
        // Nothing to flash: success would say nothing.
        {"header only", "1E0950690300\n", {initErr}, true},
        {"no header: the first row is taken as header",
         Rows(3).substr(13),
         {"Bootload Err : 0x06"},
         false},
        // Rows the chip could never verify are refused before the bus.
        {"a row on two lines", "1E0950690300\n:00001000040102\n0304E2\n", {initErr}, true},
        {"a row on two lines, the second read with Size 04E2",
         "1E0950690300\n:0000100004\n01020304E2\n",
         {initErr},
         true},
        {"non-hex digits", "1E0950690300\n:0000100004ZZ020304E2\n", {initErr}, true},
        {"odd digit count", "1E0950690300\n:000010000401020304E\n", {initErr}, true},
        {"oversized token", "1E0950690300\n:" + std::string(1500, 'A') + "\n", {initErr}, true},
        {"oversized Size", "1E0950690300\n:0000100121AA00\n", {initErr}, true},
        {"Size above the row's data", "1E0950690300\n:0000100120AABB00\n", {initErr}, true},
        {"254 rows", Rows(254), {std::string(254, '.') + "success\n"}, false},
        {"255 rows", Rows(255), {initErr}, true},
        {"300 rows", Rows(300), {initErr}, true},
        {"CR LF line ends",
         e2e::Image({{1, 2, e2e::Pattern(70, 1)}}, "1E0950690300", "\r\n"),
         {".success\n"},
         false},
        {"binary file", BinaryImage(), {"Bootload Err : 0x06", initErr}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
        ASSERT_TRUE(e2e::WriteImage(c.image));
        e2e::Run run = e2e::Tolvane({"a0"});
        EXPECT_EQ(run.process.exit_status, 0);
        bool known = false;
        size_t which = 0;
        for (; which < c.outs.size() && !known; ++which)
            known = run.process.out == c.outs[which];
        EXPECT_TRUE(known) << run.process.out;
        bool deleted = c.deleted || (known && c.outs[which - 1] == initErr);
        EXPECT_EQ(run.imageExists, !deleted);
        EXPECT_EQ(run.progressExists, !deleted);
        if (deleted) {
            EXPECT_TRUE(run.events.empty());
        }
        EXPECT_LE(LargestRowSent(run.events), 288);
        if (!run.flashDump.empty()) {
            EXPECT_EQ(e2e::DumpValue(run.flashDump, "bad_requests"), 0);
            EXPECT_EQ(e2e::DumpValue(run.flashDump, "in_bootloader"), 0);
        }
    }
}

} // namespace
