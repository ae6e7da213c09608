// sarno: the exported PECI commands. Each builds one record on its own
// stack, performs one transfer and copies the answer out.
#include "peci_driver.h"

#include <string.h>
#include <unistd.h>

namespace {

// While this file exists, the generic command refuses every request; the
// other commands ignore it.
constexpr const char STOP_MARKER_PATH[] = "/var/stop_peci_sensor";

// The commands sent through RunCommand OR the domain bit into these base codes, so RdPkgConfig
// goes out as 0xA1 for domain 0 and as plain 0xA0 for domain 8 or above.
constexpr uint8_t PECI_CODE_GET_TEMP = 0x00;
constexpr uint8_t PECI_CODE_GET_DIB = 0xF7;
constexpr uint8_t PECI_CODE_RD_PKG_CONFIG = 0xA0;
constexpr uint8_t PECI_CODE_WR_PKG_CONFIG = 0xA4;
constexpr uint8_t PECI_CODE_RD_IA_MSR = 0xB0;
constexpr uint8_t PECI_CODE_WR_IA_MSR = 0xB4;
constexpr uint8_t PECI_CODE_RD_PCI_CONFIG = 0x60;
constexpr uint8_t PECI_CODE_WR_PCI_CONFIG = 0x64;
constexpr uint8_t PECI_CODE_RD_PCI_CONFIG_LOCAL = 0xE0;
constexpr uint8_t PECI_CODE_WR_PCI_CONFIG_LOCAL = 0xE4;

// Each value is both the read length put into the request and the upper bound of the copy into
// out_data, so raising one means every caller needs a larger buffer.
constexpr int PECI_GET_TEMP_READ_LEN = 2;
constexpr int PECI_GET_DIB_READ_LEN = 8;

// Accepted data lengths d, as a mask of (1 << d).
constexpr uint16_t LENGTHS_1_2_4 = (1u << 1) | (1u << 2) | (1u << 4);
// The mask is 0x116; bit 8 stands for d = 8 and is the reason the masks need 16 bits rather than
// 8.
constexpr uint16_t LENGTHS_1_2_4_8 = LENGTHS_1_2_4 | (1u << 8);

// How one configuration, MSR or PCI command lays out its request: after the
// code come params bytes 1 to header_len, then for writes d data bytes from
// params[data_offset] and the FCS.
struct CommandShape {
    // Sent after RunCommand has ORed the domain bit into it.
    uint8_t base_code;
    uint16_t accepted_lengths;
    // Also fixes where write data lands in the request, at write_data[1 + header_len].
    uint8_t header_len;
    // params[0] holds d, so data can never start there and 0 is free to mark reads.
    uint8_t data_offset; // 0: a read command
    // True stores the requested count in out_len ahead of the transfer; false stores the count the
    // driver left, and only after success.
    bool count_before_transfer;
};

// With d = 4 this writes 5 bytes (code and four header bytes) and reads 5 (completion code and
// four data bytes).
constexpr CommandShape RD_PKG_CONFIG = {PECI_CODE_RD_PKG_CONFIG, LENGTHS_1_2_4, 4, 0, false};
// WrPkgConfig reports the requested count, stored before the transfer, so
// out_len holds 1 even when the transfer fails.
constexpr CommandShape WR_PKG_CONFIG = {PECI_CODE_WR_PKG_CONFIG, LENGTHS_1_2_4, 4, 5, true};
// The four header bytes are params 1 to 4: host ID and retry byte, thread ID and the two MSR
// address bytes.
constexpr CommandShape RD_IA_MSR = {PECI_CODE_RD_IA_MSR, LENGTHS_1_2_4_8, 4, 0, false};
constexpr CommandShape WR_IA_MSR = {PECI_CODE_WR_IA_MSR, LENGTHS_1_2_4, 4, 5, false};
// Five header bytes, because all four address bytes follow the host ID and retry byte.
constexpr CommandShape RD_PCI_CONFIG = {PECI_CODE_RD_PCI_CONFIG, LENGTHS_1_2_4_8, 5, 0, false};
// The data starts at params[6], directly behind the five header bytes; d = 4 gives the longest
// request of these shapes, 11 bytes including the FCS.
constexpr CommandShape WR_PCI_CONFIG = {PECI_CODE_WR_PCI_CONFIG, LENGTHS_1_2_4, 5, 6, false};
// With only four header bytes, params[5] is never read here.
constexpr CommandShape RD_PCI_CONFIG_LOCAL = {PECI_CODE_RD_PCI_CONFIG_LOCAL, LENGTHS_1_2_4_8, 4, 0,
                                              false};
// The Local write keeps the PCI layout of params: byte 5 (the address's top
// byte) is not sent, and the data starts at byte 6.
constexpr CommandShape WR_PCI_CONFIG_LOCAL = {PECI_CODE_WR_PCI_CONFIG_LOCAL, LENGTHS_1_2_4, 4, 6,
                                              false};

// The leading arguments shared by the commands. The exported functions fill it by position and
// every field is a uint8_t, so reordering the fields would still compile while sending values to
// the wrong places.
struct Common {
    uint8_t dev_index;
    uint8_t client_addr;
    uint8_t domain;
    uint8_t driver_option;
    uint8_t awfcs_enable;
};

// Domain 3 gives 0x08, domain 8 and above give 0. The range test also keeps the shift defined,
// since domain can be as large as 255 and shifting by the width of the type or more is undefined.
uint8_t DomainBit(uint8_t domain) {
    return domain < 8 ? static_cast<uint8_t>(1u << domain) : 0;
}

// Must run before lengths and data are filled in, because it wipes the whole record.
void StartRequest(peci_request *request, const Common &common) {
    // The record is an uninitialised stack variable. Zeroing it keeps the reserved bytes at 0,
    // leaves both lengths 0 until a command sets them, and clears status, whose bit 7
    // peci_transfer would otherwise take for a failure.
    memset(request, 0, sizeof *request);
    request->dev_index = common.dev_index;
    request->client_addr = common.client_addr;
    request->domain = common.domain;
    request->driver_option = common.driver_option;
    request->awfcs_enable = common.awfcs_enable;
}

// The driver never reports more bytes than were asked for; should it, the
// caller's buffer (sized from the request) still bounds the copy.
int32_t AnswerLength(const peci_request &request, uint8_t requested) {
    // read_len holds the driver's count by now, so the original request has to come in separately.
    // With 5 requested, a count of 3 gives 3 and a count of 40 gives 5.
    return request.read_len < requested ? request.read_len : requested;
}

// Call this last: the CRC covers client_addr, both lengths and all earlier write bytes, so a later
// change to any of them invalidates it. write_len must already count the FCS byte and be at least
// 1, or the index below falls outside write_data.
void StoreAwfcs(peci_request *request) {
    uint8_t crc = static_cast<uint8_t>(peci_calc_awfcs(request));
    // Flips only the top bit: a CRC of 0x3A is stored as 0xBA.
    request->write_data[request->write_len - 1] = static_cast<uint8_t>(crc ^ 0x80);
}

// Runs a command that consists of its code alone, without parameters or FCS. The code is sent as
// given, so the caller has to add the domain bit where the command takes one.
int32_t ReadFixed(const Common &common, uint8_t code, uint8_t read_len, int32_t *out_len,
                  uint8_t *out_data) {
    // Tested before the record is built, so a bad call never reaches the driver.
    if (out_len == nullptr || out_data == nullptr)
        return -1;
    peci_request request;
    StartRequest(&request, common);
    request.write_len = 1;
    request.read_len = read_len;
    request.write_data[0] = code;
    if (peci_transfer(&request) != 0)
        return -1;
    // Both outputs are written only from here on, which leaves them untouched when the transfer
    // fails.
    int32_t count = AnswerLength(request, read_len);
    *out_len = count;
    memcpy(out_data, request.read_data, static_cast<size_t>(count));
    return 0;
}

// Builds and runs any command described by a CommandShape. WrPkgConfig with d = 4 writes 10 bytes:
// the code at 0, params 1 to 4 at 1 to 4, the data from params 5 to 8 at 5 to 8, and the FCS at 9;
// it reads back 1 byte.
int32_t RunCommand(const CommandShape &shape, const Common &common, int32_t *out_len,
                   const uint8_t *params, uint8_t *out_data) {
    if (params == nullptr || out_data == nullptr || out_len == nullptr)
        return -1;
    uint8_t length = params[0];
    // The comparison with 8 comes first because params[0] may be up to 255, too large for a shift
    // count. A length of 3 passes it but is refused by the mask, as bit 3 is not set in 0x16.
    if (length > 8 || (shape.accepted_lengths & (1u << length)) == 0)
        return -1;

    bool write = shape.data_offset != 0;
    peci_request request;
    StartRequest(&request, common);
    // The 1 in front counts the command code, the one added to length counts the FCS.
    request.write_len = static_cast<uint8_t>(1 + shape.header_len + (write ? length + 1 : 0));
    // A write is answered by the completion code alone, a read by the completion code and d data
    // bytes.
    request.read_len = static_cast<uint8_t>(write ? 1 : length + 1);
    request.write_data[0] = static_cast<uint8_t>(shape.base_code | DomainBit(common.domain));
    // Starts at params[1], since the length in params[0] is for this function and is not sent.
    memcpy(&request.write_data[1], &params[1], shape.header_len);
    if (write) {
        // Data always follows the header without a gap, even where params has one: the Local PCI
        // write moves params[6] to write_data[5].
        memcpy(&request.write_data[1 + shape.header_len], &params[shape.data_offset], length);
        StoreAwfcs(&request);
    }
    // Saved now because the driver overwrites read_len with the count it read.
    uint8_t requested = request.read_len;
    if (shape.count_before_transfer)
        *out_len = requested;

    if (peci_transfer(&request) != 0)
        return -1;
    int32_t count = AnswerLength(request, requested);
    // For WrPkgConfig the value stored before the transfer stays, whatever count the driver
    // reports.
    if (!shape.count_before_transfer)
        *out_len = count;
    memcpy(out_data, request.read_data, static_cast<size_t>(count));
    return 0;
}

} // namespace

