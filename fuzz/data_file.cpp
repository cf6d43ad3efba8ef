// The readers of the client data directory's files, each given any bytes as its file: a file
// that does not read is treated as empty (or, for the relay key, replaced by a new key), never a
// crash. KEST_FUZZ_FILE picks the file: one binary per file, so that each has its own corpus.
#include "fuzz_support.hpp"

#include "hosts/host_id.hpp"
#include "machines/cache.hpp"
#include "pairings/store.hpp"
#include "relay/relay.hpp"
#include "ssh_hosts/ssh_hosts.hpp"
#include "telemetry/telemetry.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Nothing of the user's is read or written, and the readers' warnings stay quiet.
    ::setenv("GW_CLIENT_DATA_DIR", fuzz::scratch().c_str(), 1);
    ::setenv("SPDLOG_LEVEL", "off", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const& dir = fuzz::scratch();
    auto bytes = fuzz::text_of(data, size);
#if KEST_FUZZ_FILE == 1
    auto path = dir / "pairings.json";
    fuzz::write_whole(path, bytes);
    // Every entry is kept under the canonical form of its name, whatever the name is (an empty
    // one included); only a crash or a sanitizer report stops the run here.
    for (auto const& [host_id, pairing] : pairings::PairingStore::load(path))
        FUZZ_CHECK(host_id == hosts::canonical_host_id(host_id), host_id);
#elif KEST_FUZZ_FILE == 2
    auto path = dir / "ssh_hosts.json";
    fuzz::write_whole(path, bytes);
    (void)ssh_hosts::SshHostStore::load(path);
#elif KEST_FUZZ_FILE == 3
    auto path = dir / "account_machines.json";
    fuzz::write_whole(path, bytes);
    // The reader keeps the host id it finds beside each id, matching or not; only a crash or a
    // sanitizer report stops the run here.
    (void)machines::MachineCache(path).load();
#elif KEST_FUZZ_FILE == 4
    // A damaged file is replaced at once, so each run starts from the input again.
    fuzz::write_whole(dir / "telemetry.json", bytes);
    telemetry::SettingsStore store([&] { return dir; });
    (void)store.get();
#elif KEST_FUZZ_FILE == 5
    auto path = dir / "relay.key";
    fuzz::write_whole(path, bytes);
    auto key = relay::detail::load_or_make_key(path);
    FUZZ_CHECK(key.has_value(), key.error());
#else
#error "KEST_FUZZ_FILE must pick a file"
#endif
    return 0;
}
