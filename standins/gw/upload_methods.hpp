// Receiving a gw build from the client: `gateway.upload_begin` announces its compressed size, the
// SHA-256 of the unpacked file, its version and signature; `gateway.upload_chunk` brings the
// compressed bytes in order as base64; `gateway.install_upload` unpacks them, checks the digest and
// keeps the file as `uploads/gw-<version>` in the data directory. The stand-in installs nothing:
// it answers {"state": "current"} for its own version (unless a downgrade is allowed), else
// {"state": "started", "version", "path"}.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.hpp"

namespace gw {

struct CallContext;

namespace upload {

// The largest compressed upload taken, and uploads open at once.
inline constexpr std::uint64_t kMaxUploadBytes = 256ull << 20;
inline constexpr std::size_t kMaxUploads = 4;

asio::awaitable<rpc::Result<nlohmann::json>> upload_begin(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> upload_chunk(CallContext& ctx, rpc::Params const& params);
asio::awaitable<rpc::Result<nlohmann::json>> install_upload(CallContext& ctx, rpc::Params const& params);

} // namespace upload

} // namespace gw
