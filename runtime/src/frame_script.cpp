#include "frame_script.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "top_frame_rules.hpp"

namespace runtime::detail {

namespace {

// Runs before the page's scripts and before the shell object's, or just after
// the latter (the engine orders worlds as it likes): the nonce is handed over
// on the document at once and again whenever the shell asks. A page script that
// asks later learns only its own document's nonce. The report goes first of
// all the document's requests to the bridge, so it is in before any call.
constexpr const char* script_source = R"JS((function () {
  'use strict';
  const list = location.ancestorOrigins;
  const ancestors = [];
  for (let i = 0; list && i < list.length; i++) ancestors.push(String(list[i]));
  const words = new Uint32Array(4);
  crypto.getRandomValues(words);
  let nonce = '';
  for (let i = 0; i < 4; i++) nonce += words[i].toString(16).padStart(8, '0');
  const hand = () => document.dispatchEvent(new CustomEvent(@NONCE_EVENT@, { detail: nonce }));
  document.addEventListener(@NONCE_REQUEST@, hand);
  const report = new XMLHttpRequest();
  report.open('POST', @ENDPOINT@ + '.link/frame');
  report.setRequestHeader(@FRAME_HEADER@, @KEY@);
  report.setRequestHeader('Content-Type', 'application/json');
  report.send(JSON.stringify({ nonce, ancestors }));
  hand();
  // The embedded page shows only inside the application's own pages.
  const local = @LOCAL_ORIGIN@;
  const allowed = [@ALLOWED@].map((source) => new RegExp(source + '$'));
  if (local && location.origin === local &&
      !ancestors.every((origin) => origin === local || allowed.some((re) => re.test(origin)))) {
    window.stop();  // nothing of it runs or shows...
    location.replace('about:blank');  // ...and the frame's load ends
  }
})();)JS";

void fill(std::string& source, std::string_view marker, const std::string& literal) {
  for (auto at = source.find(marker); at != std::string::npos;
       at = source.find(marker, at + literal.size())) {
    source.replace(at, marker.size(), literal);
  }
}

std::string js(const std::string& value) {
  return nlohmann::json(value).dump();
}

}  // namespace

std::string nonce_event(const Names& names) {
  return names.shell_object + ":frame";
}

std::string nonce_request_event(const Names& names) {
  return names.shell_object + ":frame?";
}

std::string frame_script(const Names& names, const AccessPolicy& policy, const std::string& key) {
  std::string source = script_source;
  std::string allowed;
  if (const std::string start = origin_start(policy.remote_pattern); !start.empty()) {
    allowed = js(start);
  }
  fill(source, "@NONCE_EVENT@", js(nonce_event(names)));
  fill(source, "@NONCE_REQUEST@", js(nonce_request_event(names)));
  fill(source, "@ENDPOINT@", js(names.bridge_scheme + "://localhost/"));
  fill(source, "@FRAME_HEADER@", js(names.frame_header));
  fill(source, "@KEY@", js(key));
  fill(source, "@LOCAL_ORIGIN@", js(policy.local_origin));
  fill(source, "@ALLOWED@", allowed);
  return source;
}

}  // namespace runtime::detail
