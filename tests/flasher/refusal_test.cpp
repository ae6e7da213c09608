// The kinds of refusal: what each says, records, removes and exits with.
#include "capture.h"
#include "flasher.h"
#include "process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Exists(const char *path) {
    struct stat info {};
    return lstat(path, &info) == 0;
}

// Every kind with the exit status tolvane(8) gives it in each mode, the
// verdict's outcome and whether the image goes: refused before anything
// changed (1 in both modes), the image deleted ("Init HDD BP file Err", 0
// as specified, 2 with --json), stopped (128 plus the signal).
TEST(Refusals, EveryKindExitsAsDocumentedInBothModes) {
    struct Case {
        int32_t kind;
        const char *name;
        int exitStatus;
        int jsonExitStatus;
        const char *outcome;
        bool deletesImage;
    };
    static const Case cases[] = {
        {REFUSAL_USAGE, "a wrong command line", 1, 1, "refused", false},
        {REFUSAL_BAD_BUS, "a bad bus", 1, 1, "refused", false},
        {REFUSAL_BAD_ADDRESS, "a bad address", 1, 1, "refused", false},
        {REFUSAL_NO_IMAGE, "no image", 1, 1, "refused", false},
        {REFUSAL_RECORDS, "the records directory", 1, 1, "refused", false},
        {REFUSAL_BUSY, "another update", 1, 1, "refused", false},
        {REFUSAL_LOCK, "the update lock", 1, 1, "refused", false},
        {REFUSAL_OLD_RESUME_LIST, "the old resume list", 1, 1, "refused", false},
        {REFUSAL_IMAGE_WITHOUT_PROC, "no /proc", 1, 1, "refused", false},
        {REFUSAL_IMAGE_AS_OWNER, "not as its owner", 1, 1, "refused", false},
        {REFUSAL_IMAGE_FOR_NOW, "not for now", 1, 1, "refused", false},
        {REFUSAL_IMAGE, "an image that cannot be flashed", 0, 2, "image_refused", true},
        {REFUSAL_KEYS, "the trusted keys", 1, 1, "refused", false},
        {REFUSAL_SIGNATURE, "a bad signature", 0, 2, "image_refused", true},
        {REFUSAL_STOPPED, "a stop signal", 128 + 15, 128 + 15, "stopped", false},
        {REFUSAL_BUS_FAILURE, "a failing bus", 1, 1, "refused", false},
        {REFUSAL_FOREIGN, "a foreign answer", 1, 1, "refused", false},
        {REFUSAL_OTHER_WAITING, "another backplane waiting", 1, 1, "refused", false},
        {REFUSAL_UNRECORDED_WAITING, "a waiting bootloader without record", 1, 1, "refused", false},
        {REFUSAL_NOTHING_TO_RECOVER, "nothing to recover", 1, 1, "refused", false},
        {REFUSAL_NOT_THE_WAITING_ONE, "recovering one that answers", 1, 1, "refused", false},
        {REFUSAL_SILENT, "listed and silent", 1, 1, "refused", false},
        {REFUSAL_RESUME_LIST, "the resume list", 1, 1, "refused", false},
        {REFUSAL_NOT_LISTED, "nothing to forget", 1, 1, "not_listed", false},
        {REFUSAL_FORGET_REWRITE, "forgetting fails", 1, 1, "refused", false},
    };
    static_assert(sizeof cases / sizeof cases[0] == REFUSAL_KINDS - 1, "every kind has a case");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testproc::WriteFile(IMAGE_FILE_PATH, "1E0950690300\n"));
        ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, "old progress"));
        Refusal refusal = {};
        capture::Output output =
            capture::Run([&] { Refuse(&refusal, c.kind, "its own text", "why: %d", 7); });
        refusal.Signal = c.kind == REFUSAL_STOPPED ? 15 : 0;
        const RefusalKind &kind = RefusalKindOf(c.kind);
        EXPECT_EQ(kind.Kind, c.kind);
        EXPECT_EQ(refusal.Kind, c.kind);
        EXPECT_STREQ(refusal.Text, kind.Text != nullptr ? kind.Text : "its own text");
        EXPECT_NE(kind.Reason, nullptr);
        EXPECT_STREQ(kind.Outcome, c.outcome);
        EXPECT_EQ(RefusalExitStatus(refusal, false), c.exitStatus);
        EXPECT_EQ(RefusalExitStatus(refusal, true), c.jsonExitStatus);
        EXPECT_EQ(output.err, "tolvane: why: 7\n");
        EXPECT_EQ(output.out, c.deletesImage ? "Init HDD BP file Err\n" : "");
        EXPECT_EQ(Exists(IMAGE_FILE_PATH), !c.deletesImage);
        EXPECT_EQ(Exists(PROGRESS_FILE_PATH), !c.deletesImage);
    }
}

// A refusal's line is written whole, however long the lists it names.
TEST(Refusals, ALongLineIsSaidWhole) {
    std::string names(30000, 'a');
    Refusal refusal = {};
    capture::Output output = capture::Run(
        [&] { Refuse(&refusal, REFUSAL_OTHER_WAITING, nullptr, "waiting: %s", names.c_str()); });
    EXPECT_EQ(output.err, "tolvane: waiting: " + names + "\n");
}

} // namespace
