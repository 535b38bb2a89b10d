// The script every frame of a window gets before its own: the shell object.
#include <string>

#include "gtk_platform.hpp"

namespace runtime::detail {

namespace {

// Gives page code one frozen object on window through which it reaches the native side. A call
// becomes a POST whose JSON reply resolves or rejects the promise by HTTP status. Listeners and
// channels draw ids from one counter and stay in maps private to the closure, where __dispatch and
// __channel look them up. A handler is stored before event.listen is sent, so an event that
// overtakes the reply still finds it; a refusal removes it again.
constexpr const char* script_source = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VELMOR_SHELL__')) return;
  const endpoint = 'velmor-ipc://localhost/';
  const listeners = new Map();
  const channels = new Map();
  let next = 1;
  const parse = (text) => {
    if (!text) return null;
    try { return JSON.parse(text); } catch (e) { return text; }
  };
  function invoke(name, args) {
    return fetch(endpoint + encodeURIComponent(String(name)), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then((response) => response.text().then((text) => {
      const value = parse(text);
      if (response.ok) return value;
      throw value;
    }));
  }
  class Channel {
    constructor() {
      this.id = next++;
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() { return { __velmorChannel: this.id }; }
  }
  function listen(event, handler) {
    const id = next++;
    listeners.set(id, { event, handler });
    return invoke('event.listen', { event, handler: id }).then(
      () => () => {
        listeners.delete(id);
        return invoke('event.unlisten', { event, eventId: id }).then(() => undefined);
      },
      (error) => { listeners.delete(id); throw error; });
  }
  const shell = {
    invoke,
    listen,
    emit: (event, payload) =>
      invoke('event.emit', { event, payload: payload === undefined ? null : payload }).then(() => undefined),
    emitTo: (target, event, payload) =>
      invoke('event.emit_to', { target, event, payload: payload === undefined ? null : payload })
        .then(() => undefined),
    Channel,
    metadata: Object.freeze({ windowLabel: __LABEL__ }),
  };
  Object.defineProperty(shell, '__dispatch', {
    value: (event, payload) => {
      for (const [id, entry] of listeners) {
        if (entry.event !== event) continue;
        try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(shell, '__channel', {
    value: (id, message) => {
      const channel = channels.get(id);
      if (channel) channel.onmessage(message);
    },
  });
  Object.defineProperty(window, '__VELMOR_SHELL__', { value: Object.freeze(shell) });
})();)JS";

}  // namespace

// Works on a fresh copy of the script for each label; the caller owns the returned reference.
WebKitUserScript* bridge_script(const std::string& window_label) {
  std::string source = script_source;
  const std::string marker = "__LABEL__";
  // The JSON dump brings its own quotes and escapes, so a label a"b lands as "a\"b" and cannot end
  // the literal early. The marker must stay in the script: without it find gives npos and replace
  // throws std::out_of_range.
  source.replace(source.find(marker), marker.size(), nlohmann::json(window_label).dump());
  // Document start puts the object in place before the page's own scripts run; the null lists
  // leave URLs unfiltered.
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

}  // namespace runtime::detail
