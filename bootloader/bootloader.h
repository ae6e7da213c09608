// Bootloader host protocol: the packet frame and checksums, the command set,
// the bootload operations and the line-driven bootload through which
// tolvane drives the backplane microcontroller's resident bootloader.
//
// Everything here is single-threaded: the layer's state (ActiveLink,
// ChecksumType, RowRangeCache) is process-wide and unguarded, so one
// bootload runs in a process at a time.
#pragma once

#include <stdint.h>

// ---------------------------------------------------------------------------
// The link: the transport callbacks through which the layer reaches the bus.
// Every callback returns 0 on success and non-zero (0x2000 with the flasher's
// callbacks) on failure.
struct BootloaderLink {
    int32_t (*OpenConnection)(void);
    int32_t (*EndConnection)(void);
    int32_t (*ReadResponse)(uint8_t *buffer, int32_t count);
    int32_t (*WriteData)(uint8_t *bytes, int32_t count);
    uint32_t MaxPacketSize; // largest packet, in bytes, the link carries
};

// The process's one link. The flasher's entry fills it at start-up; the full
// flash sequence and RunLineImage hand its address to StartBootload.
extern BootloaderLink ProcessLink;

// ---------------------------------------------------------------------------
// Result codes of every operation of this layer. Codes pass up unchanged at
// full width; the first failing step decides.
constexpr int32_t RESULT_OK = 0;
constexpr int32_t RESULT_BAD_LENGTH = 3;    // response of the wrong length; bad text line length
constexpr int32_t RESULT_BAD_DATA = 4;      // bad start byte, length field or end byte
constexpr int32_t RESULT_NOT_ROW_LINE = 5;  // text row line without the leading ':'
constexpr int32_t RESULT_WRONG_DEVICE = 6;  // silicon id or revision not the expected one
constexpr int32_t RESULT_WRONG_VERSION = 7; // bootloader version's top byte is not 1
constexpr int32_t RESULT_CHECKSUM_MISMATCH = 8;  // row or application checksum is wrong
constexpr int32_t RESULT_BAD_ARRAY = 9;          // flash array id above 3
constexpr int32_t RESULT_BAD_ROW = 10;           // row number outside its array's range
constexpr int32_t RESULT_LINK_FAILURE = 0x2000;  // flag: a link call failed
constexpr int32_t RESULT_DEVICE_STATUS = 0x4000; // plus the bootloader's non-zero status byte

// ---------------------------------------------------------------------------
// Packet frame: 01, command or status, 16-bit little-endian length n, n data
// bytes, 16-bit little-endian checksum, 17.
constexpr uint8_t PACKET_START_BYTE = 0x01;
constexpr uint8_t PACKET_END_BYTE = 0x17;
constexpr int32_t PACKET_FRAME_BYTES = 7;   // a packet is n + 7 bytes
constexpr int32_t PACKET_BUFFER_SIZE = 512; // request and response buffers of the operations

constexpr int32_t CHECKSUM_SUM = 0;   // 16-bit two's complement of the byte sum
constexpr int32_t CHECKSUM_CRC16 = 1; // CRC-16/X-25, byte-swapped

// Packet checksum type in force; 0 at program start. 1 selects the CRC,
// every other value the summation.
extern int32_t ChecksumType;

// Stores the type in ChecksumType.
void SelectChecksum(int32_t type);

// Checksum of count bytes under the current ChecksumType. No bytes give 0.
uint16_t PacketChecksum(const uint8_t *bytes, uint32_t count);

// The frame of a packet that should carry n data bytes, whatever its
// status byte: its start byte, length field and end byte, and with checksum
// also its checksum bytes, under the ChecksumType of the moment. The packet
// must hold n + 7 bytes where n is 0 to 255; any other n fails the length
// field's test before anything beyond it is read. Returns 0 or 4.
int32_t CheckPacketFrame(const uint8_t *packet, int32_t n, bool checksum);

// Checks a received response that should carry n data bytes. Returns 0 (and
// writes the status byte, 0, to *status), 3 for a count other than n + 7 or
// a negative n,
// 0x4000 + status for a non-zero status byte (also written to *status), or 4
// from CheckPacketFrame without the checksum: the response's checksum bytes
// are not examined. On 3 and 4 *status keeps its value.
int32_t CheckResponseFrame(const uint8_t *response, int32_t received, int32_t n, uint8_t *status);

