// Reading a CDDB entry of the largest size the client accepts (1 MiB): a normal-shaped entry
// (a few keywords, long continued values) against a hostile one of some 86,000 distinct track
// keywords. Both should take about the same time: the reading is linear in the answer's size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metadata/cddb.h"

namespace {

std::vector<std::string> entry(bool distinct_keys) {
    std::vector<std::string> lines = {"210 rock 7a0a6c09 CD database entry follows", "DTITLE=Artist / Album"};
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < cddb::MAX_ANSWER_BYTES; ++i) {
        const std::string key = distinct_keys ? std::to_string(i) : std::to_string(i % 20);
        lines.push_back("TTITLE" + key + "=t");
        bytes += lines.back().size() + 2;
    }
    return lines;
}

void BM_ReadEntry(benchmark::State& state) {
    const std::vector<std::string> lines = entry(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(cddb::parse_entry(lines));
    state.SetLabel(state.range(0) ? "distinct track keywords" : "20 track keywords");
}
BENCHMARK(BM_ReadEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
