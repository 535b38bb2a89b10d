#pragma once
// The archive download, with progress events, into a private file beside the
// bundle, and its signature check.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "check.hpp"
#include "runtime/result.hpp"
#include "staged_file.hpp"

namespace runtime::updater {

// One progress event as the page receives it:
// {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
using ProgressSink = std::function<void(nlohmann::json event)>;

// Sees each piece of the body as it arrives.
using ChunkSink = std::function<void(std::span<const std::uint8_t> chunk)>;

// The archive's bytes, whole, into `into`, before any check; https only,
// redirects included; a body larger than `max_bytes` (as its header says, or as
// it arrives) is refused there.
Result<void> fetch(const Update& update, const CallOptions& options, const std::string& ca_file,
                   std::uint64_t max_bytes, const ProgressSink& progress, StagedFile& into,
                   const ChunkSink& on_chunk = {});

// Refusals that need no download: a bundle the package manager owns, a
// configured key that is not a minisign public key.
Result<void> check_before_download(const Update& update, const Settings& settings);

// fetch, then the signature against the configured key and the signed version
// against the announced one; a pre-hashed signature's hash is taken while the
// body arrives.
Result<StagedFile> download(const Update& update, const CallOptions& options,
                            const Settings& settings, const ProgressSink& progress);

}  // namespace runtime::updater
