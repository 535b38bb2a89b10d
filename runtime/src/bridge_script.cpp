// The script every frame of a window gets before its own: the shell object.
#include "bridge_script.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "frame_script.hpp"
#include "frame_links.hpp"

namespace runtime::detail {

namespace {

// Everything the shell uses is taken when it is injected, before the page's
// own scripts run, and its tables have no prototype: a page that replaces
// built-ins (Map, Promise, fetch, Object.prototype setters, ...) reaches
// neither its bookkeeping nor the token of its event link. Events and Channel
// messages arrive as answers to one waiting request of the frame's own, so the
// native side never runs script in a page.
constexpr const char* script_source = R"JS((function () {
  'use strict';
  const hasOwn = Object.prototype.hasOwnProperty;
  const apply = Reflect.apply;
  if (apply(hasOwn, window, [@SHELL_OBJECT@])) return;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const describe = Object.getOwnPropertyDescriptor;
  const isArray = Array.isArray;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const encode = encodeURIComponent;
  const PromiseOf = Promise;
  const promiseThen = Promise.prototype.then;
  const TypeErrorOf = TypeError;
  const Request = XMLHttpRequest;
  const requestOpen = Request.prototype.open;
  const requestSend = Request.prototype.send;
  const requestHeader = Request.prototype.setRequestHeader;
  const requestAbort = Request.prototype.abort;
  const requestStatus = describe(Request.prototype, 'status').get;
  const requestText = describe(Request.prototype, 'responseText').get;
  const addListener = EventTarget.prototype.addEventListener;
  const fetchOf = window.fetch;
  const randomSource = window.crypto;
  const randomValues = Crypto.prototype.getRandomValues;
  const Words = Uint32Array;
  const consoleOf = console;
  const consoleError = console.error;
  const later = window.setTimeout;
  const cancelLater = window.clearTimeout;
  const endpoint = @ENDPOINT@;
  const linkHeader = @LINK_HEADER@;
  const channelKey = @CHANNEL_KEY@;
  const frameHeader = @FRAME_HEADER@;
  // A little longer than the native side holds a waiting request: one that is
  // still open then was lost (the engine's network process went, say).
  const pollTimeout = @POLL_TIMEOUT_MS@;
  const relinkPause = 1000;  // after a failed request, before a new link

  const listeners = { __proto__: null };  // 'h' + id -> { event, handler, id }
  const channels = { __proto__: null };   // 'c' + id -> Channel
  const linked = freeze({ __proto__: null, 'event.listen': true, 'event.unlisten': true,
                          'app.register_listener': true, 'app.remove_listener': true });
  let nextListener = 1;
  let lastItem = 0;      // the number of the last item delivered: one sent again is not
  let token = '';        // the event link's, while it is open
  let aborted = '';      // a link whose request the engine dropped: the document may be going
  let opening = null;    // callbacks waiting for the link to open
  let openingCount = 0;
  let sawChannel = false;

  // The nonce of this document's place, from the frame script of the runtime's
  // own world; a request without it is refused.
  let frame = '';
  const nonceEvent = @NONCE_EVENT@;
  const removeListener = EventTarget.prototype.removeEventListener;
  const detailOf = describe(CustomEvent.prototype, 'detail').get;
  const takeNonce = (event) => {
    const value = apply(detailOf, event, []);
    if (frame || typeof value !== 'string') return;
    frame = value;
    apply(removeListener, document, [nonceEvent, takeNonce]);
  };
  apply(addListener, document, [nonceEvent, takeNonce]);
  apply(EventTarget.prototype.dispatchEvent, document, [new CustomEvent(@NONCE_REQUEST@)]);

  const then = (promise, onValue, onError) => apply(promiseThen, promise, [onValue, onError]);
  const report = (error) => { try { apply(consoleError, consoleOf, [error]); } catch (e) { /* none */ } };
  const decode = (text) => {
    if (!text) return null;
    try { return parse(text); } catch (e) { return text; }
  };