extern "C" {

// Both lengths stay 0 from StartRequest, so the result of the transfer is the whole answer.
SARNO_API int32_t peci_cmd_ping(uint8_t dev_index, uint8_t client_addr) {
    peci_request request;
    StartRequest(&request, Common{dev_index, client_addr, 0, 0, 0});
    return peci_transfer(&request) == 0 ? 0 : -1;
}

SARNO_API int32_t peci_cmd_read_temp(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                     uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                     uint8_t *out_data) {
    Common common{dev_index, client_addr, domain, driver_option, awfcs_enable};
    // The base code is 0, so the byte sent is the domain bit itself: 0x01 for domain 0, 0x00 for
    // domain 8 and above.
    return ReadFixed(common, static_cast<uint8_t>(PECI_CODE_GET_TEMP | DomainBit(domain)),
                     PECI_GET_TEMP_READ_LEN, out_len, out_data);
}

SARNO_API int32_t peci_cmd_get_dib(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                   uint8_t *out_data) {
    // GetDIB addresses the whole client: no domain bit.
    Common common{dev_index, client_addr, domain, driver_option, awfcs_enable};
    // The domain still reaches the driver in the record's own field.
    return ReadFixed(common, PECI_CODE_GET_DIB, PECI_GET_DIB_READ_LEN, out_len, out_data);
}

SARNO_API int32_t peci_cmd_rdpkgconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data) {
    return RunCommand(RD_PKG_CONFIG,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_cmd_wrpkgconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data) {
    return RunCommand(WR_PKG_CONFIG,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_cmd_rdiamsr(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                   const uint8_t *params, uint8_t *out_data) {
    // d = 8 is accepted here, and out_data must then hold 9 bytes.
    return RunCommand(RD_IA_MSR,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_cmd_wriamsr(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                   const uint8_t *params, uint8_t *out_data) {
    // Unlike the MSR read, d = 8 is refused before any transfer, and out_len is left alone on
    // failure.
    return RunCommand(WR_IA_MSR,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_cmd_rdpciconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data) {
    return RunCommand(RD_PCI_CONFIG,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_cmd_wrpciconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data) {
    // With d = 2, params holds 8 bytes and the request 9, with the FCS at write_data[8].
    return RunCommand(WR_PCI_CONFIG,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_cmd_rdpciconfiglocal(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                            uint8_t driver_option, uint8_t awfcs_enable,
                                            int32_t *out_len, const uint8_t *params,
                                            uint8_t *out_data) {
    // Five bytes of params are enough, as the address's top byte is not read.
    return RunCommand(RD_PCI_CONFIG_LOCAL,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_cmd_wrpciconfiglocal(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                            uint8_t driver_option, uint8_t awfcs_enable,
                                            int32_t *out_len, const uint8_t *params,
                                            uint8_t *out_data) {
    // With d = 1 the request is 7 bytes: code, four header bytes, the data byte from params[6] and
    // the FCS.
    return RunCommand(WR_PCI_CONFIG_LOCAL,
                      Common{dev_index, client_addr, domain, driver_option, awfcs_enable}, out_len,
                      params, out_data);
}

SARNO_API int32_t peci_generic_cmd(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, uint8_t *write_data,
                                   uint8_t write_len, uint8_t *out_data, uint8_t read_len) {
    // Looked up on every call, so creating or removing the marker takes effect at the next
    // command.
    if (access(STOP_MARKER_PATH, F_OK) == 0)
        return -1;
    // out_data must be non-null even when read_len is 0.
    if (out_data == nullptr || write_data == nullptr || write_len == 0)
        return -1;
    // The record holds at most 32 bytes each way; refuse before touching the
    // caller's buffer.
    if (write_len > PECI_DATA_MAX || read_len > PECI_DATA_MAX)
        return -1;

    peci_request request;
    StartRequest(&request, Common{dev_index, client_addr, domain, driver_option, awfcs_enable});
    request.write_len = write_len;
    request.read_len = read_len;
    // The bit stays in the caller's buffer even if the transfer fails. Repeating the call with the
    // same domain changes nothing, but reusing the buffer for another domain keeps the earlier
    // bit: domain 0 and then 1 leaves both 0x01 and 0x02 set.
    write_data[0] = static_cast<uint8_t>(write_data[0] | DomainBit(domain));
    memcpy(request.write_data, write_data, write_len);

    if (peci_transfer(&request) != 0)
        return -1;
    // Bytes of out_data beyond the driver's count keep their old contents.
    memcpy(out_data, request.read_data, static_cast<size_t>(AnswerLength(request, read_len)));
    return 0;
}

} // extern "C"
