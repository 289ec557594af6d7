// The per-file durability limit: create, write, flush the data, rename, flush the directory,
// once per file. The callback server's group commit is measured against this rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// On the disk of the working directory, not in /tmp, which may live in memory.
fs::path benchDirectory() {
  const char* dir = std::getenv("ORVO_BENCH_DIR");
  fs::path path = dir != nullptr ? fs::path(dir) : fs::current_path() / "bench-flush";
  fs::create_directories(path);
  return path;
}

void BM_FlushPerFile(benchmark::State& state) {
  const fs::path dir = benchDirectory();
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  const std::string content = R"({"device":"1A2B3C","data":"0201","time":1000,"snr":"1.0"})";
  long n = 0;
  for (auto _ : state) {
    const std::string tmp = std::to_string(n) + ".tmp";
    const std::string json = std::to_string(n) + ".json";
    const int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) < 0 || ::fdatasync(fd) != 0) {
      state.SkipWithError("cannot write");
      break;
    }
    ::close(fd);
    ::renameat(dirFd, tmp.c_str(), dirFd, json.c_str());
    ::fsync(dirFd);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  ::close(dirFd);
  fs::remove_all(dir);
}
BENCHMARK(BM_FlushPerFile)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