  // done(status, text) once: status 0 for a failed request, -1 for one still
  // open after `timeout` ms. The engine may lose a request without failing it
  // (its network process went), and then no timeout of the request's own fires.
  function post(path, body, link, done, timeout) {
    const request = new Request();
    let finished = false;
    let timer = 0;
    const finish = (status, text) => {
      if (finished) return;
      finished = true;
      if (timer) apply(cancelLater, window, [timer]);
      done(status, text);
    };
    apply(requestOpen, request, ['POST', endpoint + path]);
    apply(requestHeader, request, ['Content-Type', 'application/json']);
    if (link) apply(requestHeader, request, [linkHeader, link]);
    if (frame) apply(requestHeader, request, [frameHeader, frame]);
    apply(addListener, request, ['loadend', () =>
      finish(apply(requestStatus, request, []), apply(requestText, request, []))]);
    apply(requestSend, request, [body]);
    if (timeout) {
      timer = apply(later, window, [() => {
        finish(-1, '');
        try { apply(requestAbort, request, []); } catch (e) { /* already gone */ }
      }, timeout]);
    }
  }

  function deliver(item) {
    if (apply(hasOwn, item, ['channel'])) {
      const channel = channels['c' + item.channel];
      if (!channel) return;
      const onmessage = channel.onmessage;
      if (typeof onmessage === 'function') apply(onmessage, channel, [item.message]);
      return;
    }
    const handlers = item.handlers;
    if (!isArray(handlers)) return;
    for (let i = 0; i < handlers.length; i++) {
      const id = handlers[i];
      const entry = listeners['h' + id];
      if (!entry || entry.event !== item.event) continue;
      try { apply(entry.handler, undefined, [{ event: item.event, id, payload: item.payload }]); }
      catch (error) { report(error); }
    }
  }

  function poll(link) {
    post('.link/poll', '', link, (status, text) => {
      if (token !== link) return;
      if (status !== 200) {
        token = '';
        if (status <= 0) {
          // Failed or never answered: the same link again, under a new token.
          aborted = link;
          apply(later, window, [() => relink(link), status < 0 ? 0 : relinkPause]);
        }
        return;
      }
      const items = decode(text);
      poll(link);  // ask again before the handlers run
      if (!isArray(items)) return;
      for (let i = 0; i < items.length; i++) {
        const item = items[i];
        try {
          const seq = item.seq;
          if (typeof seq === 'number') {
            if (seq <= lastItem) continue;
            lastItem = seq;
          }
          deliver(item);
        } catch (error) { report(error); }
      }
    }, pollTimeout);
  }

  // Opens the document's link again after its waiting request was lost, and
  // records every listener on it once more (the native side may have lost the
  // link too).
  function relink(lost) {
    if (token || opening || aborted !== lost) return;
    withLink((fresh) => {
      if (!fresh) return;
      for (const key in listeners) {
        const entry = listeners[key];
        post(encode('event.listen'), stringify({ event: entry.event, handler: entry.id }), fresh,
             () => {});
      }
    });
  }

  // Calls then(token) once the frame's link is open, or then('') when it cannot be.
  // A link whose waiting request was lost is named, to be had again.
  function withLink(next) {
    if (token) return next(token);
    if (opening) { opening[openingCount++] = next; return; }
    opening = { __proto__: null, 0: next };
    openingCount = 1;
    post('.link/open', '', aborted, (status, text) => {
      const waiting = opening;
      const count = openingCount;
      opening = null;
      const value = status === 200 ? decode(text) : null;
      if (typeof value === 'string' && value) {
        token = value;
        aborted = '';
        poll(value);
      }
      for (let i = 0; i < count; i++) waiting[i](token);
    }, pollTimeout);
  }

  apply(addListener, window, ['pagehide', () => {
    const link = token || aborted;
    token = '';
    aborted = '';
    if (!link) return;
    try {
      const headers = { __proto__: null };
      headers[linkHeader] = link;
      then(apply(fetchOf, window, [endpoint + '.link/close',
                                   { __proto__: null, method: 'POST', keepalive: true, headers }]),
           undefined, () => {});
    } catch (e) { /* the document is going away */ }
  }]);

