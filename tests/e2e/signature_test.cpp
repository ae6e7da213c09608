// The installed tolvane of a build with signed images: keys made by the
// openssl command at test time, a signature for every case, and what
// reached the bus, the console, /var and the history.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path is fixed when the tests are built. Trust and several tests remove it with rm -rf, so
// KeyDirectoryInSandbox must have returned true before anything here touches it.
const char *const KEYS = TOLV_TEST_KEY_DIRECTORY;
// This lies under /var/tmp and not beside KEYS, so neither the rm -rf in Trust nor a tmpfs mounted
// over the parent of KEYS takes the private keys away.
const char *const MADE = "/var/tmp/made-keys";
const char *const IMAGE = "/var/bpfw.hex";
const char *const SIGNATURE = "/var/bpfw.hex.sig";

// A failed command is recorded as a non-fatal failure, with the command and its output, and the
// test runs on. The callers here ignore the result and rely on that record, so a command that is
// allowed to fail has to end in "true" itself.
bool Host(const std::string &command) {
    std::string output;
    int status = testproc::RunHost(command, &output);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return status == 0;
}

// lstat looks at the name itself, so a dangling symbolic link counts as existing. An lstat error
// of whatever kind reads as absent.
bool Exists(const char *path) {
    struct stat info {};
    return lstat(path, &info) == 0;
}

