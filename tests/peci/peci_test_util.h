// Shared helpers of the sarno tests: calling any export from a table row,
// and building the record the driver is expected to see.
#pragma once

#include "peci_sim.h"

#include <sarno/peci.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pecitest {

using Bytes = std::vector<uint8_t>;

// Lets a test describe a library call as data, run it, and compare the driver's record with one
// built by hand. A Call names an export and its arguments, and Invoke() turns it into the matching
// C call and returns an Outcome. Outputs are filled with marker values beforehand, so a test can
// tell an untouched byte from a written one. Record() builds the expected 75 bytes, LoggedRecord()
// fetches what the simulator saw, and Hex() makes both readable in a failure message.
enum class Export {
    Ping,
    ReadTemp,
    GetDib,
    RdPkgConfig,
    WrPkgConfig,
    RdIaMsr,
    WrIaMsr,
    RdPciConfig,
    WrPciConfig,
    RdPciConfigLocal,
    WrPciConfigLocal,
    Generic,
};

inline const char *ExportName(Export e) {
    // Indexed by the enumerator's value, so the names must stay in the order of Export.
    static const char *const names[] = {
        "ping",        "read_temp",        "get_dib",          "rdpkgconfig",
        "wrpkgconfig", "rdiamsr",          "wriamsr",          "rdpciconfig",
        "wrpciconfig", "rdpciconfiglocal", "wrpciconfiglocal", "generic_cmd",
    };
    return names[static_cast<int>(e)];
}

// Pointer arguments that a call passes as null.
enum NullArg : unsigned {
    NULL_NONE = 0,
    NULL_PARAMS = 1, // params, or the generic command's write_data
    // The values are single bits, so one call can pass several null pointers.
    NULL_OUT_DATA = 2,
    NULL_OUT_LEN = 4,
};

struct Call {
    Export fn;
    uint8_t dev_index;
    uint8_t client_addr;
    uint8_t domain;
    uint8_t driver_option;
    uint8_t awfcs_enable;
    Bytes params;      // params; for the generic command its write bytes
    uint8_t write_len; // generic command only
    uint8_t read_len;  // generic command only
    unsigned nulls = NULL_NONE;
};

// No length can be negative, so -7 still being there proves that the library did not store a
// count.
constexpr int32_t OUT_LEN_UNSET = -7;
constexpr uint8_t OUT_UNSET = 0xCC;
// The record holds at most 32 answer bytes, so at least 8 marker bytes remain to show an overrun.
constexpr int OUT_SIZE = 40;

struct Outcome {
    int32_t result = 0;
    int32_t out_len = OUT_LEN_UNSET;
    uint8_t out[OUT_SIZE];
    Bytes write_after; // the generic command's buffer after the call
};

inline Outcome Invoke(const Call &c) {
    Outcome o;
    for (uint8_t &b : o.out)
        b = OUT_UNSET;
    // Zero-filled, so params shorter than an export reads are padded with zeros. Bytes past 64 are
    // dropped.
    uint8_t buffer[64] = {};
    for (size_t i = 0; i < c.params.size() && i < sizeof buffer; ++i)
        buffer[i] = c.params[i];
    const uint8_t *params = (c.nulls & NULL_PARAMS) != 0 ? nullptr : buffer;
    uint8_t *out = (c.nulls & NULL_OUT_DATA) != 0 ? nullptr : o.out;
    int32_t *len = (c.nulls & NULL_OUT_LEN) != 0 ? nullptr : &o.out_len;
    uint8_t d = c.dev_index, a = c.client_addr, m = c.domain, opt = c.driver_option,
            aw = c.awfcs_enable;
    switch (c.fn) {
    case Export::Ping:
        o.result = peci_cmd_ping(d, a);
        break;
    case Export::ReadTemp:
        o.result = peci_cmd_read_temp(d, a, m, opt, aw, len, out);
        break;
    case Export::GetDib:
        o.result = peci_cmd_get_dib(d, a, m, opt, aw, len, out);
        break;
    case Export::RdPkgConfig:
        o.result = peci_cmd_rdpkgconfig(d, a, m, opt, aw, len, params, out);
        break;
    case Export::WrPkgConfig:
        o.result = peci_cmd_wrpkgconfig(d, a, m, opt, aw, len, params, out);
        break;
    case Export::RdIaMsr:
        o.result = peci_cmd_rdiamsr(d, a, m, opt, aw, len, params, out);
        break;
    case Export::WrIaMsr:
        o.result = peci_cmd_wriamsr(d, a, m, opt, aw, len, params, out);
        break;
    case Export::RdPciConfig:
        o.result = peci_cmd_rdpciconfig(d, a, m, opt, aw, len, params, out);
        break;
    case Export::WrPciConfig:
        o.result = peci_cmd_wrpciconfig(d, a, m, opt, aw, len, params, out);
        break;
    case Export::RdPciConfigLocal:
        o.result = peci_cmd_rdpciconfiglocal(d, a, m, opt, aw, len, params, out);
        break;
    case Export::WrPciConfigLocal:
        o.result = peci_cmd_wrpciconfiglocal(d, a, m, opt, aw, len, params, out);
        break;
    case Export::Generic:
        o.result =
            peci_generic_cmd(d, a, m, opt, aw, (c.nulls & NULL_PARAMS) != 0 ? nullptr : buffer,
                             c.write_len, out, c.read_len);
        // Copies at least one byte, so write_after[0] exists even for empty params. The copy is
        // taken after the call because the library sets the domain bit in this buffer.
        o.write_after.assign(buffer, buffer + (c.params.empty() ? 1 : c.params.size()));
        break;
    }
    return o;
}

// The 75 bytes the driver should receive.
inline Bytes Record(uint8_t client_addr, uint8_t dev_index, uint8_t domain, const Bytes &write,
                    uint8_t read_len, uint8_t awfcs_enable, uint8_t driver_option) {
    Bytes r(75, 0);
    r[0] = client_addr;
    r[1] = dev_index;
    r[2] = domain;
    r[3] = static_cast<uint8_t>(write.size());
    // Bytes 4 to 35 hold the write sequence. More than 32 bytes would run into read_len at 36, and
    // the answer area from 37 to 68 stays zero.
    for (size_t i = 0; i < write.size(); ++i)
        r[4 + i] = write[i];
    r[36] = read_len;
    r[69] = awfcs_enable;
    r[70] = driver_option;
    return r;
}

inline std::string Hex(const Bytes &bytes) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
        // The bars follow the record's field borders, but short answers get them too: five bytes
        // print as "40 11 22 33 | 44". Comparisons hold as long as both sides go through Hex().
        if (i + 1 < bytes.size())
            text += (i == 3 || i == 35 || i == 36 || i == 68 || i == 73) ? " | " : " ";
    }
    return text;
}

inline Bytes LoggedRecord(int index) {
    uint8_t raw[PECI_SIM_RECORD_SIZE] = {};
    // An empty result means no such record, so callers check the size before they index it.
    if (peci_sim_log_record(index, raw) != 0)
        return {};
    return Bytes(raw, raw + PECI_SIM_RECORD_SIZE);
}

// The count must not exceed OUT_SIZE, as nothing here checks it.
inline Bytes Out(const Outcome &o, int count) {
    return Bytes(o.out, o.out + count);
}

} // namespace pecitest