  function invoke(name, args) {
    return new PromiseOf((resolve, reject) => {
      const command = toText(name);
      sawChannel = false;
      const body = stringify(args === undefined ? {} : args);
      const send = (link) => post(encode(command), body, link, (status, text) => {
        if (status === 0) return reject(new TypeErrorOf('the bridge request failed'));
        const value = decode(text);
        if (status === 200) resolve(value); else reject(value);
      });
      if (token || opening || linked[command] || sawChannel) withLink(send); else send('');
    });
  }

  function randomId() {
    const words = new Words(2);
    apply(randomValues, randomSource, [words]);
    return (words[0] & 0x1fffff) * 4294967296 + words[1];
  }

  class Channel {
    constructor() {
      const id = randomId();
      defineProperty(this, 'id', { value: id, enumerable: true });
      defineProperty(this, 'onmessage', { value: () => {}, writable: true, enumerable: true });
      channels['c' + id] = this;
      withLink(() => {});
    }
    toJSON() {
      sawChannel = true;
      return { [channelKey]: this.id };
    }
  }
  freeze(Channel.prototype);
  freeze(Channel);

  function listen(event, handler) {
    const id = nextListener++;
    const name = toText(event);
    listeners['h' + id] = { __proto__: null, event: name, handler, id };
    return then(invoke('event.listen', { event: name, handler: id }),
      () => () => {
        delete listeners['h' + id];
        return then(invoke('event.unlisten', { event: name, eventId: id }), () => undefined);
      },
      (error) => { delete listeners['h' + id]; throw error; });
  }

  const nothing = () => undefined;
  const shell = {
    invoke,
    listen,
    emit: (event, payload) =>
      then(invoke('event.emit', { event, payload: payload === undefined ? null : payload }), nothing),
    emitTo: (target, event, payload) =>
      then(invoke('event.emit_to', { target, event, payload: payload === undefined ? null : payload }),
           nothing),
    Channel,
    metadata: freeze({ windowLabel: @LABEL@ }),
  };
  // The program shows a native dialog only for a frame that may use the bridge,
  // which says so just before, with its text: the engine does not tell which
  // frame asks. A frame that skips this gets the dialog's default answer.
  const announce = (kind, message) => {
    try {
      const request = new Request();
      apply(requestOpen, request, ['POST', endpoint + '.dialog', false]);
      apply(requestHeader, request, ['Content-Type', 'application/json']);
      if (token) apply(requestHeader, request, [linkHeader, token]);
      if (frame) apply(requestHeader, request, [frameHeader, frame]);
      apply(requestSend, request, [stringify({ kind, message })]);
    } catch (e) { /* refused: the default answer */ }
  };
  // The texts as the engine will see them, made once.
  const text = (args, i, optional) =>
    (args.length <= i || (optional && args[i] === undefined) ? '' : toText(args[i]));
  const dialogs = [
    ['alert', (args) => [text(args, 0, false)]],
    ['confirm', (args) => [text(args, 0, true)]],
    ['prompt', (args) => [text(args, 0, true), text(args, 1, true)]],
    ['print', () => []],
  ];
  for (let i = 0; i < dialogs.length; i++) {
    const name = dialogs[i][0];
    const texts = dialogs[i][1];
    const original = window[name];
    if (typeof original !== 'function') continue;
    window[name] = function () {
      const args = texts(arguments);
      announce(name, name === 'print' ? '' : args[0]);
      return apply(original, window, args);
    };
  }
  defineProperty(window, @SHELL_OBJECT@, { value: freeze(shell) });
})();)JS";