// Private keys made once: name.key, and name.pub the public key.
void MakeKeys() {
    // RSA key generation is slow, so the keys are shared by the tests that run in one process. A
    // new process makes them again over the old files, which is why the result of mkdir is not
    // checked.
    static bool made = false;
    if (made)
        return;
    mkdir(MADE, 0700);
    // Each pair is a name and the genpkey arguments. The name becomes the file's base name and is
    // what Sign and Trust take. "other" is a second Ed25519 key for the cases that need a
    // well-formed key which did not sign, and "rsa1024" is below the 2048 bits that tolvane asks
    // of RSA.
    const char *const keys[][2] = {
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
        {"ed25519", "-algorithm ED25519"},
        {"other", "-algorithm ED25519"},
        {"rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
    };
    for (const auto &key : keys) {
        std::string base = std::string(MADE) + "/" + key[0];
        // genpkey reports its progress on stderr. The redirection puts that, and its errors, into
        // the output that Host shows on failure.
        Host("openssl genpkey " + std::string(key[1]) + " -out " + base + ".key 2>&1");
        Host("openssl pkey -in " + base + ".key -pubout -out " + base + ".pub");
    }
    made = true;
}

// The standard tool's own signing, as the uploader would run it.
void Sign(const std::string &key, const char *file, const char *out) {
    // Ed25519 signs the message itself and not a digest made beforehand, hence pkeyutl with
    // -rawin. RSA and ECDSA go through dgst, which hashes with SHA-256 first. The branch is chosen
    // by the key's name, so another Ed25519 key added to MakeKeys must be named here too.
    std::string base = std::string(MADE) + "/" + key;
    if (key == "ed25519" || key == "other")
        Host("openssl pkeyutl -sign -rawin -inkey " + base + ".key -in " + file + " -out " + out);
    else
        Host("openssl dgst -sha256 -sign " + base + ".key -out " + out + " " + file);
}

// The trusted keys: each name's public key as NAME.pem, mode 0644.
void Trust(const std::vector<std::string> &names) {
    // The directory is made afresh, so extra files, loose modes and foreign owners left by the
    // case before are gone. With no names the result is an empty directory, which tolvane reports
    // differently from a missing one. mkdir -m sets the mode whatever the umask is.
    Host(std::string("rm -rf ") + KEYS + " && mkdir -m 0755 " + KEYS);
    for (const std::string &name : names)
        Host("install -m 0644 " + std::string(MADE) + "/" + name + ".pub " + KEYS + "/" + name +
             ".pem");
}

// Gives the last entry with its newline, or "" when the history is empty. It relies on the file
// ending in a newline. The callers only search the text, so the newline does not matter to them.
std::string LastHistoryLine() {
    std::string text = testproc::ReadFile("/var/lib/tolvane/history");
    if (text.empty())
        return "";
    // For "a\nb\n" the size is 4 and end is 3, the index of the final newline.
    size_t end = text.size() - 1;
    // The search starts one before the final newline, or it would find that one and give an empty
    // line. In the example it starts at 2 and finds the newline at 1.
    size_t start = text.rfind('\n', end - 1);
    // In the example this takes 2 characters from index 2, "b\n". With a single line start is
    // npos, and end - npos wraps to end + 1, which is the whole text.
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// The tests make, change and remove the key directory: it must be theirs,
// never the machine's. Under /var it is in the sandbox's own tmpfs; else a
// private tmpfs (this process's mount namespace only) hides the directory
// that holds it, when that is one of its own and no system directory.
// False, with why, when neither can be had.
bool KeyDirectoryInSandbox(std::string *why) {
    const std::string keys = KEYS;
    if (keys.rfind("/var/", 0) == 0)
        return true;
    // For "/etc/x/keys" the parent is "/etc/x". For "/keys" it is the empty string, which is why
    // the list below has "" for the root directory.
    std::string parent = keys.substr(0, keys.find_last_of('/'));
    static const char *const system[] = {"",           "/etc", "/usr", "/usr/local",
                                         "/usr/share", "/opt", "/var", "/home",
                                         "/tmp",       "/run", "/srv", "/root"};
    for (const char *name : system) {
        // Only an exact match is refused: "/etc" is, while "/etc/x" goes on to the mount below.
        // Hiding a shared directory would also hide what the programs under test need from it.
        if (parent == name) {
            *why = "the key directory " + keys + " sits in " + (parent.empty() ? "/" : parent) +
                   ", which a test may not hide; build the tests with TOLV_KEY_DIRECTORY under "
                   "/var/tmp, as the signed presets do";
            return false;
        }
    }
    // The parent must exist already, as nothing is created outside the sandbox. The new tmpfs is
    // empty, so Trust or the test has to make the key directory in it. Each test that gets here
    // mounts another one over the last and so starts without keys.
    struct stat info {};
    if (stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        *why = "cannot put a private tmpfs on " + parent + " for the key directory " + keys +
               " (it does not exist here, or no mount is allowed)";
        return false;
    }
    return true;
}

// Each row of the table is run through tolvane-check first and tolvane second, over the same
// files. One expected message serves both programs, so the test also holds them to the same
// verdict and the same wording.
TEST(SignedImages, OnlyWhatATrustedKeySignedIsFlashed) {
    std::string why;
    if (!KeyDirectoryInSandbox(&why))
        GTEST_SKIP() << why;
    MakeKeys();
    const std::vector<e2e::Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    // This is an image of the first row alone. It is well formed, so a signature made over it is a
    // genuine one that merely belongs to other bytes.
    const std::string other = e2e::Image({rows[0]});
    // UNREADABLE is a fault of the upload: tolvane exits 0, prints its console error and removes
    // the image and signature. NOT_STARTED is a fault of the machine's keys: it exits 1 and leaves
    // the image and the progress record as they were. A new case must be put in the right group,
    // as the checks in the switch are opposite.
    enum Expect { FLASHED, UNREADABLE, NOT_STARTED };
    struct Case {
        const char *name;
        std::vector<std::string> trusted;
        std::string signer; // "": no signature file
        // The word is matched by the chain of comparisons in the loop. One that the chain does not
        // know changes nothing, so a new word needs a branch there.
        std::string damage; // how the signature or image is spoilt
        Expect expect;
        std::string problem; // on stderr; for FLASHED the key file that verified
    };
    const std::string keys = KEYS;
    // Files are named after their keys, and names decide the order: "other" sorts before "p256",
    // so in the two-key case a key that does not verify is tried first. "zz" sorts after "rsa", so
    // the bad key there shows that checking goes on past the key that verifies. The group-writable
    // cases set the group bit alone, where the loose ones set group and others, so either bit is
    // known to be enough.
    const Case cases[] = {
        {"RSA 2048", {"rsa"}, "rsa", "", FLASHED, keys + "/rsa.pem"},
        {"ECDSA P-256", {"p256"}, "p256", "", FLASHED, keys + "/p256.pem"},
        {"ECDSA P-384", {"p384"}, "p384", "", FLASHED, keys + "/p384.pem"},
        {"Ed25519", {"ed25519"}, "ed25519", "", FLASHED, keys + "/ed25519.pem"},
        {"two keys, signed by the second",
         {"other", "p256"},
         "p256",
         "",
         FLASHED,
         keys + "/p256.pem"},
        {"no signature",
         {"rsa"},
         "",
         "",
         UNREADABLE,
         "no signature /var/bpfw.hex.sig beside the image"},
        {"an empty signature",
         {"rsa"},
         "rsa",
         "empty",
         UNREADABLE,
         "the signature /var/bpfw.hex.sig is empty or too long to be one"},
        {"a truncated signature",
         {"rsa"},
         "rsa",
         "truncated",
         UNREADABLE,
         "the signature /var/bpfw.hex.sig verifies under no trusted key"},
        {"a random signature",
         {"rsa"},
         "rsa",
         "random",
         UNREADABLE,
         "the signature /var/bpfw.hex.sig verifies under no trusted key"},
        {"the signature of another image",
         {"ed25519"},
         "ed25519",
         "other image",
         UNREADABLE,
         "the signature /var/bpfw.hex.sig verifies under no trusted key"},
        {"the image changed by a byte after signing",
         {"p256"},
         "p256",
         "changed",
         UNREADABLE,
         "the signature /var/bpfw.hex.sig verifies under no trusted key"},
        {"signed by a key that is not trusted",
         {"rsa"},
         "other",
         "",
         UNREADABLE,
         "the signature /var/bpfw.hex.sig verifies under no trusted key"},
        {"no key directory",
         {},
         "rsa",
         "no directory",
         UNREADABLE,
         "no trusted key: the key directory " + keys + " does not exist"},
        {"an empty key directory", {}, "rsa", "", UNREADABLE, "no trusted key (*.pem) in " + keys},
        {"a key file that is no key",
         {"rsa"},
         "rsa",
         "not a key",
         NOT_STARTED,
         "the key file " + keys + "/junk.pem holds no PEM public key"},
        {"a key file that cannot be read",
         {"rsa"},
         "rsa",
         "dangling key",
         NOT_STARTED,
         "the key file " + keys + "/gone.pem cannot be read"},
        {"a key too weak",
         {"rsa1024"},
         "rsa1024",
         "",
         NOT_STARTED,
         "the key in " + keys +
             "/rsa1024.pem is of a kind not allowed (RSA of 2048 bits or more, ECDSA on P-256 or "
             "P-384, Ed25519)"},
        {"a key file others may write",
         {"rsa"},
         "rsa",
         "loose key",
         NOT_STARTED,
         "the key file " + keys + "/rsa.pem may be written by others than root: not trusted"},
        {"a key directory others may write",
         {"rsa"},
         "rsa",
         "loose directory",
         NOT_STARTED,
         "the key directory " + keys + " may be written by others than root: not trusted"},
        {"a key file its group may write",
         {"rsa"},
         "rsa",
         "group-writable key",
         NOT_STARTED,
         "the key file " + keys + "/rsa.pem may be written by others than root: not trusted"},
        {"a key directory its group may write",
         {"rsa"},
         "rsa",
         "group-writable directory",
         NOT_STARTED,
         "the key directory " + keys + " may be written by others than root: not trusted"},
        {"a key file of another user",
         {"rsa"},
         "rsa",
         "foreign key",
         NOT_STARTED,
         "the key file " + keys + "/rsa.pem may be written by others than root: not trusted"},
        {"a key reached through a symbolic link",
         {"rsa"},
         "rsa",
         "symlinked key",
         NOT_STARTED,
         "the key file " + keys + "/linked.pem cannot be read"},
        // Every key is read and checked whatever its name sorts after.
        {"41 keys, the verifying one last",
         {"rsa"},
         "rsa",
         "forty keys",
         FLASHED,
         keys + "/rsa.pem"},
        {"a bad key sorting after the verifying one",
         {"rsa"},
         "rsa",
         "late bad key",
         NOT_STARTED,
         "the key file " + keys + "/zz.pem holds no PEM public key"},
        {"more keys than the bound",
         {"rsa"},
         "rsa",
         "too many keys",
         NOT_STARTED,
         "the key directory " + keys + " holds more than 256 keys (*.pem)"},
        {"an RSA key whose signatures cannot fit",
         {"rsa"},
         "rsa",
         "huge key",
         NOT_STARTED,
         "the key in " + keys +
             "/huge.pem makes signatures of 1025 bytes, more than the 1024 a signature may "
             "have: not an allowed key"},
        {"a signature of 1025 bytes",
         {"rsa"},
         "rsa",
         "long signature",
         UNREADABLE,
         "the signature /var/bpfw.hex.sig is empty or too long to be one"},
    };
    // The order within a pass matters: clear what the last case left, write the image, set up the
    // keys, sign, and only then do the damage. Signing after the damage would make a valid
    // signature over the spoilt image.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a signer writes no signature, so one left by an earlier case would be
        // taken for its own.
        unlink(SIGNATURE);
        unlink("/var/lib/tolvane/resume");
        // The planted record shows whether tolvane touched earlier state: it must be gone after
        // UNREADABLE and unchanged after NOT_STARTED.
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
        // For "other image" the wrong image is on disk while Sign runs. The chain below then puts
        // the right one in its place and keeps the signature.
        ASSERT_TRUE(e2e::WriteImage(c.damage == "other image" ? other : image));
        Trust(c.trusted);
        if (!c.signer.empty())
            Sign(c.signer, IMAGE, SIGNATURE);
        // An RSA 2048 signature has 256 bytes: "truncated" keeps 128 of them, while "random" has
        // the full length, so only verification can refuse it. "forty keys" adds k10 to k49, 40
        // files sorting before rsa.pem, 41 in all. "too many keys" adds k100 to k356, 257 files,
        // which with rsa.pem makes 258, over the bound of 256. "symlinked key" points to a good,
        // readable key, so it is the link that is refused. When the chown of "foreign key"
        // succeeds its condition is false, and no later branch matches.
        if (c.damage == "empty")
            Host(std::string(": >") + SIGNATURE);
        else if (c.damage == "truncated")
            Host(std::string("head -c 128 ") + SIGNATURE + " >/var/tmp/half && mv /var/tmp/half " +
                 SIGNATURE);
        else if (c.damage == "random")
            Host(std::string("head -c 256 /dev/urandom >") + SIGNATURE);
        else if (c.damage == "other image")
            ASSERT_TRUE(e2e::WriteImage(image));
        else if (c.damage == "changed")
            ASSERT_TRUE(e2e::WriteImage(image.substr(0, image.size() - 1) + " "));
        else if (c.damage == "no directory")
            Host(std::string("rm -rf ") + KEYS);
        else if (c.damage == "not a key")
            Host("echo 'not a key' >" + keys + "/junk.pem");
        else if (c.damage == "dangling key")
            Host("ln -s /var/tmp/nowhere " + keys + "/gone.pem");
        else if (c.damage == "loose key")
            Host("chmod 0666 " + keys + "/rsa.pem");
        else if (c.damage == "loose directory")
            Host("chmod 0777 " + keys);
        else if (c.damage == "group-writable key")
            Host("chmod 0664 " + keys + "/rsa.pem");
        else if (c.damage == "group-writable directory")
            Host("chmod 0775 " + keys);
        else if (c.damage == "foreign key" && chown((keys + "/rsa.pem").c_str(), 65534, 65534) != 0)
            continue; // no other user to give it to in this namespace
        else if (c.damage == "symlinked key")
            Host("ln -s " + std::string(MADE) + "/other.pub " + keys + "/linked.pem");
        else if (c.damage == "forty keys")
            Host("for i in $(seq 10 49); do install -m 0644 " + std::string(MADE) + "/other.pub " +
                 keys + "/k$i.pem; done");
        else if (c.damage == "late bad key")
            Host("echo 'not a key' >" + keys + "/zz.pem");
        else if (c.damage == "too many keys")
            Host("for i in $(seq 100 356); do install -m 0644 " + std::string(MADE) +
                 "/other.pub " + keys + "/k$i.pem; done");
        else if (c.damage == "huge key")
            Host("install -m 0644 " TOLV_TEST_DATA "/rsa8200.pub " + keys + "/huge.pem");
        else if (c.damage == "long signature")
            Host(std::string("head -c 1025 /dev/urandom >") + SIGNATURE);
        // This is read after the damage, so NOT_STARTED is compared with the bytes that tolvane
        // really found.
        const std::string imageBefore = testproc::ReadFile(IMAGE);

        // tolvane-check, built alike, agrees before tolvane runs.
        const std::string checker = e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check");
        // The checker has to go first, because tolvane removes the image and the signature when it
        // refuses the upload.
        testproc::Result check = testproc::Run({checker});
        testproc::Result json = testproc::Run({checker, "--json"});
        // The checker exits 1 for both kinds of refusal. Only tolvane tells them apart by its exit
        // status.
        EXPECT_EQ(check.exit_status, c.expect == FLASHED ? 0 : 1) << check.out;
        if (c.expect == FLASHED) {
            // The key's type follows the parenthesis and is left open here, as it differs from
            // case to case.
            EXPECT_NE(check.out.find("signature: good, key " + c.problem + " ("), std::string::npos)
                << check.out;
            EXPECT_NE(json.out.find(",\"signature\":{\"required\":true,\"present\":true,"
                                    "\"good\":true,\"key\":\"" +
                                    c.problem + "\",\"type\":"),
                      std::string::npos)
                << json.out;
        } else {
            // The newline pins the end of the message, so extra text after it would fail the case.
            EXPECT_NE(check.out.find("error: " + c.problem + "\n"), std::string::npos) << check.out;
            // The match begins at "good" because the "present" member before it differs between
            // these cases: one of them has no signature at all.
            EXPECT_NE(json.out.find("\"good\":false,\"key\":null,\"type\":null},\"error\":{"
                                    "\"kind\":\"signature\""),
                      std::string::npos)
                << json.out;
        }
        // A pipeline checks against keys of its own before the upload.
        if (c.expect == UNREADABLE && c.damage.empty() && !c.trusted.empty() && !c.signer.empty()) {
            // Just one row meets the condition, the one signed by "other" while only "rsa" is
            // trusted. The same image and signature that were refused above must be good once
            // --keys names a directory holding the signer's key, so the refusal came from the
            // trust and not from the signature.
            std::string dir = std::string(MADE) + "/pipeline";
            Host("rm -rf " + dir + " && mkdir -m 0755 " + dir + " && install -m 0644 " + MADE +
                 "/" + c.signer + ".pub " + dir + "/k.pem");
            testproc::Result pipeline = testproc::Run({checker, "--keys", dir});
            EXPECT_EQ(pipeline.exit_status, 0) << pipeline.out;
            EXPECT_NE(pipeline.out.find("signature: good, key " + dir + "/k.pem ("),
                      std::string::npos)
                << pipeline.out;
        }

        e2e::Run run = e2e::Tolvane({"a0"});
        // The entry is read right after the run, as the next case's run may add its own line.
        const std::string entry = LastHistoryLine();
        switch (c.expect) {
        case FLASHED:
            EXPECT_EQ(run.process.exit_status, 0);
            EXPECT_EQ(run.process.out, "....success\n");
            EXPECT_EQ(run.process.err, "");
            EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
            // A successful flash leaves both files where they were.
            EXPECT_TRUE(Exists(IMAGE) && Exists(SIGNATURE));
            EXPECT_NE(entry.find("\"outcome\":\"success\""), std::string::npos) << entry;
            EXPECT_NE(entry.find("\"signer\":\"" + c.problem + "\""), std::string::npos) << entry;
            break;
        case UNREADABLE:
            // The exit status is 0 although nothing was flashed. The refusal shows in the fixed
            // console line, while the exact reason goes to stderr and the history.
            EXPECT_EQ(run.process.exit_status, 0);
            EXPECT_EQ(run.process.out, "Init HDD BP file Err\n");
            EXPECT_EQ(run.process.err, "tolvane: " + c.problem + "\n");
            // Nothing at all may have reached the bus: the signature is judged before the hardware
            // is touched.
            EXPECT_TRUE(run.events.empty());
            EXPECT_FALSE(Exists(IMAGE));
            EXPECT_FALSE(Exists(SIGNATURE));
            EXPECT_FALSE(run.progressExists);
            EXPECT_NE(entry.find("\"outcome\":\"refused\""), std::string::npos) << entry;
            EXPECT_NE(entry.find("\"reason\":\"signature\""), std::string::npos) << entry;
            // The signer is "unsigned" for every refusal of this kind, also where a signature was
            // there but did not verify.
            EXPECT_NE(entry.find("\"signer\":\"unsigned\""), std::string::npos) << entry;
            break;
        case NOT_STARTED:
            EXPECT_EQ(run.process.exit_status, 1);
            EXPECT_EQ(run.process.out, "");
            // It is the checker's message with "; not starting" added, and stdout stays empty,
            // unlike the refusal of an upload.
            EXPECT_EQ(run.process.err, "tolvane: " + c.problem + "; not starting\n");
            EXPECT_TRUE(run.events.empty());
            EXPECT_EQ(testproc::ReadFile(IMAGE), imageBefore);
            EXPECT_EQ(run.progress, "earlier record");
            EXPECT_NE(entry.find("\"reason\":\"signature\""), std::string::npos) << entry;
            break;
        }
        // In the "no directory" case there is nothing to chmod. The "true" keeps Host from
        // recording that as a failure.
        Host(std::string("chmod 0755 ") + KEYS + " 2>/dev/null; true");
    }
}

// A signature of the uploader's is read with the uploader's identity: where
// this process cannot take it, nothing is wrong with the image, which stays
// for a run that can (and that run flashes it).
TEST(SignedImages, ASignatureThatCannotBeReadAsItsOwnerKeepsTheImage) {
    std::string why;
    if (!KeyDirectoryInSandbox(&why))
        GTEST_SKIP() << why;
    // Without these means the signature could not belong to another user, and both cases would be
    // read as root's own file.
    if (!e2e::CanActAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv, to give the signature to another user";
    MakeKeys();
    const std::vector<e2e::Row> rows = e2e::FourRowsInTwoArrays();
    struct Case {
        const char *name;
        // The command put before tolvane, or empty to run it as it is.
        std::vector<std::string> wrapper;
        bool flashed;
    };
    // Dropping the two capabilities from the bounding set keeps even a root process from gaining
    // them at exec, so tolvane runs as root but cannot switch to the signature's owner. The files
    // are the same in both cases, so the capabilities alone account for the different result.
    const Case cases[] = {
        {"without CAP_SETUID",
         {"setpriv", "--bounding-set=-setuid,-setgid", "--inh-caps=-setuid,-setgid"},
         false},
        {"with every capability", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(SIGNATURE);
        unlink("/var/lib/tolvane/resume");
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
        ASSERT_TRUE(e2e::WriteImage(e2e::Image(rows)));
        Trust({"ed25519"});
        Sign("ed25519", IMAGE, SIGNATURE);
        // openssl wrote the file as the user running the test, so the owner is changed after
        // signing. It is an ASSERT because the refusal below depends on a foreign owner.
        ASSERT_EQ(chown(SIGNATURE, 65534, 65534), 0);
        const std::string imageBefore = testproc::ReadFile(IMAGE);
        // Both files must come through the refused run byte for byte, or a later run could not
        // flash them.
        const std::string signatureBefore = testproc::ReadFile(SIGNATURE);
        e2e::Run run = e2e::Tolvane({"a0"}, "", {}, c.wrapper);
        const std::string entry = LastHistoryLine();
        if (c.flashed) {
            EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
            EXPECT_EQ(run.process.out, "....success\n");
            EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
            EXPECT_NE(entry.find("\"outcome\":\"success\""), std::string::npos) << entry;
            continue;
        }
        EXPECT_EQ(run.process.exit_status, 1);
        EXPECT_EQ(run.process.out, "");
        // rfind from position 0 that returns 0 tests for a prefix. What follows the colon is left
        // open, and the ending is checked separately below.
        EXPECT_EQ(run.process.err.rfind("tolvane: cannot read the signature /var/bpfw.hex.sig as "
                                        "its owner: ",
                                        0),
                  0u)
            << run.process.err;
        EXPECT_NE(run.process.err.find("; not starting\n"), std::string::npos) << run.process.err;
        EXPECT_EQ(e2e::BusCalls(run), 0);
        EXPECT_EQ(testproc::ReadFile(IMAGE), imageBefore);
        EXPECT_EQ(testproc::ReadFile(SIGNATURE), signatureBefore);
        EXPECT_EQ(run.progress, "earlier record");
        EXPECT_NE(entry.find("\"reason\":\"signature\""), std::string::npos) << entry;
    }
}

// The key files are taken in the order of their names, whatever order the
// directory lists them in (a tmpfs lists the newest first), and the first
// of them that verifies is named as signer, by tolvane's history and by
// tolvane-check. A file named only ".pem" is no key file by the *.pem rule,
// whatever it holds.
TEST(SignedImages, TheFirstKeyByNameThatVerifiesIsTheSigner) {
    std::string why;
    if (!KeyDirectoryInSandbox(&why))
        GTEST_SKIP() << why;
    MakeKeys();
    struct Case {
        const char *name;
        // In the order they are made: the file's name, and the key it holds
        // ("junk": no key at all).
        std::vector<std::pair<std::string, std::string>> files;
        // The bare file name. The directory is added in the loop, since the reports give the full
        // path.
        std::string signer;
    };
    // a.pem and c.pem hold the same key and would both verify, so only the order decides which is
    // named; b.pem between them holds a key that does not. In the last case ".pem" holds no key.
    // Were it counted as a key file, tolvane would refuse to start, so a successful flash shows
    // that it is passed over.
    const Case cases[] = {
        {"made in the order of their names",
         {{"a.pem", "p256"}, {"b.pem", "other"}, {"c.pem", "p256"}},
         "a.pem"},
        {"made in the reverse order",
         {{"c.pem", "p256"}, {"b.pem", "other"}, {"a.pem", "p256"}},
         "a.pem"},
        {"beside a file named .pem", {{".pem", "junk"}, {"k.pem", "p256"}}, "k.pem"},
    };
    const std::string checker = e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Trust cannot be used here: it names each file after its key, while these cases need one
        // key under two names, made in a given order.
        Host(std::string("rm -rf ") + KEYS + " && mkdir -m 0755 " + KEYS);
        for (const auto &[file, key] : c.files) {
            const std::string path = std::string(KEYS) + "/" + file;
            if (key == "junk") {
                ASSERT_TRUE(testproc::WriteFile(path, "no key here\n"));
                // The mode is set outright so that the file could not be refused for its
                // permissions instead of its content.
                Host("chmod 0644 " + path);
            } else {
                Host("install -m 0644 " + std::string(MADE) + "/" + key + ".pub " + path);
            }
        }
        ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
        Sign("p256", IMAGE, SIGNATURE);
        const std::string signer = std::string(KEYS) + "/" + c.signer;
        testproc::Result check = testproc::Run({checker, "--json"});
        EXPECT_EQ(check.exit_status, 0) << check.out;
        // The closing quote after the path pins the whole name, so no longer file name can match.
        EXPECT_NE(check.out.find("\"good\":true,\"key\":\"" + signer + "\""), std::string::npos)
            << check.out;
        e2e::Run run = e2e::Tolvane({"a0"});
        EXPECT_EQ(run.process.out, "....success\n") << run.process.err;
        EXPECT_NE(LastHistoryLine().find("\"signer\":\"" + signer + "\""), std::string::npos)
            << LastHistoryLine();
    }
    // The directory is removed again, so no later test can lean on these keys.
    Host(std::string("rm -rf ") + KEYS);
}

// tolvane-check says what it found: an empty signature is present (and
// malformed), and an image that tolvane refuses for itself is refused for
// that, not for its signature, as tolvane's history has it too.
TEST(SignedImages, AnEmptySignatureIsPresentAndAnImagesOwnReasonComesFirst) {
    std::string why;
    if (!KeyDirectoryInSandbox(&why))
        GTEST_SKIP() << why;
    MakeKeys();
    Trust({"p256"});
    struct Case {
        const char *name;
        std::string image;
        const char *signature; // "empty", "signed" or "none"
        // Compared with the end of the report, closing braces included. The rows for the image's
        // own fault start at "error", as the members before it are not what they test.
        std::string members;   // of the report's JSON, in its order
        const char *reason;    // of tolvane's history entry
    };
    const std::string whole = e2e::Image(e2e::FourRowsInTwoArrays());
    const std::string headerOnly = "1E0950690300\n";
    // The image without rows is tried unsigned and signed by the trusted key. Both must give the
    // same error and the reason "image", so the missing signature never hides the image's own
    // fault.
    const Case cases[] = {
        {"an empty signature", whole, "empty",
         "\"signature\":{\"required\":true,\"present\":true,\"good\":false,\"key\":null,"
         "\"type\":null},\"error\":{\"kind\":\"signature\",\"message\":\"the signature "
         "/var/bpfw.hex.sig is empty or too long to be one\"}}",
         "signature"},
        {"an image without rows, unsigned", headerOnly, "none",
         "\"error\":{\"kind\":\"no_rows\",\"message\":\"the image holds a header and no "
         "rows\"}}",
         "image"},
        {"an image without rows, signed", headerOnly, "signed",
         "\"error\":{\"kind\":\"no_rows\",\"message\":\"the image holds a header and no "
         "rows\"}}",
         "image"},
    };
    const std::string checker = e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // For "none" this is the whole setup: neither branch below writes a signature, so an old
        // one must not be left.
        unlink(SIGNATURE);
        ASSERT_TRUE(e2e::WriteImage(c.image));
        if (std::string(c.signature) == "empty") {
            ASSERT_TRUE(testproc::WriteFile(SIGNATURE, ""));
        } else if (std::string(c.signature) == "signed") {
            Sign("p256", IMAGE, SIGNATURE);
        }
        testproc::Result check = testproc::Run({checker, "--json"});
        EXPECT_EQ(check.exit_status, 1);
        EXPECT_TRUE(check.out.ends_with(c.members + "\n")) << check.out;
        e2e::Run run = e2e::Tolvane({"a0"});
        // The console line is the same in all three cases. Only the reason in the history tells a
        // signature refusal from an image refusal.
        EXPECT_EQ(run.process.out, "Init HDD BP file Err\n");
        EXPECT_EQ(e2e::BusCalls(run), 0);
        EXPECT_NE(LastHistoryLine().find(std::string("\"reason\":\"") + c.reason + "\""),
                  std::string::npos)
            << LastHistoryLine();
    }
    Host(std::string("rm -rf ") + KEYS);
}

// A build pipeline checks, as an unprivileged user, against a key directory
// of its own: tolvane-check trusts one owned by root or by the user running
// it (tolvane, as root, only root's).
TEST(SignedImages, APipelineChecksWithKeysOfItsOwn) {
    // The chown is a step as well as a test: it makes /var/tmp root's before the pipeline's
    // directory is created in it.
    if (geteuid() != 0 || chown("/var/tmp", 0, 0) != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    std::string why;
    if (!KeyDirectoryInSandbox(&why))
        GTEST_SKIP() << why;
    MakeKeys();
    const std::string dir = "/var/tmp/pipeline-keys";
    // The directory and the key in it are given to user 65534 after they are made, so nothing in
    // it is root's and the check can pass only by the rule for the user's own keys.
    Host("rm -rf " + dir + " && mkdir -m 0755 " + dir + " && install -m 0644 " + MADE +
         "/p256.pub " + dir + "/k.pem && chown -R 65534:65534 " + dir);
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    Sign("p256", IMAGE, SIGNATURE);
    // The checker runs without root's rights here, so both files must be readable by everyone.
    Host(std::string("chmod 0644 ") + IMAGE + " " + SIGNATURE);
    const std::string checker = e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check");
    // An empty result means that the installed files could not be put where the other user can run
    // them. That is a limit of the machine, so the test is skipped and not failed.
    std::vector<std::string> argv = e2e::AsNobody({checker, "--keys", dir});
    if (argv.empty())
        GTEST_SKIP() << "cannot copy the installed tree to where another user may reach it";
    testproc::Result own = testproc::RunOnHost(argv);
    EXPECT_EQ(own.exit_status, 0) << own.out << own.err;
    EXPECT_NE(own.out.find("signature: good, key " + dir + "/k.pem ("), std::string::npos)
        << own.out;
    // Keys of a third user are no keys of the pipeline's.
    Host("chown -R 65533:65533 " + dir);
    testproc::Result other = testproc::RunOnHost(argv);
    // The command, image, signature and key are those of the run that passed. Only the owner has
    // changed, so the ownership is what gets refused.
    EXPECT_EQ(other.exit_status, 1) << other.out;
    EXPECT_NE(other.out.find("may be written by others than root or the user checking: not "
                             "trusted"),
              std::string::npos)
        << other.out;
    Host("rm -rf " + dir);
}

// Under strace, neither the image nor its signature is followed by path:
// each name is looked up once, relative to /var, without following it.
TEST(SignedImages, NeitherNameIsFollowedByPath) {
    if (TOLV_CROSS || TOLV_SANITIZE || geteuid() != 0)
        GTEST_SKIP() << "strace would follow the emulator or the sanitizer runtime";
    std::string why;
    if (!KeyDirectoryInSandbox(&why))
        GTEST_SKIP() << why;
    MakeKeys();
    Trust({"p256"});
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    Sign("p256", IMAGE, SIGNATURE);
    const std::string trace = "/var/tmp/signed.strace";
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/signed.scenario", ""));
    // -f follows child processes too, and -o keeps the trace out of stderr, so the output of
    // tolvane itself can still be checked.
    testproc::Result run = testproc::RunOnHost(
        {"strace", "-f", "-qq", "-o", trace, e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"},
        e2e::SimulatorEnv("/var/tmp/signed.log", "/var/tmp/signed.scenario", ""));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "....success\n");
    std::istringstream lines(testproc::ReadFile(trace));
    std::string line;
    int image = 0, signature = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        if (line.find(" execve(") != std::string::npos)
            continue; // the argument that names it
        // The closing quote is left out on purpose: the prefix matches the image and the signature
        // alike.
        EXPECT_EQ(line.find("\"/var/bpfw.hex"), std::string::npos) << "named by path";
        // Both quotes are part of the search, so "bpfw.hex" does not match inside "bpfw.hex.sig"
        // and a call naming the signature is not counted for the image as well.
        bool sig = line.find("\"bpfw.hex.sig\"") != std::string::npos;
        bool hex = line.find("\"bpfw.hex\"") != std::string::npos;
        image += hex;
        signature += sig;
        if (sig || hex) {
            // O_NOFOLLOW with O_PATH takes hold of the name itself without following a link. Every
            // traced call that gives one of the two names must carry these flags, so a plain open,
            // stat or unlink of the relative name would fail here as well.
            EXPECT_NE(line.find("O_NOFOLLOW|O_CLOEXEC|O_PATH"), std::string::npos);
        }
    }
    // The counts show that the loop saw the calls at all; a trace without them would otherwise
    // pass. The image may be looked up more than once, but the signature exactly once, so that
    // what is checked and what is read come from the same lookup.
    EXPECT_GE(image, 1);
    EXPECT_EQ(signature, 1);
}

} // namespace
