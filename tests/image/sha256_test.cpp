// SHA-256 against the examples of FIPS 180-4's companion (the NIST example
// values), fed whole and in pieces that cross the 64-byte blocks.
#include "image.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Hashes message in steps of piece bytes, with std::min shortening the last step, and returns the
// digest as hex text. piece must not be 0, or the loop would never advance. An empty message skips
// the loop, so Start is followed directly by Finish.
std::string Digest(const std::string &message, size_t piece) {
    Sha256 context;
    Sha256Start(&context);
    for (size_t at = 0; at < message.size(); at += piece)
        Sha256Add(&context, message.data() + at, std::min(piece, message.size() - at));
    uint8_t digest[SHA256_DIGEST_SIZE];
    Sha256Finish(&context, digest);
    char text[SHA256_HEX_SIZE];
    Sha256Hex(digest, text);
    // The conversion to std::string stops at the terminating zero, which Sha256Hex has to have
    // written into text.
    return text;
}

TEST(Sha256, MatchesTheStandardsExamples) {
    struct Case {
        const char *name;
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"one block: abc", "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks: 448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million times a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // The padding's edges: 55 bytes fit one block with the length, 56 do not.
        {"55 bytes", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"64 bytes", std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first size is one more than the message, so the message goes in with one call and
        // the size is 1, not 0, for the empty message. With 63, a message of 112 bytes arrives as
        // 63 and 49 bytes, and the second call crosses from the first block into the next.
        for (size_t piece : {c.message.size() + 1, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(Digest(c.message, piece), c.digest);
        }
    }
}

} // namespace
