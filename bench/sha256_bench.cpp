// Throughput of kerv_archive::sha256_file on a 64 MiB file, at the default 1 MiB reads and at a
// few other read sizes for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/kerv_archive.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 64u * 1024u * 1024u;

// The temporary file, made on first use and removed when the program ends.
class BenchFile {
public:
    BenchFile() {
        std::string tmpl = (fs::temp_directory_path() / "kerv-sha256-bench-XXXXXX").string();
        int fd = mkstemp(tmpl.data());
        if (fd < 0) std::abort();
        ::close(fd);
        path_ = tmpl;
        std::string data(kFileSize, '\0');
        std::mt19937_64 gen(42);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            std::uint64_t v = gen();
            for (int k = 0; k < 8; ++k) data[i + k] = static_cast<char>(v >> (8 * k));
        }
        kerv::fsutil::atomic_write(path_, data, false);
    }
    ~BenchFile() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const fs::path& bench_file() {
    static BenchFile file;
    return file.path();
}

void BM_Sha256File(benchmark::State& state) {
    const fs::path& path = bench_file();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(kerv_archive::sha256_file(path, chunk));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileSize));
}

BENCHMARK(BM_Sha256File)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
