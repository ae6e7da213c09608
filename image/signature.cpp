// Signed images, in the builds that ask for them (TOLV_SIGNED_IMAGES): the
// image is flashed only when its detached signature verifies, through
// OpenSSL's EVP interface, under one of the trusted public keys of the key
// directory. The bytes verified are the bytes the reader parsed.
#include "image.h"
#include "records.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Key files (*.pem) a key directory may hold; more refuses the run.
constexpr int32_t MAX_KEYS = 256;
constexpr size_t KEY_NAME_MAX = 128;
constexpr int RSA_MIN_BITS = 2048;

uint8_t signatureBytes[SIGNATURE_MAX + 1];

__attribute__((format(printf, 3, 4))) void Fail(SignatureCheck *check, int32_t result,
                                                const char *format, ...) {
    check->Result = result;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(check->Problem, sizeof check->Problem, format, arguments);
    va_end(arguments);
}

// Only root, or the user who checks (tolvane-check in a build pipeline),
// may change what is trusted; tolvane runs as root, so for it only root.
bool Loose(const struct stat &info) {
    return (info.st_uid != 0 && info.st_uid != geteuid()) ||
           (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whom a key directory must belong to, in words.
const char *Trustees() {
    return geteuid() == 0 ? "root" : "root or the user checking";
}

bool EndsWith(const char *name, const char *end) {
    size_t length = strlen(name), endLength = strlen(end);
    return length > endLength && strcmp(name + length - endLength, end) == 0;
}

int CompareNames(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The key's type when it is one the rule allows: RSA of 2048 bits or more,
// ECDSA on P-256 or P-384, Ed25519; null otherwise.
const char *AllowedType(EVP_PKEY *key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return EVP_PKEY_get_bits(key) >= RSA_MIN_BITS ? "rsa" : nullptr;
    case EVP_PKEY_ED25519:
        return "ed25519";
    case EVP_PKEY_EC: {
        char group[64] = {};
        size_t length = 0;
        if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) != 1)
            return nullptr;
        if (strcmp(group, "prime256v1") == 0 || strcmp(group, "P-256") == 0)
            return "ecdsa-p256";
        if (strcmp(group, "secp384r1") == 0 || strcmp(group, "P-384") == 0)
            return "ecdsa-p384";
        return nullptr;
    }
    default:
        return nullptr;
    }
}

bool Verifies(EVP_PKEY *key, const uint8_t *signature, size_t signatureLength, const uint8_t *bytes,
              size_t length) {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr)
        return false;
    // Ed25519 signs the message itself; the others its SHA-256.
    const EVP_MD *digest = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    bool good = EVP_DigestVerifyInit(context, nullptr, digest, nullptr, key) == 1 &&
                EVP_DigestVerify(context, signature, signatureLength, bytes, length) == 1;
    EVP_MD_CTX_free(context);
    return good;
}

// Loads one key file; null (with check failed) when it is not trusted or
// not a key the rule allows.
EVP_PKEY *LoadKey(const char *path, SignatureCheck *check, const char **type) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        Fail(check, SIGNATURE_BAD_KEY, "the key file %s cannot be read", path);
        return nullptr;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        Fail(check, SIGNATURE_BAD_KEY, "the key file %s is not a regular file", path);
        return nullptr;
    }
    if (Loose(info)) {
        close(fd);
        Fail(check, SIGNATURE_LOOSE_KEYS,
             "the key file %s may be written by others than %s: not trusted", path, Trustees());
        return nullptr;
    }
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        Fail(check, SIGNATURE_BAD_KEY, "the key file %s cannot be read", path);
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (key == nullptr) {
        Fail(check, SIGNATURE_BAD_KEY, "the key file %s holds no PEM public key", path);
        return nullptr;
    }
    *type = AllowedType(key);
    // A signature larger than the buffer could never be read to verify.
    int signatureSize = EVP_PKEY_get_size(key);
    if (*type != nullptr && signatureSize > static_cast<int>(SIGNATURE_MAX)) {
        EVP_PKEY_free(key);
        Fail(check, SIGNATURE_BAD_KEY,
             "the key in %s makes signatures of %d bytes, more than the %d a signature may "
             "have: not an allowed key",
             path, signatureSize, static_cast<int>(SIGNATURE_MAX));
        return nullptr;
    }
    if (*type == nullptr) {
        EVP_PKEY_free(key);
        Fail(check, SIGNATURE_BAD_KEY,
             "the key in %s is of a kind not allowed (RSA of 2048 bits or more, ECDSA on "
             "P-256 or P-384, Ed25519)",
             path);
        return nullptr;
    }
    return key;
}

// Reads the signature file; false with check failed.
bool ReadSignature(const char *path, size_t *length, SignatureCheck *check) {
    int fd = OpenImageFile(path);
    if (fd < 0) {
        int error = errno;
        // Nothing is wrong with the signature where this process cannot
        // read it as its owner, or cannot open it for a moment: the image
        // must stay for a run that can.
        if (error == ENOENT)
            Fail(check, SIGNATURE_MISSING, "no signature %s beside the image", path);
        else if (error == EPERM)
            Fail(check, SIGNATURE_UNREADABLE_NOW, "cannot read the signature %s as its owner: %s",
                 path, ImageOpenProblem(EPERM));
        else if (OpenErrorMayPass(error))
            Fail(check, SIGNATURE_UNREADABLE_NOW, "cannot open the signature %s for now: %s", path,
                 strerror(error));
        else
            Fail(check, SIGNATURE_MALFORMED, "the signature %s cannot be read", path);
        return false;
    }
    int error = 0;
    *length = ReadAllFrom(fd, signatureBytes, sizeof signatureBytes, &error);
    close(fd);
    if (*length == 0 || *length > SIGNATURE_MAX) {
        Fail(check, SIGNATURE_MALFORMED, "the signature %s is empty or too long to be one", path);
        return false;
    }
    return true;
}

} // namespace

