// The progress status file: one 100-byte record that other processes read
// under a whole-file advisory lock while an update runs.
#include "flasher.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// A text shorter than the field is NUL-padded; a longer one is cut to the
// field's width without a terminator; a null text is stored empty.
void FillTextField(char *field, int32_t width, const char *text) {
    memset(field, 0, static_cast<size_t>(width));
    if (text != nullptr)
        memcpy(field, text, strnlen(text, static_cast<size_t>(width)));
}

void BuildRecord(ProgressRecord *record, int32_t state, int32_t percent, const char *message,
                 const char *detail, int32_t errorCode) {
    memset(record, 0, sizeof *record);
    record->Kind = PROGRESS_KIND;
    record->State = static_cast<uint8_t>(state);
    record->Percent = static_cast<uint8_t>(percent);
    FillTextField(record->Message, PROGRESS_MESSAGE_SIZE, message);
    FillTextField(record->Detail, PROGRESS_DETAIL_SIZE, detail);
    // Byte by byte, so the file is little-endian whatever the host's order.
    uint32_t code = static_cast<uint32_t>(errorCode);
    for (int i = 0; i < 4; ++i)
        record->ErrorCode[i] = static_cast<uint8_t>(code >> (8 * i));
}

// Any user may open the record and read-lock it. The writer waits for such
// a lock at most this long over the whole run, measured on the monotonic
// clock and slept with nanosleep (the pause recorder shortens usleep); past
// it a record is written without the lock, as for a lock that cannot be had.
constexpr int64_t LOCK_WAIT_BUDGET_NS = 2000000000;
constexpr long LOCK_RETRY_NS = 5000000;
int64_t lockWaitSpentNs = 0;

int64_t MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The write lock, waited for within the budget; a pending stop signal ends
// the wait at once. 0 when held; -1 with errno (EAGAIN when given up).
int LockForWriting(int fd) {
    int64_t started = MonotonicNs();
    for (;;) {
        if (SetWholeFileLock(fd, F_WRLCK, F_SETLK) == 0)
            break;
        if (errno != EAGAIN && errno != EACCES)
            return -1;
        int64_t waited = MonotonicNs() - started;
        if (lockWaitSpentNs + waited >= LOCK_WAIT_BUDGET_NS || UpdateStopSignal() != 0) {
            lockWaitSpentNs += waited;
            errno = EAGAIN;
            return -1;
        }
        struct timespec retry = {0, LOCK_RETRY_NS};
        nanosleep(&retry, nullptr);
    }
    lockWaitSpentNs += MonotonicNs() - started;
    return 0;
}

// A file that does not exist yet is made under another name with the record
// already in it and then renamed into place, so it never appears empty to a
// reader and never has a second name. False when that cannot be done; the
// caller then creates it in place.
bool CreateWithRecord(const ProgressRecord &record) {
    // Not FinishReplacement: the lock must be held while the name appears,
    // and closing first would drop it.
    Replacement replacement;
    int fd = StartReplacement(PROGRESS_FILE_PATH, &replacement);
    if (fd < 0)
        return false;
    bool locked = LockForWriting(fd) == 0;
    bool created = write(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record) &&
                   rename(replacement.Temporary, PROGRESS_FILE_PATH) == 0;
    // Reported as for every record; when the file is not created here, the
    // caller's own attempt reports its lock instead.
    if (created && !locked)
        fprintf(Console(), "Could not obtain lock\n");
    if (locked)
        SetWholeFileLock(fd, F_UNLCK, F_SETLK);
    close(fd);
    if (!created)
        unlink(replacement.Temporary);
    return created;
}

} // namespace

extern "C" int file_lock_write(int fd) {
    return SetWholeFileLock(fd, F_WRLCK, F_SETLKW);
}

extern "C" int file_unlock(int fd) {
    return SetWholeFileLock(fd, F_UNLCK, F_SETLK);
}

void WriteProgress(int32_t state, int32_t percent, const char *message, const char *detail,
                   int32_t errorCode) {
    ProgressRecord record;
    BuildRecord(&record, state, percent, message, detail, errorCode);

    // Opened without truncation: the old record is replaced only under the
    // lock, so a reader that locks the file never finds it empty or torn.
    FILE *stream = nullptr;
    // Whatever stands at the path and is not a regular file of the
    // program's own is an opening failure: the record is not written
    // through a link, and a FIFO never holds the update up.
    int fd = OpenOwnFile(PROGRESS_FILE_PATH, O_RDWR, false);
    if (fd < 0 && errno == ENOENT) {
        if (CreateWithRecord(record))
            return;
        fd = OpenOwnFile(PROGRESS_FILE_PATH, O_RDWR, true);
    }
    if (fd >= 0) {
        stream = fdopen(fd, "r+");
        if (stream == nullptr) {
            int savedErrno = errno;
            close(fd);
            errno = savedErrno;
        }
    }
    if (stream == nullptr) {
        fprintf(Console(), "Error opening status file:%s", strerror(errno));
        return;
    }

    bool locked = LockForWriting(fd) == 0;
    if (!locked)
        fprintf(Console(), "Could not obtain lock\n");

    // Written over the old record from offset 0 and only then cut to size,
    // so even a reader that does not lock never sees an empty file.
    bool written = fseek(stream, 0, SEEK_SET) == 0 &&
                   fwrite(&record, sizeof record, 1, stream) == 1 && fflush(stream) == 0;
    if (written) {
        if (ftruncate(fd, static_cast<off_t>(sizeof record)) != 0)
            written = false;
    }
    if (!written) {
        if (feof(stream))
            fprintf(Console(), "End of file reached while writing flash progress\n");
        else if (ferror(stream))
            fprintf(Console(), "Error while writing flash progress!!\n");
    }

    if (locked)
        SetWholeFileLock(fd, F_UNLCK, F_SETLK);
    fclose(stream);
}
