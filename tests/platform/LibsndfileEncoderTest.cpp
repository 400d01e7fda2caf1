/*
 * Tests that the encoder loads the sound file library itself at run time and lets go of it when
 * done. Eight encodings run at once, alternating CAF float and 16-bit WAV, and each must produce a
 * file with the right header and more bytes than its raw samples. Afterwards the library must no
 * longer be loaded. When the library is missing or lacks the expected symbols, encoding returns
 * nothing and logs one error line per attempt.
 */
#include "platform/linux/LibsndfileEncoder.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"

namespace velantrix::testing {
namespace {

constexpr const char* kLibrary = "libsndfile.so.1";

Logger chimeLog() {
    return Logger("morvane.velantrix.daemon", "Chime");
}

bool libraryLoaded() {
    // RTLD_NOLOAD only returns a handle when the library is already in the process and never loads
    // it, so this probe does not change what it checks; dlclose drops the reference that a
    // successful dlopen added.
    void* handle = ::dlopen(kLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

// This test program does not link the library itself: what is loaded, the encoder loaded.
TEST(LibsndfileEncoderTest, EncodingsAtOnceEachGetAWholeFileAndTheLibraryIsGoneAfterThem) {
    // The test depends on this: no earlier test or link step may already have loaded the library.
    ASSERT_FALSE(libraryLoaded());
    LibsndfileEncoder encoder(chimeLog());
    const std::vector<float> samples(4410, 0.25f);
    // Each thread writes only its own slot, and every thread is joined before any slot is read, so
    // the vector needs no lock.
    std::vector<std::optional<std::string>> files(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i)
        threads.emplace_back([&, i] {
            files[i] = encoder.encode(
                samples, 44100, i % 2 == 0 ? SoundFileFormat::cafFloat : SoundFileFormat::wav16Bit);
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(files[i]) << "encoding " << i;
        if (i % 2 == 0) {
            EXPECT_EQ(files[i]->substr(0, 4), "caff");
            // 4410 floats are 17640 bytes of samples, so a whole CAF file with its header must be
            // larger than that.
            EXPECT_GT(files[i]->size(), samples.size() * sizeof(float));
        } else {
            EXPECT_EQ(files[i]->substr(0, 4), "RIFF");
            EXPECT_EQ(files[i]->substr(8, 4), "WAVE");
            // 4410 samples at 2 bytes each are 8820 bytes, so a whole WAV file with its header
            // must exceed 8820.
            EXPECT_GT(files[i]->size(), samples.size() * 2);
        }
    }
    EXPECT_FALSE(libraryLoaded()) << "the library and its codecs stay resident after the chime";
}

TEST(LibsndfileEncoderTest, WithoutTheLibraryNothingIsEncodedAndTheReasonIsLogged) {
    struct Case {
        std::string library;
        std::string reason;
    };
    const Case cases[] = {
        {"libvelantrix-no-such-library.so.1",
         "synthesised chimes cannot be written — libvelantrix-no-such-library.so.1: cannot open "
         "shared object file"},
        // A library that loads but is not the sound file library.
        {"libc.so.6", "undefined symbol: sf_open_virtual"},
    };
    for (const auto& c : cases) {
        ScopedLogCapture logs;
        LibsndfileEncoder encoder(chimeLog(), c.library);
        // Two attempts check that a failed load is reported again on every call, not only the
        // first time, which gives the count of 2 below.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_FALSE(encoder.encode({0.5f}, 44100, SoundFileFormat::cafFloat)) << c.library;
        const auto errors = logs.sink().messages("Chime", LogLevel::error);
        ASSERT_EQ(errors.size(), 2u) << c.library << ": one line at each attempt";
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    }
}

}  // namespace
}  // namespace velantrix::testing