const char *const TRUSTED_KEY_DIRECTORY = TOLV_KEY_DIRECTORY;

bool ImagesMustBeSigned(void) {
    return true;
}

void CheckImageSignature(const uint8_t *bytes, size_t length, const char *signaturePath,
                         const char *keyDirectory, SignatureCheck *check) {
    memset(check, 0, sizeof *check);
    struct stat info;
    if (stat(keyDirectory, &info) != 0 || !S_ISDIR(info.st_mode)) {
        Fail(check, SIGNATURE_NO_KEYS, "no trusted key: the key directory %s does not exist",
             keyDirectory);
        return;
    }
    if (Loose(info)) {
        Fail(check, SIGNATURE_LOOSE_KEYS,
             "the key directory %s may be written by others than %s: not trusted", keyDirectory,
             Trustees());
        return;
    }
    // The key files, by name, so the one that verifies is always the same.
    static char names[MAX_KEYS][KEY_NAME_MAX];
    int32_t count = 0;
    DIR *directory = opendir(keyDirectory);
    if (directory == nullptr) {
        Fail(check, SIGNATURE_NO_KEYS, "the key directory %s cannot be read", keyDirectory);
        return;
    }
    bool tooMany = false, longName = false;
    for (struct dirent *entry; (entry = readdir(directory)) != nullptr;) {
        if (!EndsWith(entry->d_name, ".pem"))
            continue;
        if (count == MAX_KEYS)
            tooMany = true;
        else if (strlen(entry->d_name) >= KEY_NAME_MAX)
            longName = true;
        else
            memcpy(names[count++], entry->d_name, strlen(entry->d_name) + 1);
    }
    closedir(directory);
    // Every rule holds for every key whatever their names and order: a
    // directory the program would read only in part refuses the run.
    if (tooMany) {
        Fail(check, SIGNATURE_BAD_KEY, "the key directory %s holds more than %d keys (*.pem)",
             keyDirectory, static_cast<int>(MAX_KEYS));
        return;
    }
    if (longName) {
        Fail(check, SIGNATURE_BAD_KEY,
             "the key directory %s holds a key whose name is longer than %d characters",
             keyDirectory, static_cast<int>(KEY_NAME_MAX - 1));
        return;
    }
    if (count == 0) {
        Fail(check, SIGNATURE_NO_KEYS, "no trusted key (*.pem) in %s", keyDirectory);
        return;
    }
    qsort(names, static_cast<size_t>(count), KEY_NAME_MAX, CompareNames);
    // Every key is checked before any signature is: one that breaks a rule
    // refuses the run, whatever the signature.
    static EVP_PKEY *keys[MAX_KEYS];
    static const char *types[MAX_KEYS];
    static char paths[MAX_KEYS][KEY_NAME_MAX + 384];
    int32_t loaded = 0;
    for (; loaded < count; ++loaded) {
        int written =
            snprintf(paths[loaded], sizeof paths[loaded], "%s/%s", keyDirectory, names[loaded]);
        if (written < 0 || static_cast<size_t>(written) >= sizeof paths[loaded]) {
            Fail(check, SIGNATURE_BAD_KEY, "the key directory %s has too long a name",
                 keyDirectory);
            break;
        }
        keys[loaded] = LoadKey(paths[loaded], check, &types[loaded]);
        if (keys[loaded] == nullptr)
            break;
    }
    bool allLoaded = loaded == count;
    size_t signatureLength = 0;
    bool present = false;
    if (allLoaded) {
        present = ReadSignature(signaturePath, &signatureLength, check);
        check->Present = present || check->Result == SIGNATURE_MALFORMED ||
                         check->Result == SIGNATURE_UNREADABLE_NOW;
    }
    SignatureCheck signatureProblem = *check;
    int32_t verifying = -1;
    for (int32_t i = 0; allLoaded && present && verifying < 0 && i < count; ++i) {
        if (Verifies(keys[i], signatureBytes, signatureLength, bytes, length))
            verifying = i;
    }
    for (int32_t i = 0; i < loaded; ++i)
        EVP_PKEY_free(keys[i]);
    if (!allLoaded)
        return;
    if (verifying >= 0) {
        check->Result = SIGNATURE_GOOD;
        check->Good = true;
        snprintf(check->KeyFile, sizeof check->KeyFile, "%s", paths[verifying]);
        snprintf(check->KeyType, sizeof check->KeyType, "%s", types[verifying]);
        return;
    }
    if (!present) {
        *check = signatureProblem;
        return;
    }
    Fail(check, SIGNATURE_UNTRUSTED, "the signature %s verifies under no trusted key",
         signaturePath);
}
