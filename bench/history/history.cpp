// bench_history [pages] [events per page]
//
// In one run, on a temporary client data directory:
//   - the same events compressed as one gzip member per page in memory (plain gzip, level 6), and
//     inflated back;
//   - history::append_page and history::save_state for each page, as the sync task stores them
//     (each append syncs the events file, each record goes through the private write);
//   - history::read_copy of the whole copy, as `history_read` answers the page.
// Prints events per second for each and the ratios against plain gzip. The appends are bounded by
// the two data syncs per page, so their ratio says what the disk costs, not the code.
#include "history/store.hpp"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<json> page(std::uint64_t first, std::uint64_t count)
{
    std::vector<json> events;
    for (std::uint64_t seq = first; seq < first + count; ++seq)
        events.push_back(json { { "seq", seq }, { "at_ms", 1700000000000 + seq },
            { "payload", { { "type", "item_delta" }, { "item_id", "it-" + std::to_string(seq / 20) },
                             { "delta", "a few words of an agent's answer, number " + std::to_string(seq) } } } });
    return events;
}

std::size_t inflate_all(std::string const& bytes)
{
    z_stream stream {};
    inflateInit2(&stream, 15 + 16);
    std::string out(1 << 20, '\0');
    std::size_t total = 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    while (stream.avail_in > 0) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        int const rc = inflate(&stream, Z_NO_FLUSH);
        total += out.size() - stream.avail_out;
        if (rc == Z_STREAM_END)
            inflateReset(&stream);
        else if (rc != Z_OK)
            break;
    }
    inflateEnd(&stream);
    return total;
}

}

int main(int argc, char** argv)
{
    std::uint64_t const pages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    std::uint64_t const per_page = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
    auto const events = pages * per_page;

    char pattern[] = "/tmp/kest-bench-history-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    std::filesystem::path const dir = pattern;
    ::setenv("GW_CLIENT_DATA_DIR", dir.c_str(), 1);

    std::vector<std::vector<json>> all;
    for (std::uint64_t p = 0; p < pages; ++p)
        all.push_back(page(1 + p * per_page, per_page));

    // Plain gzip of the same lines, one member per page.
    auto start = Clock::now();
    std::string plain;
    for (auto const& events_of_page : all)
        plain += history::compress_page(events_of_page);
    double const plain_write = seconds_since(start);
    start = Clock::now();
    auto const inflated = inflate_all(plain);
    double const plain_read = seconds_since(start);

    auto folder = *history::session_dir("local", "bench");
    if (!history::make_private_dirs(folder))
        return 1;
    auto state = history::State::fresh("local", "bench");
    start = Clock::now();
    for (auto const& events_of_page : all) {
        if (!history::append_page(folder, state, events_of_page) || !history::save_state(folder, state))
            return 1;
        state.last_seq += per_page;
    }
    double const store_write = seconds_since(start);

    start = Clock::now();
    auto copy = history::read_copy("local", "bench");
    double const store_read = seconds_since(start);
    if (!copy)
        return 1;

    std::printf("events: %llu in %llu pages; %zu bytes of text, %zu compressed\n", static_cast<unsigned long long>(events),
        static_cast<unsigned long long>(pages), inflated, plain.size());
    std::printf("plain gzip        write %10.0f events/s   read %10.0f events/s\n", events / plain_write, events / plain_read);
    std::printf("history store     write %10.0f events/s   read %10.0f events/s\n", events / store_write, events / store_read);
    std::printf("ratio to gzip     write %10.2f            read %10.2f\n", plain_write / store_write, plain_read / store_read);
    std::filesystem::remove_all(dir);
    return 0;
}
