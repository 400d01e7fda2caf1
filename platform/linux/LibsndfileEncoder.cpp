/*
 * Encodes mono float samples into an in-memory WAV or CAF file through libsndfile, which is loaded
 * with dlopen. load hands out a shared Library: it reuses one still held by another encoding
 * through the weak pointer, and otherwise opens the library and resolves three functions. encode
 * then opens a virtual file over a MemoryFile, writes every frame, closes it and returns the
 * bytes. The library is dlclosed when the last shared pointer to it is released.
 */
#include "platform/linux/LibsndfileEncoder.hpp"

#include <dlfcn.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace velantrix {
namespace {

// A growing byte buffer that libsndfile writes into as if it were a file.
struct MemoryFile {
    std::string bytes;
    sf_count_t position = 0;

    static MemoryFile& of(void* data) { return *static_cast<MemoryFile*>(data); }
    static sf_count_t length(void* data) { return static_cast<sf_count_t>(of(data).bytes.size()); }
    // SEEK_SET and any other whence count from 0. Example: with 10 bytes, seek(-4, SEEK_END) gives
    // 6, while seek(-11, SEEK_END) returns -1 and leaves the position unchanged.
    static sf_count_t seek(sf_count_t offset, int whence, void* data) {
        auto& file = of(data);
        const sf_count_t base = whence == SEEK_CUR   ? file.position
                                : whence == SEEK_END ? length(data)
                                                     : 0;
        if (base + offset < 0)
            return -1;
        file.position = base + offset;
        return file.position;
    }
    static sf_count_t read(void* out, sf_count_t count, void* data) {
        auto& file = of(data);
        // A read at or past the end returns 0 bytes rather than a negative count.
        const sf_count_t available = std::max<sf_count_t>(0, length(data) - file.position);
        const sf_count_t n = std::min(count, available);
        std::memcpy(out, file.bytes.data() + file.position, static_cast<std::size_t>(n));
        file.position += n;
        return n;
    }
    static sf_count_t write(const void* in, sf_count_t count, void* data) {
        auto& file = of(data);
        // A write may start past the end after a seek; resize zero-fills the gap before the copy.
        const auto end = static_cast<std::size_t>(file.position + count);
        if (file.bytes.size() < end)
            file.bytes.resize(end);
        std::memcpy(file.bytes.data() + file.position, in, static_cast<std::size_t>(count));
        file.position += count;
        return count;
    }
    static sf_count_t tell(void* data) { return of(data).position; }
};

}  // namespace

// The library while loaded, with the functions an encoding calls; unloaded with the last holder.
struct LibsndfileEncoder::Library {
    void* handle = nullptr;
    decltype(&sf_open_virtual) openVirtual = nullptr;
    decltype(&sf_writef_float) writeFrames = nullptr;
    decltype(&sf_close) close = nullptr;

    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (handle != nullptr)
            ::dlclose(handle);
    }
};

LibsndfileEncoder::LibsndfileEncoder(Logger log, std::string library)
    : log_(std::move(log)), libraryName_(std::move(library)) {}

std::shared_ptr<const LibsndfileEncoder::Library> LibsndfileEncoder::load() {
    std::lock_guard lock(mutex_);
    // A Library still held by a running encoding is reused, so concurrent encodings share one
    // load.
    if (auto library = loaded_.lock())
        return library;
    auto library = std::make_shared<Library>();
    library->handle = ::dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto find = [&](auto& function, const char* name) {
        // When dlopen failed, function stays null, so the chain stops at the first name and
        // dlerror describes the open failure.
        if (library->handle != nullptr)
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(library->handle, name));
        return function != nullptr;
    };
    if (!find(library->openVirtual, "sf_open_virtual") ||
        !find(library->writeFrames, "sf_writef_float") || !find(library->close, "sf_close")) {
        // When dlerror has nothing to report, the message says the library is incomplete instead.
        const char* why = ::dlerror();
        log_.error("synthesised chimes cannot be written — " +
                   std::string(why != nullptr ? why : libraryName_ + " is incomplete"));
        return nullptr;
    }
    // Only a weak reference is kept, so the library unloads once the last encoding releases it.
    loaded_ = library;
    return library;
}

std::optional<std::string> LibsndfileEncoder::encode(const std::vector<float>& samples,
                                                     int sampleRate, SoundFileFormat format) {
    const auto library = load();
    if (!library)
        return std::nullopt;
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    // wav16Bit gives 16-bit PCM WAV; every other format value gives float CAF.
    info.format = format == SoundFileFormat::wav16Bit ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                                                      : SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read, &MemoryFile::write,
                     &MemoryFile::tell};
    MemoryFile memory;
    // The MemoryFile is passed as user data, and each callback reaches it through MemoryFile::of.
    SNDFILE* file = library->openVirtual(&io, SFM_WRITE, &info, &memory);
    if (file == nullptr)
        return std::nullopt;
    const auto count = static_cast<sf_count_t>(samples.size());
    // The file is closed even after a short write. Anything libsndfile writes while closing also
    // lands in memory.bytes before the bytes are moved out.
    const bool written = library->writeFrames(file, samples.data(), count) == count;
    if (library->close(file) != 0 || !written)
        return std::nullopt;
    return std::move(memory.bytes);
}

}  // namespace velantrix
