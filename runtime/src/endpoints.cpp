/*
 * Builds the application's origin and the source pairs of the bridge and local-file schemes from
 * the configured names, and checks that none of those names is empty. Nothing is kept between
 * calls.
 */
#include "runtime/endpoints.hpp"

namespace runtime {

namespace {

std::array<std::string, 2> sources(const std::string& scheme) {
  return {scheme + ":", "http://" + scheme + ".localhost"};
}

}  // namespace

std::string app_origin(const Names& names) {
  return names.asset_scheme + "://" + std::string(app_host);
}

std::array<std::string, 2> bridge_sources(const Names& names) {
  return sources(names.bridge_scheme);
}

std::array<std::string, 2> local_file_sources(const Names& names) {
  return sources(names.local_file_scheme);
}

bool names_complete(const Names& names) {
  for (const std::string* name :
       {&names.asset_scheme, &names.bridge_scheme, &names.local_file_scheme, &names.shell_object,
        &names.link_header, &names.frame_header, &names.channel_key, &names.menu_event}) {
    if (name->empty()) return false;
  }
  return true;
}

}  // namespace runtime
