// The progress record of /var/tolvane.progress: its path and its 100-byte
// layout, the one thing tolvane shares with the processes that read it
// (tolvane-status among them). WriteProgress, which writes it, is in
// flasher.h.
#pragma once

#include <stdint.h>

constexpr const char *PROGRESS_FILE_PATH = "/var/tolvane.progress";
constexpr const char *PROGRESS_FILE_NAME = "tolvane.progress"; // in /var

constexpr int32_t PROGRESS_RECORD_SIZE = 100;
constexpr int32_t PROGRESS_MESSAGE_SIZE = 60;
constexpr int32_t PROGRESS_DETAIL_SIZE = 30;
constexpr uint8_t PROGRESS_KIND = 4;

constexpr int32_t PROGRESS_STATE_FLASHING = 8;
constexpr int32_t PROGRESS_STATE_FAILED = 10;

struct ProgressRecord {
    uint8_t Kind;                        // always 4
    uint8_t State;                       // 8 flashing, 10 failed
    uint8_t Percent;                     // 0 to 100, 255 after a failure
    char Message[PROGRESS_MESSAGE_SIZE]; // NUL-padded, unterminated when full
    char Detail[PROGRESS_DETAIL_SIZE];   // likewise
    uint8_t Reserved[3];
    uint8_t ErrorCode[4]; // signed 32-bit, little-endian
};