// ---------------------------------------------------------------------------
// Command set.
constexpr uint8_t BLCMD_APP_CHECKSUM = 0x31;
constexpr uint8_t BLCMD_ROW_RANGE = 0x32;
constexpr uint8_t BLCMD_APP_STATUS = 0x33;
constexpr uint8_t BLCMD_ROW_ERASE = 0x34;
constexpr uint8_t BLCMD_BARE = 0x35;
constexpr uint8_t BLCMD_ACTIVE_APP = 0x36;
constexpr uint8_t BLCMD_DATA_CHUNK = 0x37;
constexpr uint8_t BLCMD_ENTER = 0x38;
constexpr uint8_t BLCMD_ROW_WRITE = 0x39;
constexpr uint8_t BLCMD_ROW_CHECKSUM = 0x3A;
constexpr uint8_t BLCMD_EXIT = 0x3B;

// Builders write one complete request (n + 7 bytes; the buffer must hold
// them), checksummed under the ChecksumType of the moment, and set the
// request length and the length of the response to expect. They return 0.
int32_t BuildAppChecksumRequest(uint8_t *request, int32_t *requestLength, int32_t *responseLength);
int32_t BuildRowRangeRequest(uint8_t arrayId, uint8_t *request, int32_t *requestLength,
                             int32_t *responseLength);
int32_t BuildAppStatusRequest(uint8_t application, uint8_t *request, int32_t *requestLength,
                              int32_t *responseLength);
int32_t BuildRowEraseRequest(uint8_t arrayId, uint16_t rowNumber, uint8_t *request,
                             int32_t *requestLength, int32_t *responseLength);
int32_t BuildBareRequest(uint8_t *request, int32_t *requestLength, int32_t *responseLength);
int32_t BuildActiveAppRequest(uint8_t application, uint8_t *request, int32_t *requestLength,
                              int32_t *responseLength);
int32_t BuildDataChunkRequest(const uint8_t *data, uint16_t count, uint8_t *request,
                              int32_t *requestLength, int32_t *responseLength);
int32_t BuildEnterRequest(uint8_t *request, int32_t *requestLength, int32_t *responseLength);
int32_t BuildRowWriteRequest(uint8_t arrayId, uint16_t rowNumber, const uint8_t *data,
                             uint16_t count, uint8_t *request, int32_t *requestLength,
                             int32_t *responseLength);
int32_t BuildRowChecksumRequest(uint8_t arrayId, uint16_t rowNumber, uint8_t *request,
                                int32_t *requestLength, int32_t *responseLength);
int32_t BuildExitRequest(uint8_t dataByte, uint8_t *request, int32_t *requestLength,
                         int32_t *responseLength);

// Parsers check the frame with CheckResponseFrame and write their outputs
// only when it returns 0; they return its code unchanged.
int32_t ParseEmptyResponse(const uint8_t *response, int32_t received, uint8_t *status);
int32_t ParseAppChecksumResponse(const uint8_t *response, int32_t received, uint8_t *verdict,
                                 uint8_t *status);
int32_t ParseRowRangeResponse(const uint8_t *response, int32_t received, uint16_t *firstRow,
                              uint16_t *lastRow, uint8_t *status);
int32_t ParseAppStatusResponse(const uint8_t *response, int32_t received, uint8_t *firstStatus,
                               uint8_t *secondStatus, uint8_t *status);
int32_t ParseEnterResponse(const uint8_t *response, int32_t received, uint32_t *siliconId,
                           uint8_t *siliconRevision, uint32_t *bootloaderVersion, uint8_t *status);
int32_t ParseRowChecksumResponse(const uint8_t *response, int32_t received, uint8_t *rowChecksum,
                                 uint8_t *status);

// ---------------------------------------------------------------------------
// Bootload operations. Call order: SelectChecksum, StartBootload, any row or
// application operations, EndBootload (also when StartBootload failed).

constexpr int32_t CHUNK_OVERHEAD = 11; // bytes FlashRow reckons around a portion of row data
constexpr uint8_t MAX_ARRAY_ID = 3;
constexpr uint32_t MIN_LINK_PACKET_SIZE = 12;  // below: a chunk would carry no data
constexpr uint32_t MAX_LINK_PACKET_SIZE = 513; // above: a request could exceed the buffer

// The link in use between StartBootload and EndBootload; null when idle.
extern BootloaderLink *ActiveLink;

// One entry per flash array: (first row << 16) | last row as the bootloader
// reported them, 0 when not yet asked. StartBootload clears all entries.
extern uint32_t RowRangeCache[MAX_ARRAY_ID + 1];

// Every operation called while ActiveLink is null, or lacks one of its
// callbacks, fails with RESULT_LINK_FAILURE and touches nothing (no link
// call, no cache entry).

