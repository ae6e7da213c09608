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
// a lock at most this long over the whole run, and not past a stop signal;
// past it a record is written without the lock, as for a lock that cannot
// be had.
int64_t lockWaitLeftNs = 2000000000;

bool StopPending() {
    return UpdateStopSignal() != 0;
}

int LockForWriting(int fd) {
    return SetWholeFileLockWithin(fd, F_WRLCK, &lockWaitLeftNs, StopPending);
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

// Waits without bound, as callers of the export expect; the program's own
// records go through LockForWriting instead.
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
