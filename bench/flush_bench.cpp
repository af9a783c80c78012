// How the flush of a finished image costs, with bodies written as they
// arrive: write-back started while arriving (the program's way), a flush at
// the end only, or no flush at all. The images go through the program's own
// image_body, fed 16 KiB pieces in turn, as the transfer engine feeds the
// images in flight; each is named on a thread of its own, as a worker does.
// Only the network is left out, so what differs is the disk's part.
//
// usage: flush_bench --strategy arriving|at-end|none --mix large|mid
//                    --dir DIR [--rate MB/s (0: as fast as it goes)] [--seed N]
// Prints one JSON line: wall and tail (last byte to last name) in seconds,
// the process's CPU seconds, its peak resident KiB.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mirror/image_body.h"

namespace {

bool start_write_back = true;
bool flush_at_end = true;

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The strategies, by standing in for the two calls the program makes: the
// program is linked into this executable, so its calls come here first.
extern "C" int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags)
{
    if (!start_write_back) return 0;
    static const auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    return next(fd, offset, bytes, flags);
}

extern "C" int fdatasync(int fd)
{
    if (!flush_at_end) return 0;
    static const auto next = real<int (*)(int)>("fdatasync");
    return next(fd);
}

namespace {

struct mix {
    int images;
    std::size_t min_bytes, max_bytes;
};

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string argument(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    if (fallback.empty()) throw std::invalid_argument("missing " + name);
    return fallback;
}

} // namespace

int main(int argc, char** argv)
try {
    const std::string strategy = argument(argc, argv, "--strategy", "arriving");
    start_write_back = strategy == "arriving";
    flush_at_end = strategy != "none";
    const std::string mix_name = argument(argc, argv, "--mix", "large");
    const std::filesystem::path dir = argument(argc, argv, "--dir", "");
    const double rate = std::stod(argument(argc, argv, "--rate", "0")) * 1e6;
    std::mt19937_64 random(std::stoull(argument(argc, argv, "--seed", "1")));

    // Two listing pages of large originals; ten pages of mid-size images.
    const mix m = mix_name == "large" ? mix{60, 4'000'000, 16'000'000} : mix{300, 300'000, 600'000};
    constexpr std::size_t in_flight = 60;
    constexpr std::size_t piece = 16 * 1024;
    std::string noise(16 << 20, 0);
    for (auto& c : noise) c = static_cast<char>(random());
    std::vector<std::size_t> sizes;
    for (int i = 0; i < m.images; ++i)
        sizes.push_back(std::uniform_int_distribution<std::size_t>(m.min_bytes, m.max_bytes)(random));
    std::filesystem::create_directories(dir);

    struct arriving {
        std::unique_ptr<pixiv::image_body> body;
        std::size_t size, written = 0;
    };
    std::vector<arriving> flight;
    std::vector<std::thread> namers;
    std::size_t next = 0, total = 0;
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    while (next < sizes.size() || !flight.empty()) {
        while (flight.size() < in_flight && next < sizes.size()) {
            flight.push_back(
                {std::make_unique<pixiv::image_body>(dir.string(), std::to_string(next) + ".jpg"), sizes[next]});
            flight.back().body->begin(200, static_cast<std::int64_t>(sizes[next]));
            ++next;
        }
        for (std::size_t i = 0; i < flight.size();) {
            arriving& a = flight[i];
            const std::size_t n = std::min(piece, a.size - a.written);
            a.body->take(std::string_view(noise).substr((a.written + i * 4099) % (noise.size() - piece), n));
            a.written += n;
            total += n;
            if (a.written == a.size) {
                namers.emplace_back([body = std::move(a.body)] {
                    if (!body->publish()) std::abort();
                });
                flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (rate > 0) {
            const auto due = start + std::chrono::duration<double>(static_cast<double>(total) / rate);
            std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
        }
    }
    const auto last_byte = std::chrono::steady_clock::now();
    for (auto& t : namers) t.join();
    const auto end = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds() - cpu_before;
    std::printf("{\"strategy\":\"%s\",\"mix\":\"%s\",\"rate_mb_s\":%g,\"bytes\":%zu,\"wall_s\":%.3f,"
                "\"tail_s\":%.3f,\"cpu_s\":%.3f,\"peak_rss_kib\":%ld}\n",
                strategy.c_str(), mix_name.c_str(), rate / 1e6, total,
                std::chrono::duration<double>(end - start).count(),
                std::chrono::duration<double>(end - last_byte).count(), cpu, peak_resident_kib());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "flush_bench: %s\n", e.what());
    return 1;
}