// WriteData of the request, then ReadResponse of exactly responseLength
// bytes. A failing link call gives its result OR 0x2000.
int32_t TransferPacket(uint8_t *request, int32_t requestLength, uint8_t *response,
                       int32_t responseLength);

// What the chip said of itself in StartBootload's enter exchange, whatever
// the comparison then found; Received is false when no answer was parsed.
// For the records of an update.
struct EnterReport {
    bool Received;
    uint32_t SiliconId;
    uint8_t SiliconRevision;
    uint32_t BootloaderVersion;
};

// Clears RowRangeCache, takes the link into ActiveLink, opens it and checks
// the chip: 6 for another silicon id or revision, 7 for a bootloader version
// whose top byte is not 1. *version receives the reported version whenever
// the enter exchange succeeded; *report (when given) what the chip said, on
// every path. A link that is null, lacks a callback, or whose MaxPacketSize
// lies outside MIN_LINK_PACKET_SIZE..MAX_LINK_PACKET_SIZE fails with
// RESULT_LINK_FAILURE before it is opened (ActiveLink is still set to it, so
// the caller's EndBootload ends the attempt).
int32_t StartBootload(BootloaderLink *link, uint32_t siliconId, uint8_t siliconRevision,
                      uint32_t *version, EnterReport *report = nullptr);

// Sends the exit request (no response is read), then EndConnection if the
// write succeeded; clears ActiveLink on every path.
int32_t EndBootload(void);

// 9 for an array id above 3; asks the array's row range once per bootload;
// 10 for a row outside it (both bounds belong to the range).
int32_t CheckRowRange(uint8_t arrayId, uint16_t rowNumber);

// Sends the row in BLCMD_DATA_CHUNK packets of MaxPacketSize - 11 data bytes
// while the rest does not fit, then one BLCMD_ROW_WRITE with the rest.
// MaxPacketSize is read before every packet; a value outside the bounds
// above fails with RESULT_LINK_FAILURE before that packet.
int32_t FlashRow(uint8_t arrayId, uint16_t rowNumber, const uint8_t *data, uint16_t size);

int32_t EraseFlashRow(uint8_t arrayId, uint16_t rowNumber);

// 8 when the row checksum the bootloader reports differs from expected.
int32_t CompareRowChecksum(uint8_t arrayId, uint16_t rowNumber, uint8_t expectedChecksum);

// What the bootloader reports for a row programmed from an image row: the
// image's row checksum plus the row's array id and the two bytes each of
// its number and size, modulo 256. For CompareRowChecksum.
uint8_t ExpectedRowChecksum(uint8_t arrayId, uint16_t rowNumber, uint16_t size,
                            uint8_t rowChecksum);

// 8 when the bootloader's verdict byte is 0.
int32_t VerifyAppChecksum(void);

int32_t GetAppStatus(uint8_t application, uint8_t *firstStatus, uint8_t *secondStatus);

int32_t SetActiveApp(uint8_t application);

// ---------------------------------------------------------------------------
// Text image lines and the line-driven bootload.

constexpr uint32_t LINE_DECODE_BUFFER = 768; // bytes a line may decode to
constexpr uint16_t ROW_DATA_MAX = 288;       // the largest row of the image format

// Value of a hexadecimal digit; any other character gives 0.
uint8_t HexDigitValue(char digit);

// Decodes length characters, two per byte. 3 for an odd length or more than
// 65535 bytes (nothing written); otherwise writes length / 2 bytes and the
// count, and returns 0.
int32_t HexToBytes(uint32_t length, const char *text, uint16_t *count, uint8_t *bytes);

// 0 or 3 (odd length, fewer than 5 bytes, more than LINE_DECODE_BUFFER
// bytes). With exactly 5 bytes the checksum type is CHECKSUM_SUM.
int32_t ParseHeaderLine(uint32_t length, const char *text, uint32_t *siliconId,
                        uint8_t *siliconRevision, uint8_t *checksumType);

// 0, 3, 4 or 5; data must hold ROW_DATA_MAX bytes. A line that decodes to
// more than LINE_DECODE_BUFFER bytes gives 3, a size above ROW_DATA_MAX 4.
// Outputs are written only on 0.
int32_t ParseRowLine(uint32_t length, const char *text, uint8_t *arrayId, uint16_t *rowNumber,
                     uint8_t *data, uint16_t *size, uint8_t *rowChecksum);

// Runs a whole bootload over ProcessLink from lines[0] (header) and the row
// lines after it, then asks for the application checksum (8 when the
// bootloader finds the application not whole); returns 0 or the first
// failing code unchanged. No lines,
// or a null line, read as an empty line (3).
int32_t RunLineImage(const char *const *lines, uint32_t lineCount);
