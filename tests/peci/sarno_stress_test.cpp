// Many threads issue every command at once through the driver stand-in;
// each must get the answer to its own request. The simulated processors
// answer from the request's own key (and from what the same thread wrote),
// so a crossed answer shows.
#include "peci_sim.h"

#include <sarno/peci.h>

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 40;
// Eight single calls and four write and read pairs make 16. A call added to or removed from Worker
// must be counted here, or the log check at the end fails.
constexpr int kCallsPerRound = 16;

// Threads beyond the number of clients wrap round and share one, so the request keys must carry
// the thread number as well.
uint8_t ClientOf(int thread) {
    return static_cast<uint8_t>(0x30 + thread % PECI_SIM_MAX_CLIENTS);
}

// Unwritten locations answer k0 k1 k2 k3 ~k0 ~k1 ~k2 ~k3.
void Pattern(const uint8_t key[4], uint8_t out[8]) {
    // The key 03 05 5A 33 gives 03 05 5A 33 FC FA A5 CC. A four-byte read therefore returns just
    // the key, and only an eight-byte read reaches the complements.
    for (int i = 0; i < 4; ++i) {
        out[i] = key[i];
        out[4 + i] = static_cast<uint8_t>(~key[i]);
    }
}

struct Tally {
    int failures = 0;
    std::string first;
    void Check(bool ok, const char *what, int round) {
        if (ok)
            return;
        // The old count is tested, so only the first failure is described while later ones are
        // still counted.
        if (failures++ == 0)
            first = std::string(what) + " in round " + std::to_string(round);
    }
};

