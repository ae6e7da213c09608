/* The PECI driver stand-in: device nodes /dev/peci<N> and simulated
 * processors behind them, for tests and for trying programs that use sarno
 * without a host.
 *
 * Linked into a program (export these functions, e.g. with -rdynamic) or
 * preloaded (LD_PRELOAD=.../libpeci-sim.so), it takes over open, ioctl and
 * close for the paths /dev/peci<N> and answers the driver's ioctl 0x80047000
 * on the 75-byte request record; every other path and descriptor goes to the
 * C library. All of its state sits behind one mutex.
 *
 * Simulated processors (by default at client addresses 0x30 and 0x31) answer
 * Ping, GetTemp, GetDIB, Rd/WrPkgConfig, Rd/WrIAMSR, Rd/WrPCIConfig and
 * Rd/WrPCIConfigLocal, with completion code 0x40, or 0x90 for a request they
 * do not understand (unknown code for the record's domain, wrong lengths). A
 * command code is recognised as base | (1 << domain) for the record's domain
 * 0 to 7, the bare base for 8 and up, and 0xF7 for GetDIB. Write commands
 * must carry the right Assured Write FCS, or the transfer fails (status bit
 * 7). A request to an absent client fails the same way.
 *
 * Reads of locations never written answer a pattern of the key k0..k3 as
 * the request sends it: k0 k1 k2 k3 ~k0 ~k1 ~k2 ~k3 (first d bytes), where
 *   package config: index, parameter low, parameter high, client address
 *   MSR:            thread ID, address low, address high, client address
 *   PCI config:     the four address bytes
 *   PCI local:      the three address bytes, client address
 * Writes store their d bytes over that pattern, per client and key.
 *
 * Preloaded, it reads its set-up from the environment:
 *   PECI_SIM_LOG=path     appends every record received as a line of 150
 *                         hex digits
 *   PECI_SIM_CONFIG=path  a file of "key = value" lines:
 *       clients = 0x30 0x31          the processors present (replaces)
 *       missing = 2 3                nodes whose open fails with ENOENT
 *       temp.0x30 = 0x60 0xfd        GetTemp answer of a client
 *       dib.0x30 = b0 b1 ... b7      GetDIB answer of a client
 *       fault.NAME = value [count]   a fault as peci_sim_inject; NAME is
 *                                    ioctl_errno, ioctl_result, status,
 *                                    read_len or completion; count 1 when
 *                                    left out, -1 for every transfer
 */
#ifndef PECI_SIM_H
#define PECI_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PECI_SIM_RECORD_SIZE 75
/* Records and opens beyond this many are counted but not kept. */
#define PECI_SIM_LOG_CAPACITY 4096
#define PECI_SIM_MAX_CLIENTS 8

enum peci_sim_fault {
    /* The ioctl returns -1 with errno = value; the record is left as sent. */
    PECI_SIM_FAULT_IOCTL_ERRNO = 1,
    /* The ioctl answers, then returns value instead of 0. */
    PECI_SIM_FAULT_IOCTL_RESULT = 2,
    /* The answer's status byte is value (bit 7: failed transfer). */
    PECI_SIM_FAULT_STATUS = 3,
    /* The answer's read_len is value, whatever was read. */
    PECI_SIM_FAULT_READ_LEN = 4,
    /* Commands that answer a completion code answer value (data bytes 0)
     * and do nothing else; e.g. 0x80, busy. Counts only such commands. */
    PECI_SIM_FAULT_COMPLETION = 5,
};

/* Back to the start: clients 0x30 and 0x31 with their default answers and
 * empty stores, every node present, no faults, empty logs. */
void peci_sim_reset(void);

/* Arms a fault for the next `count` transfers (-1: all); a later call for
 * the same fault replaces it. 0, or -1 for an unknown fault. */
int peci_sim_inject(int fault, int value, int count);

/* Node /dev/peci<dev_index> exists (default) or its open fails with ENOENT. */
void peci_sim_set_node_present(int dev_index, int present);

/* Processors: 0, or -1 when the table is full or the client is absent. */
int peci_sim_add_client(uint8_t client_addr);
int peci_sim_remove_client(uint8_t client_addr);
int peci_sim_set_temp(uint8_t client_addr, const uint8_t temp[2]);
int peci_sim_set_dib(uint8_t client_addr, const uint8_t dib[8]);

/* Records received by the ioctl, as they stood on entry. */
int peci_sim_log_count(void);
/* Copies record `index` (0 = first); 0, or -1 when there is none. */
int peci_sim_log_record(int index, uint8_t out[PECI_SIM_RECORD_SIZE]);
/* The N of the /dev/peci<N> node record `index` came through, or -1. */
int peci_sim_log_node(int index);

/* Opens of /dev/peci<N> paths, successful or not. */
int peci_sim_open_count(void);
/* Copies the path of open `index` (terminated, cut to size); its flags, or -1. */
int peci_sim_open_path(int index, char *out, int size);
/* Descriptors of /dev/peci<N> nodes that are open now. */
int peci_sim_open_fds(void);

#ifdef __cplusplus
}
#endif

#endif /* PECI_SIM_H */
