#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/Logger.hpp"
#include "platform/SoundFileEncoder.hpp"

namespace velantrix {

// Sound files written with libsndfile, which is loaded for each encoding and unloaded after it:
// the library and the codec libraries it links (FLAC, Vorbis, Opus, MPEG) take up memory only
// while a chime is rendered, which is rare, and the daemon starts without them. Encodings at the
// same time share one load. When the library cannot be loaded (or lacks a function), nothing is
// encoded and the reason is logged at error level, at each attempt.
class LibsndfileEncoder final : public SoundFileEncoder {
  public:
    // log: where a failed load goes (the chime player's category); library: the name to load.
    explicit LibsndfileEncoder(Logger log, std::string library = "libsndfile.so.1");

    std::optional<std::string> encode(const std::vector<float>& samples, int sampleRate,
                                      SoundFileFormat format) override;

  private:
    struct Library;
    // The loaded library, loading it when no encoding holds it; null when it cannot be loaded.
    std::shared_ptr<const Library> load();

    Logger log_;
    const std::string libraryName_;
    std::mutex mutex_;
    std::weak_ptr<const Library> loaded_;  // guarded by mutex_
};

}  // namespace velantrix
