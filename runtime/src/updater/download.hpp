#pragma once
// The archive download, with progress events, and its signature check.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "runtime/result.hpp"

namespace runtime::updater {

// One progress event as the page receives it:
// {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
using ProgressSink = std::function<void(nlohmann::json event)>;

// Sees each piece of the body as it arrives.
using ChunkSink = std::function<void(std::span<const std::uint8_t> chunk)>;

// The archive's bytes, whole, before any check.
Result<std::vector<std::uint8_t>> fetch(const Update& update, const CallOptions& options,
                                        const std::string& ca_file, const ProgressSink& progress,
                                        const ChunkSink& on_chunk = {});

// The signature of the manifest's archive against the configured key, and the
// signed version against the announced one.
Result<void> verify_archive(const Update& update, const std::string& pubkey,
                            std::span<const std::uint8_t> bytes);

// fetch, then the checks of verify_archive; a pre-hashed signature's hash is
// taken while the body arrives.
Result<std::vector<std::uint8_t>> download(const Update& update, const CallOptions& options,
                                           const Settings& settings, const ProgressSink& progress);

}  // namespace runtime::updater
