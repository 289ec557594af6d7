// processData plus the serialisation of every frame it returns, per frame type: the work
// frame upload does for one message before it posts anything.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/logger.h"
#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "decoding/resultFrame.h"
#include "decoding/resultFrameStructure.h"

namespace {

using orvo::processData;
using orvo::serialiseResultFrame;

// One realistic full-length payload per frame type 0 to 7.
const std::array<std::vector<std::uint8_t>, 8> kPayloads = {{
    {0x00, 0x85, 0x11},
    {0x21, 0x64, 0xF6, 0x32, 0x64, 0x0A, 0xFA, 0xD2, 0xCF, 0x02, 0xCF, 0xA8},
    {0x02, 0x50, 0x14, 0x3C, 0x64, 0x0A, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x01},
    {0x23, 0x81, 0x00, 0x5A, 0x16, 0x2D},
    {0x24, 0x5A, 0x21, 0x05, 0x16, 0x2D, 0x2E, 0x0C, 0x1E, 0xFF, 0x00, 0x01},
    {0x05, 0xE8, 0x03, 0xE9, 0x03, 0x10, 0x00, 0x20, 0x00, 0xE2, 0x80, 0x01},
    {0x46, 0x55, 0x05, 0x01, 0x01, 0x2C, 0xFE, 0x00, 0x02},
    {0x07, 0x5A, 0x03, 0x0F, 0x16, 0x2D, 0x65, 0x0C, 0x1E, 0xFF, 0x00, 0x01},
}};

void decodeAndSerialise(benchmark::State& state, orvo::ConversionMethod method) {
  orvo::DecodingSettings settings;
  settings.conversion.method = method;
  if (method == orvo::ConversionMethod::Table) {
    // A table of a size an installation uses: 200 rows, 0 to 39800 mV.
    for (int i = 0; i < 200; ++i) {
      settings.conversion.table.push_back(
          {static_cast<float>(i * 200), static_cast<float>(-60 + i / 4)});
    }
  }
  const auto& payload = kPayloads[static_cast<std::size_t>(state.range(0))];
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const orvo::ResultFrame& frame : processData(payload, settings)) {
      const orvo::SerialisedFrame document = serialiseResultFrame(frame);
      bytes += document.text ? document.text->size() : 0;
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetLabel("frame type " + std::to_string(state.range(0)));
  state.counters["doc_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_ProcessDataAndSerialise(benchmark::State& state) {
  decodeAndSerialise(state, orvo::ConversionMethod::Table);
}
BENCHMARK(BM_ProcessDataAndSerialise)->DenseRange(0, 7);

void BM_NelvaByFormula(benchmark::State& state) {
  decodeAndSerialise(state, orvo::ConversionMethod::Algorithm);
}
BENCHMARK(BM_NelvaByFormula)->Arg(5);

}  // namespace

int main(int argc, char** argv) {
  // As in service: the debug records are not formatted at the info threshold.
  orvo::logging::setup("info", "json");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
