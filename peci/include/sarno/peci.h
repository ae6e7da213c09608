/* sarno: PECI commands to the host processors through the PECI driver.
 *
 * Every function builds one request record on its own stack, hands it to
 * the driver behind /dev/peci<dev_index> with one ioctl and copies the
 * processor's answer out. Nothing is kept between calls, so any number of
 * threads and processes may call at once. The library prints nothing.
 *
 * Results: 0 on success, -1 on any failure (bad argument, device node
 * missing, driver failure); the causes are not told apart. A completion code
 * other than 0x40 from the processor is no failure: it stands in the first
 * answer byte.
 *
 * Soname libsarno.so.1; it changes only when this interface breaks.
 */
#ifndef SARNO_PECI_H
#define SARNO_PECI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SARNO_API __attribute__((visibility("default")))
#else
#define SARNO_API
#endif

/* The record exchanged with the PECI driver, 75 bytes without gaps. */
typedef struct peci_request {
    uint8_t client_addr;    /* PECI client address of the processor */
    uint8_t dev_index;      /* device node /dev/peci<dev_index> */
    uint8_t domain;         /* domain within the client */
    uint8_t write_len;      /* valid bytes of write_data, 0 to 32 */
    uint8_t write_data[32]; /* command code, parameters, data, FCS */
    uint8_t read_len;       /* bytes to read; the driver leaves the count read */
    uint8_t read_data[32];  /* the client's answer */
    uint8_t awfcs_enable;   /* Assured Write FCS flag for the driver */
    uint8_t driver_option;  /* passed to the driver unchanged */
    uint8_t reserved[3];    /* always 0 */
    uint8_t status;         /* bit 7 set by the driver: the transfer failed */
} peci_request;

#ifdef __cplusplus
#define SARNO_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define SARNO_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

SARNO_STATIC_ASSERT(sizeof(peci_request) == 75, "peci_request is the driver's 75-byte record");
SARNO_STATIC_ASSERT(offsetof(peci_request, client_addr) == 0, "client_addr at 0");
SARNO_STATIC_ASSERT(offsetof(peci_request, dev_index) == 1, "dev_index at 1");
SARNO_STATIC_ASSERT(offsetof(peci_request, domain) == 2, "domain at 2");
SARNO_STATIC_ASSERT(offsetof(peci_request, write_len) == 3, "write_len at 3");
SARNO_STATIC_ASSERT(offsetof(peci_request, write_data) == 4, "write_data at 4");
SARNO_STATIC_ASSERT(offsetof(peci_request, read_len) == 36, "read_len at 36");
SARNO_STATIC_ASSERT(offsetof(peci_request, read_data) == 37, "read_data at 37");
SARNO_STATIC_ASSERT(offsetof(peci_request, awfcs_enable) == 69, "awfcs_enable at 69");
SARNO_STATIC_ASSERT(offsetof(peci_request, driver_option) == 70, "driver_option at 70");
SARNO_STATIC_ASSERT(offsetof(peci_request, reserved) == 71, "reserved at 71");
SARNO_STATIC_ASSERT(offsetof(peci_request, status) == 74, "status at 74");

/* Sets awfcs_enable to 1; a null pointer is ignored. */
SARNO_API void peci_cmd_enable_awfcs(peci_request *request);

/* Ping: no bytes written, none read. */
SARNO_API int32_t peci_cmd_ping(uint8_t dev_index, uint8_t client_addr);

/* The common leading arguments of the commands below:
 *   dev_index      device node number (/dev/peci<dev_index>)
 *   client_addr    PECI client address
 *   domain         domain number; 0 to 7 set bit `domain` of the command
 *                  code, larger values set none
 *   driver_option  option byte for the driver
 *   awfcs_enable   Assured Write FCS flag for the driver
 *
 * `out_len` receives the number of answer bytes copied to `out_data`; it must
 * not be null. `out_data` must hold the command's read length: 2 bytes for
 * GetTemp, 8 for GetDIB, d + 1 for reads (completion code and d data bytes),
 * 1 for writes (the completion code). Nothing is written to either on failure,
 * except that peci_cmd_wrpkgconfig stores 1 in `out_len` before the transfer.
 */
SARNO_API int32_t peci_cmd_read_temp(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                     uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                     uint8_t *out_data);
SARNO_API int32_t peci_cmd_get_dib(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                   uint8_t *out_data);

/* params: d (1, 2 or 4), host ID and retry byte, index, parameter (2 bytes,
 * low first), then for the write d data bytes. */
SARNO_API int32_t peci_cmd_rdpkgconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data);
SARNO_API int32_t peci_cmd_wrpkgconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data);

/* params: d (read 1, 2, 4 or 8; write 1, 2 or 4), host ID and retry byte,
 * processor thread ID, MSR address (2 bytes, low first), then for the write
 * d data bytes. */
SARNO_API int32_t peci_cmd_rdiamsr(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                   const uint8_t *params, uint8_t *out_data);
SARNO_API int32_t peci_cmd_wriamsr(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, int32_t *out_len,
                                   const uint8_t *params, uint8_t *out_data);

/* params: d (read 1, 2, 4 or 8; write 1, 2 or 4), host ID and retry byte,
 * PCI configuration address (4 bytes, low first; the Local commands send only
 * the low three), then from params byte 6 on, for the writes, d data bytes. */
SARNO_API int32_t peci_cmd_rdpciconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data);
SARNO_API int32_t peci_cmd_wrpciconfig(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                       uint8_t driver_option, uint8_t awfcs_enable,
                                       int32_t *out_len, const uint8_t *params, uint8_t *out_data);
SARNO_API int32_t peci_cmd_rdpciconfiglocal(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                            uint8_t driver_option, uint8_t awfcs_enable,
                                            int32_t *out_len, const uint8_t *params,
                                            uint8_t *out_data);
SARNO_API int32_t peci_cmd_wrpciconfiglocal(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                            uint8_t driver_option, uint8_t awfcs_enable,
                                            int32_t *out_len, const uint8_t *params,
                                            uint8_t *out_data);

/* Sends the caller's write_len bytes (1 to 32) and reads read_len bytes (0 to
 * 32) into out_data; no count is returned and no FCS is added. The domain bit
 * is ORed into write_data[0], in the caller's buffer. Fails at once while
 * /var/stop_peci_sensor exists. */
SARNO_API int32_t peci_generic_cmd(uint8_t dev_index, uint8_t client_addr, uint8_t domain,
                                   uint8_t driver_option, uint8_t awfcs_enable, uint8_t *write_data,
                                   uint8_t write_len, uint8_t *out_data, uint8_t read_len);

#ifdef __cplusplus
}
#endif

#endif /* SARNO_PECI_H */