// A failed check does not end the loop; the remaining rounds still run and keep the load on the
// other threads.
void Worker(int thread, Tally *tally) {
    const uint8_t client = ClientOf(thread);
    const uint8_t t = static_cast<uint8_t>(thread);
    for (int round = 0; round < kRounds; ++round) {
        const uint8_t r = static_cast<uint8_t>(round);
        // The longest answer is that of rdiamsr: one completion byte and eight data bytes.
        uint8_t out[9];
        uint8_t expected[8];
        int32_t len = 0;

        tally->Check(peci_cmd_ping(0, client) == 0, "ping", round);

        memset(out, 0, sizeof out);
        // The low byte is the client address because the test body set each client's temperature
        // that way.
        bool ok = peci_cmd_read_temp(0, client, 0, 0, 0, &len, out) == 0 && len == 2 &&
                  out[0] == client && out[1] == 0xFD;
        tally->Check(ok, "read_temp", round);

        // The thread number serves as the device index, so each thread uses a different node for
        // this call.
        ok = peci_cmd_get_dib(t, client, 0, 0, 0, &len, out) == 0 && len == 8 && out[7] == client;
        tally->Check(ok, "get_dib", round);

        // Reads keyed by this thread and round.
        uint8_t pkg[5] = {4, 0x00, t, r, 0x5A};
        // The key leaves out the length and the byte after it. Thread 3 in round 5 asks for 03 05
        // 5A, followed by the client.
        uint8_t pkg_key[4] = {t, r, 0x5A, client};
        Pattern(pkg_key, expected);
        ok = peci_cmd_rdpkgconfig(1, client, 0, 0, 0, &len, pkg, out) == 0 && len == 5 &&
             out[0] == 0x40 && memcmp(&out[1], expected, 4) == 0;
        tally->Check(ok, "rdpkgconfig", round);

        uint8_t msr[5] = {8, 0x00, t, r, 0x01};
        uint8_t msr_key[4] = {t, r, 0x01, client};
        Pattern(msr_key, expected);
        ok = peci_cmd_rdiamsr(2, client, 0, 0, 0, &len, msr, out) == 0 && len == 9 &&
             out[0] == 0x40 && memcmp(&out[1], expected, 8) == 0;
        tally->Check(ok, "rdiamsr", round);

        uint8_t pci[6] = {4, 0x00, r, 0x00, t, 0x77};
        // Unlike the other read keys, this one has no client in it; t alone keeps the threads
        // apart.
        uint8_t pci_key[4] = {r, 0x00, t, 0x77};
        Pattern(pci_key, expected);
        ok = peci_cmd_rdpciconfig(3, client, 0, 0, 0, &len, pci, out) == 0 && len == 5 &&
             out[0] == 0x40 && memcmp(&out[1], expected, 4) == 0;
        tally->Check(ok, "rdpciconfig", round);

        uint8_t local[6] = {2, 0x00, r, t, 0x0C, 0xFF};
        uint8_t local_key[4] = {r, t, 0x0C, client};
        Pattern(local_key, expected);
        // Two data bytes are compared, which are r and t.
        ok = peci_cmd_rdpciconfiglocal(4, client, 0, 0, 0, &len, local, out) == 0 && len == 3 &&
             out[0] == 0x40 && memcmp(&out[1], expected, 2) == 0;
        tally->Check(ok, "rdpciconfiglocal", round);

        // Writes to this thread's own locations, read back at once.
        uint8_t value[4] = {t, r, static_cast<uint8_t>(t ^ r), 0xC3};
        // The set top bit puts written locations at 0x80 to 0x8F, away from the reads above that
        // expect the unwritten pattern.
        uint8_t wr_pkg[9] = {4,        0x00,     static_cast<uint8_t>(0x80 | t),
                             0x00,     0x00,     value[0],
                             value[1], value[2], value[3]};
        uint8_t rd_pkg[5] = {4, 0x00, static_cast<uint8_t>(0x80 | t), 0x00, 0x00};
        // The read runs only if the write succeeded. As the value contains the round, data left
        // from an earlier round does not match: thread 3 in round 5 writes 03 05 06 C3.
        ok = peci_cmd_wrpkgconfig(5, client, 0, 0, 0, &len, wr_pkg, out) == 0 && out[0] == 0x40 &&
             peci_cmd_rdpkgconfig(5, client, 0, 0, 0, &len, rd_pkg, out) == 0 &&
             memcmp(&out[1], value, 4) == 0;
        tally->Check(ok, "wrpkgconfig read back", round);

        uint8_t wr_msr[9] = {4, 0x00, t, 0x00, 0x02, value[0], value[1], value[2], value[3]};
        uint8_t rd_msr[5] = {4, 0x00, t, 0x00, 0x02};
        ok = peci_cmd_wriamsr(6, client, 1, 0, 0, &len, wr_msr, out) == 0 && out[0] == 0x40 &&
             peci_cmd_rdiamsr(6, client, 1, 0, 0, &len, rd_msr, out) == 0 &&
             memcmp(&out[1], value, 4) == 0;
        tally->Check(ok, "wriamsr read back", round);

        // The second address byte, 0x10, keeps this apart from the pattern reads, which have 0x00
        // there.
        uint8_t wr_pci[10] = {4, 0x00, t, 0x10, 0x00, 0x80, value[0], value[1], value[2], value[3]};
        uint8_t rd_pci[6] = {4, 0x00, t, 0x10, 0x00, 0x80};
        ok = peci_cmd_wrpciconfig(7, client, 0, 0, 0, &len, wr_pci, out) == 0 && out[0] == 0x40 &&
             peci_cmd_rdpciconfig(7, client, 0, 0, 0, &len, rd_pci, out) == 0 &&
             memcmp(&out[1], value, 4) == 0;
        tally->Check(ok, "wrpciconfig read back", round);

        uint8_t wr_local[8] = {2, 0x00, t, 0x20, 0x00, 0xEE, value[0], value[1]};
        uint8_t rd_local[6] = {2, 0x00, t, 0x20, 0x00, 0xEE};
        ok = peci_cmd_wrpciconfiglocal(8, client, 0, 0, 0, &len, wr_local, out) == 0 &&
             out[0] == 0x40 &&
             peci_cmd_rdpciconfiglocal(8, client, 0, 0, 0, &len, rd_local, out) == 0 &&
             memcmp(&out[1], value, 2) == 0;
        tally->Check(ok, "wrpciconfiglocal read back", round);

        // The generic command with the domain bit: a RdPkgConfig of domain 1.
        uint8_t raw[5] = {0xA0, 0x00, t, r, 0x33};
        uint8_t raw_key[4] = {t, r, 0x33, client};
        Pattern(raw_key, expected);
        memset(out, 0, sizeof out);
        // The call puts the domain bit into the caller's buffer, turning 0xA0 into 0xA2, so raw
        // must be built afresh each round.
        ok = peci_generic_cmd(9, client, 1, 0, 0, raw, 5, out, 5) == 0 && raw[0] == 0xA2 &&
             out[0] == 0x40 && memcmp(&out[1], expected, 4) == 0;
        tally->Check(ok, "generic_cmd", round);
    }
}

TEST(SarnoStress, EveryThreadGetsItsOwnAnswers) {
    peci_sim_reset();
    for (int c = 0; c < PECI_SIM_MAX_CLIENTS; ++c) {
        uint8_t client = static_cast<uint8_t>(0x30 + c);
        ASSERT_EQ(peci_sim_add_client(client), 0);
        const uint8_t temp[2] = {client, 0xFD};
        ASSERT_EQ(peci_sim_set_temp(client, temp), 0);
    }

    // The vector has its full size before any thread starts, so the elements never move while
    // workers write to them.
    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it; the references stay valid
        // since the threads are joined below.
        threads.emplace_back([i, &tallies, &go] {
            while (!go.load())
                std::this_thread::yield();
            Worker(i, &tallies[i]);
        });
    }
    go.store(true);
    // Joining also makes each worker's writes to its Tally visible here.
    for (std::thread &thread : threads)
        thread.join();

    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(tallies[i].failures, 0) << "thread " << i << ": first " << tallies[i].first;
    // 16 * 40 * 16 = 10240 requests; a repeated or skipped one changes the count.
    EXPECT_EQ(peci_sim_log_count(), kThreads * kRounds * kCallsPerRound);
    EXPECT_EQ(peci_sim_open_fds(), 0);
}

} // namespace