// Every "@NAME@" of the source becomes the value as a JavaScript string.
void fill(std::string& source, std::string_view marker, const std::string& value) {
  // dump() supplies the quotes and the escapes, so a marker stands bare in the template: the value
  // a"b is written as "a\"b" and cannot end the string early. The value must be valid UTF-8, since
  // dump() with its default settings throws on anything else.
  const std::string literal = nlohmann::json(value).dump();
  // The search goes on behind the text just inserted, so a value containing its own marker is not
  // expanded again and the loop ends. With @LABEL@ at offset 100 and the value main, the quoted
  // literal takes offsets 100 to 105 and the next search starts at 106. A marker that does not
  // occur leaves the source unchanged, without an error.
  for (auto at = source.find(marker); at != std::string::npos;
       at = source.find(marker, at + literal.size())) {
    source.replace(at, marker.size(), literal);
  }
}

}  // namespace

// Builds the script for one window by filling a fresh copy of the template, marker by marker. A
// marker added to the template needs its line here: one left over, as in the assignment to
// endpoint, is a syntax error, and then no part of the script runs. Each fill scans the whole
// text, earlier values included, so the names must not contain marker text themselves.
std::string bridge_script(const Names& names, const std::string& window_label) {
  std::string source = script_source;
  // Fills two places that have to agree: the test at the top, which returns early when the window
  // already has this property, and the defineProperty at the end, which creates it. The property
  // is neither writable nor configurable by default, so a second run that got past the test would
  // throw there.
  fill(source, "@SHELL_OBJECT@", names.shell_object);
  // The trailing slash matters because post appends its path directly. Invoking the command a/b
  // gives the path /a%2Fb, which decode_command turns back into a/b; the script's own requests,
  // such as .link/poll and .dialog, share the prefix.
  fill(source, "@ENDPOINT@", names.bridge_scheme + "://localhost/");
  // Carries the event link's token: on calls sent over a link, on polls, on the closing request at
  // pagehide and on dialog announcements. On .link/open it holds the token of a lost link instead,
  // and is left out when there is none.
  fill(source, "@LINK_HEADER@", names.link_header);
  // Must be the key Invoke::channel_arg looks up, as a Channel serialises to an object with this
  // one member: with the key k and the id 5, {"k":5}. Only integers that are not negative are
  // accepted there. randomId keeps to that, with 21 bits of one word and 32 of the other: at most
  // 9007199254740991, which a JavaScript number holds exactly.
  fill(source, "@CHANNEL_KEY@", names.channel_key);
  // Carries the nonce. post and announce set this header only once takeNonce has stored a value,
  // so a request sent earlier goes out without it.
  fill(source, "@FRAME_HEADER@", names.frame_header);
  // Names the event that brings the nonce in its detail. takeNonce keeps the first string it gets
  // and removes itself, so a later event cannot change it; a detail of another type is ignored and
  // the listener stays.
  fill(source, "@NONCE_EVENT@", nonce_event(names));
  // Names the event that asks for the nonce. The script adds its listener for the answer first,
  // because dispatchEvent runs listeners before it returns: an answer sent from one of them is
  // stored by the next statement. With no answer yet, takeNonce stays registered for a later one.
  fill(source, "@NONCE_REQUEST@", nonce_request_event(names));
  // Comes after the names, so that none of the fills above looks through the label: a window
  // labelled @ENDPOINT@ keeps that text in metadata.windowLabel.
  fill(source, "@LABEL@", window_label);
  // The cast fixes the unit: seconds plus seconds would stay seconds, and count() would then be a
  // thousand times too small for setTimeout. A keepalive of 20 s, for example, gives 20000 + 5000
  // = 25000. With a limit below the keepalive, the script would abort a healthy poll, drop its
  // token and open the link again.
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(link_keepalive) +
                       std::chrono::seconds(5);
  // Does not go through fill, which would put quotes around it: pollTimeout is to be a number, not
  // a string.
  const std::string marker = "@POLL_TIMEOUT_MS@";
  // Replaces the first occurrence only. The template has one, ahead of the label's place, so a
  // label with the same text is left alone. The marker must be present: otherwise find returns
  // npos, and replace throws out_of_range.
  source.replace(source.find(marker), marker.size(), std::to_string(timeout.count()));
  // Nothing in the text belongs to a single document: the nonce and the link token are obtained by
  // the script when it runs, so the same text serves every frame of the window.
  return source;
}

}  // namespace runtime::detail
